// A desktop notification service for the tests: owns
// org.freedesktop.Notifications on the session bus and appends one line per
// Notify call to the file named by its argument:
//   app|summary|body|urgency|desktop-entry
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

 private:
  QString file_;
  uint id_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  Notifications service(QString::fromLocal8Bit(argv[1]));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots)) return 1;
  if (!bus.registerService("org.freedesktop.Notifications")) return 1;
  return app.exec();
}

#include "notify_stub.moc"
