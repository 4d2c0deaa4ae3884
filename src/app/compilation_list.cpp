#include "app/compilation_list.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "app/main_window.h"

namespace vrlb {

namespace {

// The list's grid lines, drawn under each row after the style painted it:
// the selection, the hover and the focus frame stay the style's own, so a
// selected row keeps its readable text.
class TGridLines : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QStyledItemDelegate::paint(Painter, Option, Index);
    Painter->save();
    Painter->setPen(Option.palette.color(QPalette::Midlight));
    Painter->drawLine(Option.rect.bottomLeft(), Option.rect.bottomRight());
    Painter->restore();
  }
};

}  // namespace

TCompilationList::TCompilationList(TForm1* Form, QWidget* Parent) : QTreeWidget(Parent), FForm(Form) {
  setItemDelegate(new TGridLines(this));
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
