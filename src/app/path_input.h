// The designed input boxes that take a path ("Build ISO", "Extract File"),
// with a Browse button beside OK and Cancel that fills the box from a file
// dialog. The box stays what it was: the text can still be typed.
#pragma once

#include <QInputDialog>
#include <QPushButton>

namespace vrlb {

class TPathInput : public QInputDialog {
  Q_OBJECT

 public:
  // Filter as QFileDialog takes it; the file dialog asks for a file to
  // write (it warns before an existing one only where the caller asks).
  TPathInput(QWidget* Parent, const QString& Title, const QString& Prompt, const QString& Text, const QString& Filter);
  // Runs the box; false when cancelled.
  static bool GetPath(QWidget* Parent, const QString& Title, const QString& Prompt, const QString& Filter,
                      QString& Path);
  QPushButton* Browse;

 private:
  void BrowseClick();
  QString FFilter;
};

}  // namespace vrlb
