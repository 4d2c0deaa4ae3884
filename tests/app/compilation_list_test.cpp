// The compilation list: rows from the file browser and from drops, removing
// and clearing, the "Save path" switch, and the image BuildCompilation gives;
// plus the burner's worker-thread events reaching the GUI thread.
#include <QMimeData>
#include <QSignalSpy>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <thread>

#include "app/program_fixture.h"
#include "image/tree_tempdir.h"

namespace vrlb::test {
namespace {

// Exercises the compilation list through Qt events and direct handler calls, and checks the rows,
// the burner's plan and the image made from them. SetUp gives every test one emulated drive and a
// small source tree; Start() then builds the window, and rows come from drops, from the browser
// panes or from AddRow. BuildCompilation turns the rows into the burner's plan, Prepare follows,
// and SaveToISOFile writes the image, either before it returns or on a worker. Worker events are
// handled on the GUI thread, so a test that waits for them has to keep the event loop running.
class CompilationList : public ProgramTest {
 protected:
  // Later checks depend on these sizes: beach.txt holds 5 bytes and list.txt 1234.
  void SetUp() override {
    UseDrives({Drive(0, 'E')});
    tree_.File("data/photos/2024/beach.txt", "sand\n");
    tree_.File("data/photos/list.txt", std::string(1234, 'x'));
    tree_.File("data/notes.txt", "notes\n");
  }
  // A drop of these URIs from another application onto the list.
  void DropFromOutside(const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QWidget* target = form_->clBox->viewport();
    const QPoint at = target->rect().center();
    // sendEvent delivers before it returns, so the mime data and both events can live on the
    // stack.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A refused enter event ends only this helper, because ASSERT_TRUE returns from the function
    // it stands in; the calling test goes on.
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction) << "never a move: the originals stay";
  }
  // Reads column 1 from top to bottom, so a comparison with the result checks order and duplicates
  // as well as names.
  QStringList Names() const {
    QStringList out;
    for (int i = 0; i < form_->clBox->topLevelItemCount(); ++i) out << form_->clBox->topLevelItem(i)->text(1);
    return out;
  }
  // Qt gives null for an index outside the list, and the callers dereference the result at once:
  // the row has to exist.
  QTreeWidgetItem* Row(int i) const { return form_->clBox->topLevelItem(i); }
  QString At(const std::string& rel) const { return QString::fromStdString(tree_.At(rel)); }

