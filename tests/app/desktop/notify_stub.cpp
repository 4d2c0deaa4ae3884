// A desktop notification service for the tests: owns
// org.freedesktop.Notifications on the session bus and appends one line per
// Notify call to the file named by its first argument:
//   app|summary|body|urgency|desktop-entry
// With a second argument it also listens, as a dock would, to the launcher
// entry signals and appends one line per signal to that file:
//   app-uri|progress|progress-visible
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QObject>
#include <QVariantMap>
#include <cstdio>

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Notifications(QString file) : file_(std::move(file)) {}

 public slots:
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
              const QVariantMap& hints, int) {
    QFile f(file_);
    if (f.open(QIODevice::Append)) {
      const QString line = app + "|" + summary + "|" + body + "|" + QString::number(hints.value("urgency").toUInt()) +
                           "|" + hints.value("desktop-entry").toString() + "\n";
      f.write(line.toUtf8());
    }
    return ++id_;
  }
  QStringList GetCapabilities() { return {"body"}; }
  void LauncherUpdate(const QString& uri, const QVariantMap& properties) {
    QFile f(launcher_);
    if (f.open(QIODevice::Append)) {
      const QString line = uri + "|" + QString::number(properties.value("progress").toDouble(), 'f', 2) + "|" +
                           (properties.value("progress-visible").toBool() ? "shown" : "hidden") + "\n";
      f.write(line.toUtf8());
    }
  }

 public:
  QString launcher_;

 private:
  QString file_;
  uint id_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  Notifications service(QString::fromLocal8Bit(argv[1]));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (argc > 2) {
    service.launcher_ = QString::fromLocal8Bit(argv[2]);
    if (!bus.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &service,
                     SLOT(LauncherUpdate(QString, QVariantMap))))
      return 1;
  }
  if (!bus.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots)) return 1;
  if (!bus.registerService("org.freedesktop.Notifications")) return 1;
  return app.exec();
}

#include "notify_stub.moc"
