// Takes the PNG screenshots of docs/: the main window with a compilation and
// a log, the settings dialog, the capabilities dialog, and after two sessions
// burned to the emulated CD-R the disc and session dialog, the session file
// viewer and the layout dialog, on an Xvfb of its own with the emulated drive. Usage: vrlb_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>

#include "app/caps_dialog.h"
#include "app/disc_dialogs.h"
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
  caps.hide();

  // Two sessions on the CD-R: the folders, then the two files over them.
  f.vrlb.SetFinalizeTrack(true);
  f.cPathInfo->setCheckState(Qt::PartiallyChecked);  // each folder under its own name
  const auto burn = [&](const std::vector<vrlb::TCompilationRow>& rows, int8_t session) {
    f.clBox->clear();
    for (const auto& r : rows) f.AddRow(r);
    f.SessionNumber = session;
    f.Memo1->clear();
    f.vrlb.ClearAll(65535, 8191);
    f.BuildCompilation();
    f.vrlb.Prepare(false, nullptr);
    f.vrlb.BurnCD();
    return QTest::qWaitFor([&] { return f.Memo1->toPlainText().contains(">>> WRITE/BURNCD PROCESS DONE"); }, 60000);
  };
  const std::string src = VRLB_SOURCE_DIR;
  ok = burn({vrlb::RowForFolder(src + "/src/program"), vrlb::RowForFolder(src + "/src/widgets")}, 0) && ok;
  ok = burn({{src + "/README.md", false}, {src + "/CMakeLists.txt", false}}, -1) && ok;
  vrlb::TfrmSessions sessions(f.vrlb, &f);
  sessions.Fill();
  ok = Grab(&sessions, out + "/disc-sessions-dialog.png") && ok;
  sessions.hide();
  f.vrlb.ClearAll(65535, 8191);
  f.vrlb.ImportSession(2, f.vrlb.RootDir);
  auto* viewer = new vrlb::TfrmTree(f.vrlb, &f);
  viewer->show();
  if (QTreeWidgetItem* program = viewer->tvDir->findItems("program", Qt::MatchRecursive | Qt::MatchExactly).value(0))
    viewer->tvDir->setCurrentItem(program);
  ok = Grab(viewer, out + "/file-viewer.png") && ok;
  viewer->hide();
  f.clBox->clear();
  f.SessionNumber = 0;
  for (const char* row : {"/src/app", "/src/widgets", "/docs"}) f.AddRow(vrlb::RowForFolder(src + row));
  f.vrlb.ClearAll(65535, 8191);
  f.BuildCompilation();
  auto* layout = new vrlb::TfrmDiscLayout(f.vrlb, &f);
  layout->show();
  if (QTreeWidgetItem* folder = layout->tvDir->findItems("app", Qt::MatchRecursive | Qt::MatchExactly).value(0))
    layout->tvDir->setCurrentItem(folder);
  ok = Grab(layout, out + "/layout-dialog.png") && ok;
  layout->hide();
  return ok ? 0 : 1;
}
