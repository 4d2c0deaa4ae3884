// How the windows look on a desktop with a window manager: the captions the
// window manager gets, and rows that stay readable when selected.
#include <QAbstractItemView>
#include <QAccessible>
#include <QLayout>
#include <QSignalSpy>
#include <functional>
#include <QInputDialog>
#include <QListWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include "app/desktop/look.h"
#include "app/caps_dialog.h"
#include "app/disc_dialogs.h"
#include "app/path_input.h"
#include "app/settings_dialog.h"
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

// Shows every designed window and dialog of the program in turn (with the
// Abort button and the image name box too) and calls Check on each.
void ForEveryWindow(TForm1& f, const SourceTree& tree, const std::function<void(QWidget*)>& Check) {
  const auto shown = [&](QWidget* w) {
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // Every layout settled on the sizes its contents ask for now.
    for (int round = 0; round < 3; ++round) {
      for (QLayout* l : w->findChildren<QLayout*>()) l->activate();
      QTest::qWait(20);
    }
    Check(w);
  };
  f.cbSpeedDropDown();
  f.AddRow(RowForFolder(tree.At("folder")));
  f.lSize->setText("12,345.67/24,000.00 MB");
  f.bAbort->show();
  shown(&f);
  f.bAbort->hide();
  f.frmSettings->setModal(false);
  shown(f.frmSettings);
  f.frmSettings->hide();
  TForm2 caps(&f);
  caps.Fill(f.vrlb);
  shown(&caps);
  TfrmSessions sessions(f.vrlb, &f);
  sessions.Fill();
  shown(&sessions);
  TPathInput path(&f, "Build ISO", "Enter ISO File Name to build", "/tmp/abc.iso", "All Files (*)");
  shown(&path);
  f.vrlb.ClearAll(65535, 8191);
  ASSERT_TRUE(f.BuildCompilation());
  auto* viewer = new TfrmTree(f.vrlb, &f);
  shown(viewer);
  viewer->close();
  auto* layout = new TfrmDiscLayout(f.vrlb, &f);
  shown(layout);
  layout->close();
}

// Every designed window and dialog, shown with the current application font:
// none of their texts may be cut.
class TextsFit : public Look, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Look::SetUp();
    designed_ = QApplication::font();
    if (GetParam() > 0) {
      QFont large = designed_;
      large.setPointSize(GetParam());
      QApplication::setFont(large);
    }
  }
  void TearDown() override {
    QApplication::setFont(designed_);
    Look::TearDown();
  }
  void Expect(QWidget* w) {
    const QStringList clipped = ClippedTexts(w);
    EXPECT_TRUE(clipped.isEmpty()) << w->objectName().toStdString() << ":\n" << clipped.join("\n").toStdString();
  }
  QFont designed_;
};

TEST_P(TextsFit, InEveryWindowAndDialog) {
  UseDrives({Drive(0, 'E', "cdr"), Drive(1, 'F', "dvdrw")});
  Start();
  ForEveryWindow(*form_, tree_, [&](QWidget* w) { Expect(w); });
}

// The design's font, and a 12-point font (the 150% scale is the same tests
// run again with QT_SCALE_FACTOR=1.5).
INSTANTIATE_TEST_SUITE_P(Fonts, TextsFit, ::testing::Values(0, 12), [](const ::testing::TestParamInfo<int>& p) {
  return p.param ? std::to_string(p.param) + "pt" : std::string("DesignFont");
});

TEST_F(Look, EveryControlHasAnAccessibleNameAndItsHint) {
  UseDrives({Drive(0, 'E', "cdr")});
  Start();
  QStringList nameless, hintless;
  ForEveryWindow(*form_, tree_, [&](QWidget* window) {
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
      // The controls the keyboard reaches, as they show.
      if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(window) || !w->isEnabledTo(window)) continue;
      if (!w->parentWidget()->rect().intersects(w->geometry())) continue;
      if (qobject_cast<QAbstractScrollArea*>(w->parentWidget())) continue;  // a view's own viewport
      const QString where = window->objectName() + "/" + w->objectName() + " (" + w->metaObject()->className() + ")";
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
      const QString name = a ? a->text(QAccessible::Name) : QString();
      if (!name.contains(QRegularExpression("\\w"))) nameless << where + ": \"" + name + "\"";
      if (!w->toolTip().isEmpty() && (!a || a->text(QAccessible::Description) != w->toolTip())) hintless << where;
    }
  });
  EXPECT_TRUE(nameless.isEmpty()) << nameless.join("\n").toStdString();
  EXPECT_TRUE(hintless.isEmpty()) << "the designed hint is the description:\n" << hintless.join("\n").toStdString();
  TForm1& f = *form_;
  EXPECT_EQ(QAccessible::queryAccessibleInterface(f.bCaps)->text(QAccessible::Name), "Drive capabilities");
}

TEST_F(Look, MnemonicsAFocusRingThatShowsAndTheIcon) {
  UseDrives({Drive(0, 'E', "cdr")});
  Start();
  TForm1& f = *form_;
  EXPECT_FALSE(f.windowIcon().isNull()) << "the program's icon";
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  // Alt and the marked letter press the button.
  const struct {
    QAbstractButton* b;
    Qt::Key key;
  } keys[] = {{f.bLoad, Qt::Key_L}, {f.bReady, Qt::Key_R}, {f.bEject, Qt::Key_E}};
  for (const auto& k : keys) {
    QSignalSpy clicked(k.b, &QAbstractButton::clicked);
    QTest::keyClick(&f, k.key, Qt::AltModifier);
    // A mnemonic presses the button as a click does, after its short animation.
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicked.count() == 1; }, 2000)) << k.b->objectName().toStdString();
  }
  // The focus frame: a clear ring in the highlight colour on the focused button only.
  const auto ring = [&](QWidget* w) {
    QTest::qWait(50);
    const QImage image = w->grab().toImage();
    const QColor highlight = w->palette().color(QPalette::Highlight);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, y)) == highlight) ++n;
    return n;
  };
  f.bReady->setFocus(Qt::TabFocusReason);
  const int unfocused = ring(f.bLoad);
  f.bLoad->setFocus(Qt::TabFocusReason);
  const int focused = ring(f.bLoad);
  EXPECT_GE(focused, 2 * (f.bLoad->width() + f.bLoad->height()) - 16) << "a ring all round";
  EXPECT_LT(unfocused, focused / 4);
}

}  // namespace
}  // namespace vrlb::test
