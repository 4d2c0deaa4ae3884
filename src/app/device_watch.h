// Notices drives that come and go: the kernel's device events (a uevent
// netlink socket: block and SCSI generic devices added or removed), and,
// for the emulated drive, its configuration file being rewritten. Changed
// is emitted once for a burst of events.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace vrlb {

class TDeviceWatch : public QObject {
  Q_OBJECT

 public:
  explicit TDeviceWatch(QObject* Parent = nullptr);
  ~TDeviceWatch() override;

 signals:
  void Changed();

 private:
  void ReadUevents();
  void WatchFile();
  QByteArray ReadText() const;
  int FSocket = -1;
  QSocketNotifier* FNotifier = nullptr;
  QFileSystemWatcher* FFiles = nullptr;
  QString FFile;
  QByteArray FText;
  QTimer FSettle;
};

}  // namespace vrlb
