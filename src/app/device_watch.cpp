#include "app/device_watch.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <cstring>

namespace vrlb {

namespace {
// The emulated drive (tools/vdrive) reads its drives from the file this
// variable names, again whenever it changes.
constexpr const char* kEmulatedDriveConfig = "VDRIVE_CONFIG";
}  // namespace

TDeviceWatch::TDeviceWatch(QObject* Parent) : QObject(Parent) {
  FSettle.setSingleShot(true);
  // A drive comes with several events (the disk, its partitions, sg): one rescan.
  FSettle.setInterval(300);
  connect(&FSettle, &QTimer::timeout, this, &TDeviceWatch::Changed);

  FSocket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (FSocket >= 0) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own events
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      FNotifier = new QSocketNotifier(FSocket, QSocketNotifier::Read, this);
      connect(FNotifier, &QSocketNotifier::activated, this, &TDeviceWatch::ReadUevents);
    } else {
      ::close(FSocket);
      FSocket = -1;
    }
  }
  if (const char* file = std::getenv(kEmulatedDriveConfig); file && *file) {
    FFile = QFileInfo(QString::fromLocal8Bit(file)).absoluteFilePath();
    FFiles = new QFileSystemWatcher(this);
    // The file is replaced by a rename: its folder tells, and the file is watched anew.
    FFiles->addPath(QFileInfo(FFile).absolutePath());
    WatchFile();
    FText = ReadText();
    // Other files come and go in that folder: only a change of this one counts.
    const auto check = [this] {
      WatchFile();
      const QByteArray now = ReadText();
      if (now == FText) return;
      FText = now;
      FSettle.start();
    };
    connect(FFiles, &QFileSystemWatcher::fileChanged, this, check);
    connect(FFiles, &QFileSystemWatcher::directoryChanged, this, check);
  }
}

TDeviceWatch::~TDeviceWatch() {
  if (FSocket >= 0) ::close(FSocket);
}

QByteArray TDeviceWatch::ReadText() const {
  QFile f(FFile);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TDeviceWatch::WatchFile() {
  if (QFileInfo::exists(FFile) && !FFiles->files().contains(FFile)) FFiles->addPath(FFile);
}

void TDeviceWatch::ReadUevents() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(FSocket, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return;
    buffer[n] = '\0';
    // "add@/devices/...\0ACTION=add\0SUBSYSTEM=block\0..."
    bool drives = false, addOrRemove = false;
    for (const char* p = buffer; p < buffer + n; p += std::strlen(p) + 1) {
      if (!std::strcmp(p, "SUBSYSTEM=block") || !std::strcmp(p, "SUBSYSTEM=scsi_generic")) drives = true;
      if (!std::strcmp(p, "ACTION=add") || !std::strcmp(p, "ACTION=remove")) addOrRemove = true;
    }
    if (drives && addOrRemove) FSettle.start();
  }
}

}  // namespace vrlb
