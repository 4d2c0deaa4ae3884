// TExDragDrop: a small non-visual component that lets any widget accept files
// and folders dropped from the desktop's file manager. Point Control at a
// widget; a drop on it fills Items with the local paths of the dropped objects
// and raises OnDropped with their number.
//
// The widget is hooked with an event filter (on it and, for a scroll area, on
// its viewport, where Qt delivers drag events). Only drops that come from
// another application are taken; drags between the program's own widgets pass
// on to the widget unchanged, as do all other events.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>

class QDropEvent;
class QMimeData;

namespace vrlb {

// Sender, then the number of dropped objects.
using TDroppedEvent = std::function<void(QObject* Sender, int32_t ItemsCount)>;
// Sender, then an entry of a drop that is no local file (its URI as sent).
using TDropIgnoredEvent = std::function<void(QObject* Sender, const QString& Uri)>;

// Longest path a drop delivers, in characters; longer ones are cut.
inline constexpr int kMaxDroppedPath = 2047;

class TExDragDrop : public QObject {
  Q_OBJECT

 public:
  explicit TExDragDrop(QObject* AOwner = nullptr);
  ~TExDragDrop() override;

  const QStringList& Items() const { return FItems; }
  int32_t ItemsCount() const { return FItemsCount; }
  QWidget* Control() const { return FControl; }
  // nullptr unhooks; the widget hooked now is unhooked first.
  void SetControl(QWidget* Value);

  TDroppedEvent OnDropped;
  TDropIgnoredEvent OnIgnored;

  // Takes the file URIs of a drop: Items := their local paths, then OnDropped.
  void DropFiles(const QMimeData& Data);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void Hook(QWidget* W);
  void Unhook();

  QStringList FItems;
  QPointer<QWidget> FControl;
  QPointer<QWidget> FViewport;  // the scroll area's viewport, hooked as well
  int32_t FItemsCount = 0;
  bool FOldAcceptDrops = false, FOldViewportAcceptDrops = false;
};

}  // namespace vrlb
