// The end of every long job told to the desktop: a notification service of
// the test's own on the session bus records what the program sends.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QInputDialog>
#include <QRegularExpression>

#include "app/desktop/desktop_session.h"
#include "app/program_fixture.h"
#include "image/tree_tempdir.h"

namespace vrlb::test {
namespace {

// The notification service is a separate process that writes what it receives to two text files,
// and the tests learn of it by reading those files again. Lines pile up over a test, so the counts
// and indexes of later checks build on the jobs run before them.
class Feedback : public ProgramTest {
 protected:
  void SetUp() override { tree_.File("folder/a.txt", "alpha\n"); }
  // Stop does nothing for a pid of -1, so a test that never started the service, or has already
  // stopped it, ends here the same way.
  void TearDown() override {
    Stop(stub_);
    ProgramTest::TearDown();
  }
  void StartService() {
    notes_ = tree_.At("notifications.txt");
    launcher_ = tree_.At("launcher.txt");
    stub_ = Spawn({NOTIFY_STUB, notes_, launcher_});
    // The spawned process needs time to claim its name on the bus; a job that ended sooner would
    // find nobody to notify.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
          return QDBusConnection::sessionBus()
              .interface()
              ->isServiceRegistered("org.freedesktop.Notifications")
              .value();
        },
        10000));
  }
  static QStringList Lines(const std::string& file) {
    // The newline at the end of the file yields an empty last piece; dropping empty pieces makes
    // "a\nb\n" count as two lines.
    QStringList lines = QString::fromStdString(ReadFile(file)).split('\n');
    lines.removeAll(QString());
    return lines;
  }
  QStringList Notes() const { return Lines(notes_); }
  QStringList Launcher() const { return Lines(launcher_); }
  // Waits for the window to be idle again after a job.
  void WaitForEnd() {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return LogLines().size() > 1 && LogLines().last() == " " && !form_->Timer1->isActive(); }, 60000))
        << Log().toStdString();
  }
  void Press(QPushButton* b, QMessageBox::StandardButton answer) {
    // Emptied before the click, so that text left by the previous job does not meet the condition
    // in WaitForEnd.
    form_->Memo1->clear();
    AnswerModal([&] { QTest::mouseClick(b, Qt::LeftButton); },
                [&](QWidget* w) { static_cast<QMessageBox*>(w)->button(answer)->click(); });
    WaitForEnd();
  }
  void BuildImage(const std::string& path) {
    form_->Memo1->clear();
    AnswerModal([&] { QTest::mouseClick(form_->bSaveISO, Qt::LeftButton); },
                [&](QWidget* w) {
                  auto* in = qobject_cast<QInputDialog*>(w);
                  // A failed assertion leaves only this lambda; BuildImage itself still goes on to
                  // WaitForEnd.
                  ASSERT_NE(in, nullptr);
                  in->setTextValue(QString::fromStdString(path));
                  in->accept();
                });
    WaitForEnd();
  }

  SourceTree tree_;
  std::string notes_, launcher_;
  pid_t stub_ = -1;
};

