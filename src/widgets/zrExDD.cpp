#include "widgets/zrExDD.h"

#include <QAbstractScrollArea>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace vrlb {

namespace {

// The first kMaxDroppedPath characters (not UTF-16 units) of a path.
QString CutPath(const QString& path) {
  const QList<uint> chars = path.toUcs4();
  if (chars.size() <= kMaxDroppedPath) return path;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), kMaxDroppedPath);
}

// A drop from the file manager: another application's drag carrying URIs.
bool FromOutside(const QDropEvent* e) { return e->source() == nullptr && e->mimeData()->hasUrls(); }

// The files are only read: whatever the source proposed (a move, when the
// user holds Shift), the answer is a copy, so the file manager never deletes
// the originals after the drop.
void AcceptAsCopy(QDropEvent* e) {
  e->setDropAction(Qt::CopyAction);
  e->accept();
}

}  // namespace

TExDragDrop::TExDragDrop(QObject* AOwner) : QObject(AOwner) {}

TExDragDrop::~TExDragDrop() { Unhook(); }

void TExDragDrop::SetControl(QWidget* Value) {
  if (Value == FControl) return;
  Unhook();
  if (Value) Hook(Value);
}

void TExDragDrop::Hook(QWidget* W) {
  FControl = W;
  FOldAcceptDrops = W->acceptDrops();
  W->installEventFilter(this);
  W->setAcceptDrops(true);
  if (auto* area = qobject_cast<QAbstractScrollArea*>(W)) {
    FViewport = area->viewport();
    FOldViewportAcceptDrops = FViewport->acceptDrops();
    FViewport->installEventFilter(this);
    FViewport->setAcceptDrops(true);
  }
}

void TExDragDrop::Unhook() {
  if (FViewport) {
    FViewport->removeEventFilter(this);
    FViewport->setAcceptDrops(FOldViewportAcceptDrops);
  }
  if (FControl) {
    FControl->removeEventFilter(this);
    FControl->setAcceptDrops(FOldAcceptDrops);
  }
  FViewport = nullptr;
  FControl = nullptr;
}

bool TExDragDrop::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched != FControl && Watched != FViewport) return false;
  switch (Event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* e = static_cast<QDropEvent*>(Event);
      if (!FromOutside(e)) return false;
      AcceptAsCopy(e);
      return true;
    }
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(Event);
      if (!FromOutside(e)) return false;
      AcceptAsCopy(e);
      DropFiles(*e->mimeData());
      return true;
    }
    default: return false;
  }
}

void TExDragDrop::DropFiles(const QMimeData& Data) {
  FItems.clear();
  QStringList ignored;
  for (const QUrl& url : Data.urls()) {
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) FItems.append(CutPath(url.toLocalFile()));
    else ignored.append(url.toString());
  }
  FItemsCount = static_cast<int32_t>(FItems.size());
  if (OnIgnored)
    for (const QString& uri : ignored) OnIgnored(this, uri);
  if (OnDropped) OnDropped(this, FItemsCount);
}

}  // namespace vrlb
