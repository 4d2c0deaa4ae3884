// The compilation list of the main window.
#pragma once

#include <QTreeWidget>

namespace vrlb {

class TForm1;

// The compilation list: takes drags from the window's own folder tree and
// file list (drops from the file manager are TExDragDrop's).
class TCompilationList : public QTreeWidget {
 public:
  TCompilationList(TForm1* Form, QWidget* Parent);

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  TForm1* FForm;
};

}  // namespace vrlb
