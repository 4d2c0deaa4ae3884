#include "app/notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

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

}  // namespace vrlb
