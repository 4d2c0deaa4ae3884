#include "app/compilation_list.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMouseEvent>

#include "app/main_window.h"

namespace vrlb {

TCompilationList::TCompilationList(TForm1* Form, QWidget* Parent) : QTreeWidget(Parent), FForm(Form) {
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
}

// Only drags from the window's own folder tree and file list are taken here.
static bool FromBrowser(TForm1* form, const QDropEvent* e) {
  return e->source() == form->lbDir || e->source() == form->lbFiles;
}

void TCompilationList::dragEnterEvent(QDragEnterEvent* e) {
  if (!FromBrowser(FForm, e)) return e->ignore();
  e->setDropAction(Qt::CopyAction);
  e->accept();
}

void TCompilationList::dragMoveEvent(QDragMoveEvent* e) {
  if (!FromBrowser(FForm, e)) return e->ignore();
  e->setDropAction(Qt::CopyAction);
  e->accept();
}

void TCompilationList::dropEvent(QDropEvent* e) {
  if (!FromBrowser(FForm, e)) return e->ignore();
  // A copy, never a move: the file-system model must not be asked to remove the source.
  e->setDropAction(Qt::CopyAction);
  e->accept();
  FForm->clBoxDragDrop(e->source());
}

// A double-click anywhere on the list removes the selected row.
void TCompilationList::mouseDoubleClickEvent(QMouseEvent* e) {
  e->accept();
  FForm->Remove1Click();
}

}  // namespace vrlb
