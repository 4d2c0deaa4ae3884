// Takes the PNG screenshots of docs/: the main window with a compilation and
// a log, the settings dialog and the capabilities dialog, on an Xvfb of its
// own with the emulated drive. Usage: vrlb_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>

#include "app/caps_dialog.h"
#include "app/main_window.h"
#include "app/settings_dialog.h"
#include "app/xvfb_session.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"

namespace {

bool Grab(QWidget* w, const QString& file) {
  w->show();
  if (!QTest::qWaitForWindowExposed(w)) return false;
  QTest::qWait(300);
  const QPixmap shot = w->screen()->grabWindow(w->winId());
  return shot.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  vrlb::test::XvfbSession x;
  QApplication app(argc, argv);
  vrlb::SetTimeScale(0.001);
  vdrive::testing::Scratch scratch;
  vdrive::DriveConfig writer;
  writer.letter = 'E';
  writer.medium = "cdr";
  vdrive::DriveConfig dvd = writer;
  dvd.target = 1;
  dvd.letter = 'F';
  dvd.product = "VIRTUAL DVD";
  dvd.medium = "dvdrw";
  vdrive::Config cfg;
  cfg.drives = {writer, dvd};
  scratch.Use(cfg);
  setenv(vrlb::kASPILibraryEnv, VDRIVE_LIBRARY, 1);

  vrlb::TForm1 f;
  f.show();
  // A start that does not finish in time is still worth a picture.
  (void)QTest::qWaitFor([&] { return f.Memo1->toPlainText().endsWith("\n "); }, 20000);
  f.cbSpeedDropDown();
  f.SetCurrentFolder(VRLB_SOURCE_DIR "/src");
  for (const char* row : {"/src/program", "/src/widgets", "/README.md", "/CMakeLists.txt"})
    f.AddRow(vrlb::RowForDroppedPath(std::string(VRLB_SOURCE_DIR) + row));
  f.bReadyClick();
  f.Timer1Timer();
  bool ok = Grab(&f, out + "/main-window.png");
  f.frmSettings->setModal(false);
  ok = Grab(f.frmSettings, out + "/settings-dialog.png") && ok;
  f.frmSettings->hide();
  vrlb::TForm2 caps(&f);
  caps.Fill(f.vrlb);
  ok = Grab(&caps, out + "/capabilities-dialog.png") && ok;
  return ok ? 0 : 1;
}
