// A second process for drag-and-drop tests: a window that offers the paths
// given on its command line as a drag (a real XDND source, as a file manager
// is). It prints "ready X Y" with the centre of its window on the screen once
// shown, and "done ACTION" when the drag has ended; it runs until terminated.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

namespace {

class Source : public QWidget {
 public:
  explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {}

 protected:
  void mousePressEvent(QMouseEvent*) override { pressed_ = true; }
  void mouseMoveEvent(QMouseEvent*) override {
    if (!pressed_) return;
    pressed_ = false;
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setUrls(urls_);
    drag->setMimeData(mime);
    const Qt::DropAction a = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    std::printf("done %d\n", static_cast<int>(a));
    std::fflush(stdout);
    // The target fetches the data after the drop: stay until closed, as a
    // file manager does.
  }
  void showEvent(QShowEvent*) override {
    QTimer::singleShot(200, this, [this] {
      const QPoint c = mapToGlobal(rect().center());
      std::printf("ready %d %d\n", c.x(), c.y());
      std::fflush(stdout);
    });
  }

 private:
  QList<QUrl> urls_;
  bool pressed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (int i = 1; i < argc; ++i) urls.append(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
  Source w(urls);
  w.setWindowTitle("drag source");
  w.setGeometry(900, 100, 200, 200);
  w.show();
  return app.exec();
}
