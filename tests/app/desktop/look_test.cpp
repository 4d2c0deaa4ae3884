// How the windows look on a desktop with a window manager: the captions the
// window manager gets, and rows that stay readable when selected.
#include <QAbstractItemView>
#include <QInputDialog>
#include <QListWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include "app/desktop/look.h"
#include "app/disc_dialogs.h"
#include "app/program_fixture.h"
#include "image/tree_tempdir.h"

namespace vrlb::test {
namespace {

class Look : public ProgramTest {
 protected:
  void SetUp() override {
    tree_.File("folder/a.txt", "alpha\n");
    tree_.File("folder/sub/b.txt", "beta\n");
  }
  SourceTree tree_;
};

TEST_F(Look, CaptionsReachTheWindowManagerAsDesigned) {
  UseDrives({Drive(0, 'E', "cdrw")});
  Start();
  TForm1& f = *form_;
  EXPECT_EQ(WindowManagerName(&f), "Vorla CD/DVD Burner 1.1.4");

  // The questions: the caption whole, and the box wide enough for it.
  const auto expectCaption = [](QWidget* w, const QString& caption) {
    EXPECT_EQ(WindowManagerName(w), caption);
    EXPECT_GE(w->width(), QFontMetrics(w->font()).horizontalAdvance(caption)) << caption.toStdString();
  };
  f.AddRow(RowForFolder(tree_.At("folder")));
  AnswerModal([&] { QTest::mouseClick(f.bBurn, Qt::LeftButton); },
              [&](QWidget* w) {
                expectCaption(w, "Want to Burn the CD ?");
                static_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
              });
  AnswerModal([&] { QTest::mouseClick(f.bCErase, Qt::LeftButton); },
              [&](QWidget* w) {
                expectCaption(w, "Want to Complete Erase the Disc ? (may take 10-70 mins)");
                static_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
              });
  AnswerModal([&] { QTest::mouseClick(f.bSaveISO, Qt::LeftButton); },
              [&](QWidget* w) {
                ASSERT_NE(qobject_cast<QInputDialog*>(w), nullptr);
                EXPECT_EQ(WindowManagerName(w), "Build ISO");
                static_cast<QDialog*>(w)->reject();
              });
}

TEST_F(Look, SelectedRowsShowTheirText) {
  UseDrives({Drive(0, 'E', "cdr")});
  Start();
  TForm1& f = *form_;
  f.AddRow(RowForFolder(tree_.At("folder")));
  f.SetCurrentFolder(QString::fromStdString(tree_.At("folder")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.lbFiles->model()->rowCount(f.lbFiles->rootIndex()) > 0; }, 5000));

  EXPECT_GT(SelectedRowInk(f.clBox, f.clBox->model()->index(0, 1)), kReadableInk) << "the compilation list";
  EXPECT_GT(SelectedRowInk(f.lbDir, f.lbDir->currentIndex()), kReadableInk) << "the folder tree";
  EXPECT_GT(SelectedRowInk(f.lbFiles, f.lbFiles->model()->index(0, 0, f.lbFiles->rootIndex())), kReadableInk)
      << "the file list";

  // The dialogs' trees and grids, on the compilation as planned.
  f.vrlb.ClearAll(65535, 8191);
  ASSERT_TRUE(f.BuildCompilation());
  for (const bool layout : {true, false}) {
    SCOPED_TRACE(layout ? "layout dialog" : "file viewer");
    TEntryTreeDialog* d = layout ? static_cast<TEntryTreeDialog*>(new TfrmDiscLayout(f.vrlb, &f))
                                 : static_cast<TEntryTreeDialog*>(new TfrmTree(f.vrlb, &f));
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    d->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(d));
    EXPECT_GT(SelectedRowInk(d->tvDir, d->tvDir->model()->index(0, 0)), kReadableInk) << "the tree";
    EXPECT_GT(SelectedRowInk(d->fl, d->fl->model()->index(0, 0)), kReadableInk) << "the grid";
    d->close();
  }
  auto* sessions = new TfrmSessions(f.vrlb, &f);
  sessions->Fill();
  sessions->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sessions));
  sessions->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(sessions));
  EXPECT_GT(SelectedRowInk(sessions->lb, sessions->lb->model()->index(0, 0)), kReadableInk) << "the session list";
  sessions->close();
  delete sessions;
}

}  // namespace
}  // namespace vrlb::test
