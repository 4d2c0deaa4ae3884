#include "app/notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>
#include <algorithm>

namespace vrlb {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
}

void NotifyDesktop(const QString& Summary, const QString& Body, bool Failed) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Asked first so that a bus without the service does not start one, and
  // the message is not left for an answer that never comes.
  const QDBusConnectionInterface* names = bus.interface();
  if (!names || !names->isServiceRegistered(kService).value()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, "/org/freedesktop/Notifications", kService, "Notify");
  QVariantMap hints;
  hints.insert("urgency", QVariant::fromValue(static_cast<uchar>(Failed ? 2 : 1)));
  hints.insert("desktop-entry", QString("vrlb"));
  call << QString("vrlb") << 0u << QString("vrlb") << Summary << Body << QStringList() << hints << -1;
  call.setAutoStartService(false);
  bus.send(call);
}

void ShowLauncherProgress(double Fraction, bool Visible) {
  // The last state sent: a timer tick that changes nothing sends nothing.
  static int shown = -1;
  const int percent = Visible ? static_cast<int>(std::clamp(Fraction, 0.0, 1.0) * 100) : -1;
  if (percent == shown) return;
  shown = percent;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal =
      QDBusMessage::createSignal("/org/vrlb/LauncherEntry", "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap properties;
  properties.insert("progress", Visible ? percent / 100.0 : 0.0);
  properties.insert("progress-visible", Visible);
  signal << QString("application://vrlb.desktop") << properties;
  bus.send(signal);
}

}  // namespace vrlb