  SourceTree tree_;
};

TEST_F(CompilationList, DropsFromTheFileManagerBecomeRows) {
  Start();
  DropFromOutside({QUrl::fromLocalFile(At("data/photos")), QUrl::fromLocalFile(At("data/photos/list.txt")),
                   QUrl("https://example.org/x"), QUrl::fromLocalFile(At("data/photos"))});
  // The web address gives no row, the same folder dropped twice gives two, and a folder's name
  // gets a trailing slash.
  EXPECT_EQ(Names(), (QStringList{At("data/photos/"), At("data/photos/list.txt"), At("data/photos/")}));
  EXPECT_EQ(Row(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(Row(1)->checkState(0), Qt::Unchecked);
  // A checked folder row counts its subfolders too: 1234 bytes of list.txt plus 5 of
  // 2024/beach.txt.
  EXPECT_EQ(Row(0)->text(2), "1,239");
  EXPECT_EQ(Row(1)->text(2), "1,234");
  EXPECT_TRUE(Logged(">>> SKIPING; NOT A LOCAL FILE https://example.org/x"));
  EXPECT_FALSE(Row(0)->flags() & Qt::ItemIsEditable);

  // Double-click removes the selected row; Del removes the next one.
  form_->clBox->setCurrentItem(Row(2));
  const QRect r = form_->clBox->visualItemRect(Row(2));
  QTest::mouseDClick(form_->clBox->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
  EXPECT_EQ(form_->clBox->topLevelItemCount(), 2);
  form_->clBox->setFocus();
  form_->clBox->setCurrentItem(Row(1));
  QTest::keyClick(form_->clBox, Qt::Key_Delete);
  EXPECT_EQ(Names(), QStringList{At("data/photos/")});
  // Clearing the selection leaves the current item as it is, so this shows that removal goes by
  // the selection and not by the current row.
  form_->clBox->clearSelection();
  form_->Remove1Click();
  EXPECT_EQ(form_->clBox->topLevelItemCount(), 1) << "nothing selected: nothing removed";

  // This file goes straight into the burner's plan, without a row. Otherwise the plan would not be
  // known to hold a file, and the zero count after Clear would prove nothing.
  form_->vrlb.InsertFile("\\", tree_.At("data/notes.txt"), false);
  QTest::mouseClick(form_->bClear, Qt::LeftButton);
  EXPECT_EQ(form_->clBox->topLevelItemCount(), 0);
  EXPECT_EQ(form_->vrlb.GetFilesCount(), 0);
}

TEST_F(CompilationList, DragsFromTheFolderTreeAndTheFileList) {
  Start();
  TForm1& f = *form_;
  f.SetCurrentFolder(At("data/photos"));
  f.clBoxDragDrop(f.lbDir);
  // The file model fills while the event loop runs, and selectAll before that would find nothing
  // to select. A count of 1 also shows that the subfolder 2024 is not listed among the files.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.FileModel->rowCount(f.lbFiles->rootIndex()) == 1; }, 5000));
  f.lbFiles->selectAll();
  f.clBoxDragDrop(f.lbFiles);
  EXPECT_EQ(Names(), (QStringList{At("data/photos/"), At("data/photos/list.txt")}));
  EXPECT_EQ(Row(0)->checkState(0), Qt::Checked);
  EXPECT_EQ(Row(1)->checkState(0), Qt::Unchecked);
}

TEST_F(CompilationList, SavePathClicksAreWrittenAtOnce) {
  Start();
  // The box starts unchecked, so three clicks pass through every state and end where they began.
  const struct {
    Qt::CheckState state;
    const char* saved;
  } cycle[] = {{Qt::PartiallyChecked, "Grayed"}, {Qt::Checked, "Checked"}, {Qt::Unchecked, "Unchecked"}};
  for (const auto& c : cycle) {
    QTest::mouseClick(form_->cPathInfo, Qt::LeftButton);
    EXPECT_EQ(form_->cPathInfo->checkState(), c.state);
    EXPECT_EQ(SettingsText(), std::string("[Options]\nSavePath=") + c.saved + "\n");
  }
}

TEST_F(CompilationList, BuildCompilationMakesTheImageOfTheRows) {
  if (!HaveTool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  Start();
  TForm1& f = *form_;
  // An empty list makes BuildCompilation show a message and return false. The call runs inside
  // AnswerModal, which deals with the dialog and hands back its text.
  EXPECT_EQ(AnswerModal([&] { EXPECT_FALSE(f.BuildCompilation()); }), "Atleast one file/directory should be selected");
  DropFromOutside({QUrl::fromLocalFile(At("data/photos")), QUrl::fromLocalFile(At("data/notes.txt"))});
  Row(0)->setCheckState(0, Qt::Unchecked);  // the folder's own files only
  // Grayed keeps one folder level: data/notes.txt becomes /data/notes.txt, while the dropped
  // folder lands at the root as /photos.
  f.SetSavePathState(TSavePath::Grayed);
  ASSERT_TRUE(f.BuildCompilation());
  EXPECT_EQ(f.lSize->text(), "0.00 MB") << "the running total before the last file";
  f.vrlb.Prepare(true, nullptr);
  const std::string iso = tree_.At("out.iso");
  // With true the image is complete on return, so xorriso can read it next; the test at the end
  // passes false and waits for WriteDone instead.
  f.vrlb.SaveToISOFile(iso, true);
  int status = 0;
  // The Joliet tree is the one read here, and "-type f" leaves directories out. beach.txt must be
  // absent, since its folder's row was unchecked.
  const std::string list =
      test::Run("xorriso -abort_on FAILURE -joliet on -indev '" + iso + "' -find / -type f 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(list, "'/data/notes.txt'\n'/photos/list.txt'\n");
}

TEST_F(CompilationList, WorkerEventsRunOnTheGuiThreadInOrderWhileTheWorkerWaits) {
  Start();
  TForm1& f = *form_;
  QStringList seen;
  bool onGui = true, workerWaited = true;
  // A lambda connected without a context object runs in the thread that emits the signal. The
  // thread check therefore tests where the window emits, with no help from a queued connection.
  QObject::connect(&f, &TForm1::FinalizingTrack, [&] {
    onGui = onGui && QThread::currentThread() == f.thread();
    seen << "finalizing";
  });
  QObject::connect(&f, &TForm1::WriteDone, [&](const QString& e) {
    onGui = onGui && QThread::currentThread() == f.thread();
    seen << "done:" + e;
    QTest::qWait(50);  // a slow handler: the worker must still be waiting
    // Had the worker run on during the pause, "worker" would now be the last entry. The list has
    // no lock and relies on this waiting.
    workerWaited = workerWaited && seen.last() == "done:" + e;
  });
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) f.vrlb.DebugMsg(">>> LINE " + std::to_string(i), 1);
    f.vrlb.OnFinalizingTrack(&f.vrlb);
    f.vrlb.DebugMsg(">>> BETWEEN", 1);
    f.vrlb.OnWriteDone(&f.vrlb, "OPERATION ABORTED BY USER");
    seen << "worker";  // only after the handler has returned
    finished = true;
  });
  // The worker blocks until the GUI thread has handled its events, so joining it straight away
  // would deadlock. qWaitFor keeps the event loop running until the worker is through.
  EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_TRUE(onGui);
  EXPECT_TRUE(workerWaited);
  EXPECT_EQ(seen, (QStringList{"finalizing", "done:OPERATION ABORTED BY USER", "worker"}));
  const QStringList lines = LogLines();
  // The log already has lines from the start, so positions count from the first worker line: 0 to
  // 19 are the loop's, and the events follow from 20.
  const int first = lines.indexOf(">>> LINE 0");
  ASSERT_GE(first, 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines.value(first + i), QString(">>> LINE %1").arg(i));
  EXPECT_EQ(lines.value(first + 20), ">>> FINALIZING TRACK") << "the window's handler, in the worker's order";
  EXPECT_EQ(lines.value(first + 21), ">>> BETWEEN");
  EXPECT_EQ(lines.value(first + 22), ">>> WRITE/BURNCD PROCESS DONE WITH ERROR");
  EXPECT_EQ(lines.value(first + 23), ">>> OPERATION ABORTED BY USER");
}

TEST_F(CompilationList, AnImageWrittenByItsWorkerReportsItsEndOnTheGuiThread) {
  Start();
  TForm1& f = *form_;
  QSignalSpy done(&f, &TForm1::WriteDone);
  f.AddRow(RowForFolder(tree_.At("data")));
  ASSERT_TRUE(f.BuildCompilation());
  f.vrlb.Prepare(true, nullptr);
  f.vrlb.SaveToISOFile(tree_.At("async.iso"), false);
  // The signal needs the GUI event loop, which first runs again inside wait(), so it cannot slip
  // past between the save call and here.
  ASSERT_TRUE(done.wait(20000));
  EXPECT_EQ(done.first().first().toString(), "");
  // Closing the window waits for the writer to let go.
  form_.reset();
  // The flag lives outside the window, so it can still be read once the window is destroyed.
  EXPECT_FALSE(WriteInProgress.load());
}

}  // namespace
}  // namespace vrlb::test
