// Takes the PNG screenshots of docs/: the main window with a compilation and
// a log, the settings dialog, the capabilities dialog, and after two sessions
// burned to the emulated CD-R the disc and session dialog, the session file
// viewer and the layout dialog, on an Xvfb of its own with a window manager
// (when installed) and the emulated drive, each window with its frame.
//
//   vrlb_screenshots OUTPUT_FOLDER [SUFFIX [POINTS]]
//
// With SUFFIX only the main window and the settings dialog are taken, as
// NAME + SUFFIX + ".png", with the application font at POINTS when given
// (the scale comes from QT_SCALE_FACTOR).
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/caps_dialog.h"
#include "app/disc_dialogs.h"
#include "app/main_window.h"
#include "app/settings_dialog.h"
#include "app/application.h"
#include "app/desktop/desktop_session.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"

namespace {

bool Grab(QWidget* w, const QString& file) {
  w->show();
  if (!QTest::qWaitForWindowExposed(w)) return false;
  QTest::qWait(300);
  // Until the window manager has told the frame's extent.
  (void)QTest::qWaitFor([&] { return w->frameGeometry().top() < w->geometry().top(); }, 2000);
  // The window with the frame the window manager drew around it.
  // A grab of the root window now and then comes back empty: taken again.
  QPixmap shot;
  for (int attempt = 0; attempt < 5 && shot.width() < 10; ++attempt) {
    if (attempt) QTest::qWait(200);
    const QRect frame = w->frameGeometry();
    shot = w->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  }
  return shot.width() >= 10 && shot.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  const int points = argc > 3 ? std::atoi(argv[3]) : 0;
  vrlb::test::DesktopSession desktop;
  QApplication app(argc, argv);
  vrlb::SetUpApplication();
  if (points > 0) {
    QFont large = QApplication::font();
    large.setPointSize(points);
    QApplication::setFont(large);
  }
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
  // A copy of the sources the pictures show, under a neutral path (not the
  // folder this build happens to live in).
  const std::string src = (std::filesystem::temp_directory_path() / "vrlb").string();
  std::filesystem::remove_all(src);
  for (const char* part : {"/src/program", "/src/widgets", "/src/app", "/docs", "/README.md", "/CMakeLists.txt"}) {
    std::filesystem::create_directories(std::filesystem::path(src + part).parent_path());
    std::filesystem::copy(std::string(VRLB_SOURCE_DIR) + part, src + part, std::filesystem::copy_options::recursive);
  }
  f.SetCurrentFolder(QString::fromStdString(src + "/src"));
  for (const char* row : {"/src/program", "/src/widgets", "/README.md", "/CMakeLists.txt"})
    f.AddRow(vrlb::RowForDroppedPath(src + row));
  f.bReadyClick();
  f.Timer1Timer();
  bool ok = Grab(&f, out + "/main-window" + suffix + ".png");
  f.frmSettings->setModal(false);
  ok = Grab(f.frmSettings, out + "/settings-dialog" + suffix + ".png") && ok;
  f.frmSettings->hide();
  if (!suffix.isEmpty()) {
    std::filesystem::remove_all(src);
    return ok ? 0 : 1;
  }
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
  std::filesystem::remove_all(src);
  return ok ? 0 : 1;
}
