#include "app/command_line.h"

#include <QFileInfo>

#include "app/main_window.h"
#include "program/compilation.h"

namespace vrlb {

QStringList AddPathArguments(TForm1& Form, const QStringList& Paths) {
  QStringList missing;
  for (const QString& path : Paths) {
    const QFileInfo info(path);
    // A dangling link names nothing to write either.
    if (path.isEmpty() || !info.exists()) {
      missing << path;
      // In the window too, where the user looks (not only on the terminal).
      Form.Log(">>> NO SUCH FILE OR FOLDER: " + path.toStdString());
      continue;
    }
    Form.AddRow(RowForDroppedPath(info.absoluteFilePath().toStdString()));
  }
  return missing;
}

}  // namespace vrlb
