// The paths the program is started with (a file manager's "Open With" on a
// folder, or a shell): each becomes a compilation row, as if dropped on the list.
#pragma once

#include <QStringList>

namespace vrlb {

class TForm1;

// Adds a row for every path that exists, relative ones taken from the current
// folder; returns the paths that name nothing, which are left out.
QStringList AddPathArguments(TForm1& Form, const QStringList& Paths);

}  // namespace vrlb