TEST_F(Feedback, EveryJobEndIsNotifiedWithHowItEnded) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto d = Drive(0, 'E', "cdrw");
  d.closeMs = 50;
  d.leadoutMs = 200;
  UseDrives({d});
  std::filesystem::create_directories(std::filesystem::path(SettingsFilePath()).parent_path());
  WriteFile(SettingsFilePath(), "[Options]\nCloseTrack=1\nQuickSaveISO=1\n");
  Start();
  TForm1& f = *form_;
  f.AddRow(RowForFolder(tree_.At("folder")));
  const QString device = QString::fromStdString(f.vrlb.DeviceID());

  // A quick image build: notified with its size, which the status bar shows whole.
  const std::string image = tree_.At("out.iso");
  BuildImage(image);
  // WaitForEnd watches only the window. The note still has to cross the bus and reach the file, so
  // its arrival is polled for separately.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Notes().size() == 1; }, 5000));
  // The path is escaped because its dots would otherwise match any character. A body ending in
  // "out.iso (0.37 MB)" fits, one with "(0.4 MB)" does not.
  const QRegularExpression built("^vrlb\\|Image built\\|" + QRegularExpression::escape(QString::fromStdString(image)) +
                                 " \\(\\d+\\.\\d\\d MB\\)\\|1\\|vrlb$");
  EXPECT_TRUE(built.match(Notes().value(0)).hasMatch()) << Notes().value(0).toStdString();
  const QRegularExpressionMatch size =
      QRegularExpression("^(\\d+\\.\\d\\d)/(\\d+\\.\\d\\d) MB$").match(f.lSize->text());
  ASSERT_TRUE(size.hasMatch()) << f.lSize->text().toStdString();
  // Done and total are compared as text: "0.37/0.37 MB" passes, "0.36/0.37 MB" fails. The next
  // check rules out "0.00/0.00 MB", which would pass as equal.
  EXPECT_EQ(size.captured(1), size.captured(2));
  EXPECT_NE(size.captured(1), "0.00");
  EXPECT_EQ(f.pcd->Position(), f.pcd->Max());

  // A build that cannot write its file: critical, with the reason.
  BuildImage(tree_.At("folder/a.txt/under-a-file.iso"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Notes().size() == 2; }, 5000));
  // The path lies below a.txt, a regular file, so it cannot be created whatever the user's rights.
  // Only the two ends of the note are compared, leaving the wording of the reason free.
  EXPECT_TRUE(Notes().value(1).startsWith("vrlb|Image build failed|")) << Notes().value(1).toStdString();
  EXPECT_TRUE(Notes().value(1).endsWith("|2|vrlb")) << Notes().value(1).toStdString();

  const qsizetype before = Launcher().size();
  Press(f.bBurn, QMessageBox::Yes);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Notes().size() == 3; }, 5000)) << Log().toStdString();
  EXPECT_EQ(Notes().value(2), "vrlb|Disc written|" + device + "|1|vrlb");
  // The task bar entry: the bar shown from the start, never going back, and
  // taken away at the end.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Launcher().value(Launcher().size() - 1).endsWith("|hidden"); }, 5000))
      << Launcher().join("\n").toStdString();
  // Skips the launcher lines recorded before the burn: with 6 before and 10 now, the last 4
  // remain.
  const QStringList burn = Launcher().mid(before);
  ASSERT_GE(burn.size(), 2) << Launcher().join("\n").toStdString();
  EXPECT_EQ(burn.first(), "application://vrlb.desktop|0.00|shown");
  EXPECT_EQ(burn.last(), "application://vrlb.desktop|0.00|hidden");
  double last = 0;
  // The closing "hidden" line is left out because its 0.00 would count as going back. Repeats are
  // allowed: 0.00, 0.40, 0.40 passes, 0.40, 0.30 fails.
  for (const QString& line : burn.mid(0, burn.size() - 1)) {
    const QStringList fields = line.split('|');
    ASSERT_EQ(fields.size(), 3) << line.toStdString();
    EXPECT_EQ(fields[2], "shown");
    EXPECT_GE(fields[1].toDouble(), last) << line.toStdString();
    last = fields[1].toDouble();
  }

  Press(f.bQErase, QMessageBox::Yes);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Notes().size() == 4; }, 5000)) << Log().toStdString();
  EXPECT_EQ(Notes().value(3), "vrlb|Disc erased|" + device + "|1|vrlb");

  // Without a notification service a job ends as before, and nothing is sent.
  Stop(stub_);
  // The process is gone once Stop returns, but the bus daemon may take a moment longer to release
  // its name.
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        return !QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications").value();
      },
      5000));
  BuildImage(image);
  EXPECT_TRUE(LogLines().contains(">>> WRITE/BURNCD PROCESS DONE")) << Log().toStdString();
  // The file outlives the service, so the four earlier notes are still there to count.
  EXPECT_EQ(Notes().size(), 4);
}

}  // namespace
}  // namespace vrlb::test
