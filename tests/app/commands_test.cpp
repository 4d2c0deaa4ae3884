// The window's long operations on the emulated drive, driven through the
// window: burning, building and burning images, erasing, aborting, and the
// disc, session and layout dialogs on the discs written that way.
#include <QFileDialog>
#include <QInputDialog>
#include <QRegularExpression>

#include "app/disc_dialogs.h"
#include "app/settings_dialog.h"
#include "catalogue/zrConst.h"
#include "app/program_fixture.h"
#include "image/tree_tempdir.h"
#include "platform/Clock.h"
#include "platform/FileSearch.h"

namespace vrlb::test {
namespace {

const QString kDone = ">>> WRITE/BURNCD PROCESS DONE";
const QString kDoneWithError = ">>> WRITE/BURNCD PROCESS DONE WITH ERROR";

std::string Pattern(size_t bytes, char seed) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 251);
  return s;
}

// Answers, while it lives, every message box titled Title with Button (one
// that comes after the dialog an AnswerModal answers, from the same click).
class Answerer {
 public:
  Answerer(const QString& Title, QMessageBox::StandardButton Button) {
    poll_.setInterval(20);
    QObject::connect(&poll_, &QTimer::timeout, [this, Title, Button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->windowTitle() != Title || box->property("answered").toBool()) return;
      box->setProperty("answered", true);
      texts << box->text();
      box->button(Button)->click();
    });
    poll_.start();
  }
  QStringList texts;

 private:
  QTimer poll_;
};

// Answers, while it lives, the replace questions of extraction with the
// buttons named in Answers, one per question, and notes what each offered.
class ReplaceReplies {
 public:
  explicit ReplaceReplies(QStringList Answers) : answers_(std::move(Answers)) {
    poll_.setInterval(20);
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->windowTitle() != "Extract File" || box->property("answered").toBool()) return;
      box->setProperty("answered", true);
      QStringList offered;
      for (QAbstractButton* b : box->buttons()) offered << b->text().remove('&');
      offered.sort();
      offers << offered.join(",");
      texts << box->text();
      defaults << (box->defaultButton() ? box->defaultButton()->text().remove('&') : QString());
      const QString answer = answers_.value(static_cast<int>(offers.size()) - 1, "Cancel");
      for (QAbstractButton* b : box->buttons())
        if (b->text().remove('&') == answer) return b->click();
      ADD_FAILURE() << "no button " << answer.toStdString();
      box->reject();
    });
    poll_.start();
  }
  QStringList offers, texts, defaults;

 private:
  QStringList answers_;
  QTimer poll_;
};

// A dialog just opened, on the screen with the keyboard focus, so that
// clicks land where its rows are and shortcuts reach its controls. A
// sanitizer build on a busy machine may take longer than Qt's default five
// seconds to get a window mapped again after a message box.
void Settle(QWidget* w) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 30000));
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w, 30000));
}

// A double-click as the X server reports it: press, release, then the
// second press as a double-click, and its release.
void DoubleClick(QWidget* w, QPoint at) {
  QTest::mouseClick(w, Qt::LeftButton, {}, at);
  QTest::mouseDClick(w, Qt::LeftButton, {}, at);
}

class Commands : public ProgramTest {
 protected:
  void SetUp() override {
    tree_.File("first/a.txt", "alpha\n");
    tree_.File("first/sub/b.bin", Pattern(100000, 'b'));
    tree_.Dir("first/empty");
    tree_.File("second/c.txt", "gamma\n");
  }
  // A writer at 0:0:0 holding medium, closing every session it writes.
  void UseWriter(const std::string& medium, uint32_t writeRate = 0, const std::string& settings = "") {
    auto d = Drive(0, 'E', medium);
    d.closeMs = 50;
    d.leadoutMs = 200;
    d.writeRate = writeRate;
    d.bufferKB = 256;
    UseDrives({d});
    std::filesystem::create_directories(std::filesystem::path(SettingsFilePath()).parent_path());
    WriteFile(SettingsFilePath(), "[Options]\nCloseTrack=1\n" + settings);
  }
  // Opens the disc dialog and, from its first session, the file viewer, and
  // hands Use the viewer and the row of the file whose entry ends in " Name".
  // Use closes the viewer; the dialog is closed after it.
  void InFirstSessionsFiles(const QString& Name, const std::function<void(TfrmTree*, int)>& Use) {
    Click(form_->bDisc, [&](QWidget* w) {
      auto* dlg = qobject_cast<TfrmSessions*>(w);
      ASSERT_NE(dlg, nullptr);
      Settle(dlg);
      const QRect first = dlg->lb->visualItemRect(dlg->lb->item(0));
      AnswerModal([&] { QTest::mouseClick(dlg->lb->viewport(), Qt::LeftButton, {}, first.center()); },
                  [&](QWidget* v) {
                    auto* viewer = qobject_cast<TfrmTree*>(v);
                    ASSERT_NE(viewer, nullptr);
                    Settle(viewer);
                    int row = -1;
                    for (int r = 0; r < viewer->fl->rowCount(); ++r)
                      if (viewer->fl->item(r, 0)->text().endsWith(" " + Name)) row = r;
                    ASSERT_GE(row, 0);
                    Use(viewer, row);
                  });
      QTest::keyClick(dlg, Qt::Key_Escape);
    });
  }
  // Another disc in the same writer, with the drive's faults.
  void InsertDisc(const std::string& medium, std::vector<std::string> faults = {}) {
    auto d = Drive(0, 'E', medium);
    d.closeMs = 50;
    d.leadoutMs = 200;
    d.faults = std::move(faults);
    vdrive::Config cfg;
    cfg.drives = {d};
    scratch_.Use(cfg);
  }
  // Starts a burn of an 8 MiB file on a writer that records at 1 kB per drive
  // millisecond (about 8 s here) and returns once the first bytes are written.
  void StartThrottledBurn(const std::string& medium = "dvdr") {
    tree_.File("big/big.bin", Pattern(8 << 20, 'z'));
    UseWriter(medium, 1);
    Start();
    AddFolder("big");
    form_->Memo1->clear();
    Click(form_->bBurn, Press(QMessageBox::Yes));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->vrlb.BytesWritten() > 0; }, 30000));
  }
  void AddFolder(const std::string& rel) { form_->AddRow(RowForFolder(tree_.At(rel))); }
  // Clicks a command button and answers its first dialog; returns the message box's text.
  QString Click(QPushButton* b, const std::function<void(QWidget*)>& answer = {}, bool expected = true) {
    return AnswerModal([&] { QTest::mouseClick(b, Qt::LeftButton); }, answer, expected);
  }
  static std::function<void(QWidget*)> Press(QMessageBox::StandardButton button, QString* caption = nullptr,
                                             QMessageBox::StandardButton* preset = nullptr) {
    return [=](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      if (caption) *caption = box->windowTitle();
      if (preset) *preset = box->standardButton(box->defaultButton());
      box->button(button)->click();
    };
  }
  static std::function<void(QWidget*)> Enter(const QString& text) {
    return [=](QWidget* w) {
      auto* in = qobject_cast<QInputDialog*>(w);
      ASSERT_NE(in, nullptr);
      in->setTextValue(text);
      in->accept();
    };
  }
  static std::function<void(QWidget*)> ChooseFile(const QString& path) {
    return [=](QWidget* w) {
      auto* fd = qobject_cast<QFileDialog*>(w);
      ASSERT_NE(fd, nullptr);
      fd->setDirectory(QFileInfo(path).absolutePath());
      // The name is typed into the name field: selectFile leaves that field
      // alone while it has the keyboard focus, and the dialog, left with its
      // folder as the choice, then stays open.
      auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(QFileInfo(path).fileName());
      static_cast<QDialog*>(fd)->accept();
    };
  }
  // Burns the window's list, answering the confirmation with Yes; the log of the burn.
  QStringList BurnAndWait() {
    form_->Memo1->clear();
    Click(form_->bBurn, Press(QMessageBox::Yes));
    return WaitForEnd();
  }
  QStringList WaitForEnd() {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return LogLines().size() > 1 && LogLines().last() == " " && !form_->Timer1->isActive(); }, 60000))
        << Log().toStdString();
    return LogLines();
  }
  void ExpectIdle() {
    TForm1& f = *form_;
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_TRUE(f.bAbort->isHidden());
    for (QWidget* w : std::initializer_list<QWidget*>{f.pTop, f.pTop2, f.bSaveISO, f.bBurnISO, f.DriveCB})
      EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  }
  // The files of an image as xorriso lists them.
  std::string Xorriso(const std::string& iso) {
    int status = 0;
    const std::string out = test::Run(
        "xorriso -abort_on FAILURE -joliet on -indev '" + iso + "' -find / -type f 2>/dev/null | sort", &status);
    EXPECT_EQ(status, 0);
    return out;
  }
  static std::function<void(QWidget*)> ChooseFolder(const QString& path) {
    return [=](QWidget* w) {
      auto* fd = qobject_cast<QFileDialog*>(w);
      ASSERT_NE(fd, nullptr);
      fd->setDirectory(path);
      static_cast<QDialog*>(fd)->accept();
    };
  }

  SourceTree tree_;
};

TEST_F(Commands, BurnTwoSessionsThenShowAndExtractTheirFiles) {
  UseWriter("cdr");
  Start();
  TForm1& f = *form_;
  AddFolder("first");

  // The confirmation, and the window while the burn runs.
  form_->Memo1->clear();
  QString caption;
  const QString question = Click(f.bBurn, Press(QMessageBox::Yes, &caption));
  EXPECT_EQ(caption, "Want to Burn the CD ?");
  EXPECT_TRUE(QRegularExpression("^Start Writing \\d+\\.\\d\\d MB$").match(question).hasMatch())
      << question.toStdString();
  EXPECT_TRUE(f.bAbort->isVisible());
  EXPECT_TRUE(f.Timer1->isActive());
  EXPECT_FALSE(f.pTop->isEnabled() || f.pTop2->isEnabled() || f.bSaveISO->isEnabled() || f.DriveCB->isEnabled());
  EXPECT_TRUE(f.clBox->isEnabled()) << "the list stays usable";
  QStringList log = WaitForEnd();
  const int add = log.indexOf(">>> ADD FILES/DIRS TO CD DONE."),
            start = log.indexOf(">>> STARTING BURNCD ON " + QString::fromStdString(f.vrlb.DeviceID())),
            finalizing = log.indexOf(">>> FINALIZING TRACK"), done = log.indexOf(kDone);
  EXPECT_TRUE(add >= 0 && add < start && start < finalizing && finalizing < done) << Log().toStdString();
  EXPECT_EQ(log.last(), " ");
  ExpectIdle();
  EXPECT_EQ(f.pcd->Position(), f.pcd->Max()) << "the final tick shows the whole image";
  EXPECT_EQ(f.pHBuf->Max(), 256 * 1024) << "the drive's buffer";
  EXPECT_EQ(f.vrlb.GetFilesCount(), 0) << "the component's compilation is emptied";
  EXPECT_EQ(f.clBox->topLevelItemCount(), 1) << "the window's list keeps its rows";

  // A second session over the last one.
  f.clBox->clear();
  AddFolder("second");
  f.SessionNumber = -1;
  log = BurnAndWait();
  EXPECT_TRUE(log.contains(kDone)) << Log().toStdString();
  f.SessionNumber = 0;

  // Disc Info: two sessions and the Free row; a click on session 2 shows its files.
  const std::string extracted = tree_.At("out/a.txt");
  std::filesystem::create_directories(tree_.At("out"));
  std::filesystem::create_directories(tree_.At("all"));
  QStringList rows;
  QString medium, viewerCaption;
  QStringList grid, afterAll;
  Click(f.bDisc, [&](QWidget* w) {
    auto* dlg = qobject_cast<TfrmSessions*>(w);
    ASSERT_NE(dlg, nullptr);
    Settle(dlg);
    EXPECT_EQ(dlg->windowTitle(), "Disc & Sessions Information");
    EXPECT_EQ(dlg->size(), QSize(334, 202));
    for (int i = 0; i < dlg->lb->count(); ++i) rows << dlg->lb->item(i)->text();
    medium = dlg->lMedium->text();
    EXPECT_TRUE(dlg->lDiscSize->text().endsWith(" MB"));
    ASSERT_EQ(rows.size(), 3);
    const QRect second = dlg->lb->visualItemRect(dlg->lb->item(1));
    AnswerModal([&] { QTest::mouseClick(dlg->lb->viewport(), Qt::LeftButton, {}, second.center()); },
                [&](QWidget* v) {
                  auto* viewer = qobject_cast<TfrmTree*>(v);
                  ASSERT_NE(viewer, nullptr);
                  Settle(viewer);
                  viewerCaption = viewer->windowTitle();
                  for (int r = 0; r < viewer->fl->rowCount(); ++r)
                    grid << viewer->fl->item(r, 0)->text() + "|" + viewer->fl->item(r, 1)->text();
                  // Double-click on a.txt: the input box, then the file.
                  const int row = grid.indexOf(QRegularExpression(".* a\\.txt\\|.*"));
                  ASSERT_GE(row, 0);
                  viewer->fl->setCurrentCell(row, 0);
                  const QRect cell = viewer->fl->visualItemRect(viewer->fl->item(row, 0));
                  AnswerModal([&] { DoubleClick(viewer->fl->viewport(), cell.center()); },
                              [&](QWidget* in) {
                                auto* box = qobject_cast<QInputDialog*>(in);
                                ASSERT_NE(box, nullptr);
                                EXPECT_EQ(box->windowTitle(), "Extract File");
                                EXPECT_EQ(box->labelText(), "Enter Filename and Path");
                                EXPECT_EQ(box->textValue(), "a.txt");
                                Enter(QString::fromStdString(extracted))(in);
                              });
                  // The status strip: the folder is asked for once, then every file lands there.
                  AnswerModal([&] { QTest::mouseClick(viewer->Msg, Qt::LeftButton); },
                              ChooseFolder(QString::fromStdString(tree_.At("all"))));
                  EXPECT_EQ(viewer->ExtractFolder, QString::fromStdString(tree_.At("all")));
                  std::filesystem::remove(tree_.At("all/c.txt"));
                  // A disc whose name for c.txt climbs out of the folder: it still lands inside.
                  viewer->fl->setCurrentCell(grid.indexOf(QRegularExpression(".* c\\.txt\\|.*")), 0);
                  ASSERT_NE(viewer->SelectedEntry(), nullptr);
                  viewer->SelectedEntry()->LongName = "../escape.txt";
                  {
                    // a.txt is there from the first click: kept.
                    ReplaceReplies keep({"Skip"});
                    QTest::mouseClick(viewer->Msg, Qt::LeftButton);
                    EXPECT_EQ(keep.offers.size(), 1);
                  }
                  afterAll << viewer->Msg->text();
                  viewer->reject();
                });
    QTest::keyClick(dlg, Qt::Key_Escape);
  });
  EXPECT_TRUE(QRegularExpression("^  001      000:02:00  [ \\d]{3}\\d MB$").match(rows.value(0)).hasMatch())
      << rows.value(0).toStdString();
  EXPECT_TRUE(
      QRegularExpression("^  002      \\d\\d\\d:\\d\\d:\\d\\d  [ \\d]{3}\\d MB$").match(rows.value(1)).hasMatch())
      << rows.value(1).toStdString();
  EXPECT_TRUE(
      QRegularExpression("^ Free      \\d\\d\\d:\\d\\d:\\d\\d  [ \\d]{3}\\d MB$").match(rows.value(2)).hasMatch())
      << rows.value(2).toStdString();
  EXPECT_EQ(medium, QString::fromStdString(DiscTypeString[dtCDR]));
  EXPECT_EQ(viewerCaption, "File and Directories Viewer and Extractor (Double Click on a file name to extract)");
  // Old files and new ones, row numbers first, sizes in nine places.
  EXPECT_TRUE(grid.contains(" 1 a.txt|        6") || grid.contains(" 2 a.txt|        6"))
      << grid.join("\n").toStdString();
  EXPECT_TRUE(grid.filter(QRegularExpression(" c\\.txt\\|        6$")).size() == 1) << grid.join("\n").toStdString();
  EXPECT_TRUE(grid.filter(QRegularExpression(" sub\\| < DIR > $")).size() == 1);
  EXPECT_EQ(ReadFile(extracted), "alpha\n");
  EXPECT_EQ(ReadFile(tree_.At("all/.._escape.txt")), "gamma\n") << "the second click used the same folder";
  EXPECT_FALSE(std::filesystem::exists(tree_.At("escape.txt")));
  EXPECT_FALSE(std::filesystem::exists(tree_.At("all/c.txt")));
  EXPECT_EQ(ReadFile(tree_.At("all/a.txt")), "alpha\n");
  EXPECT_FALSE(std::filesystem::exists(tree_.At("all/b.bin"))) << "only the files of the grid";
  EXPECT_TRUE(afterAll.value(0).startsWith("Extracting "));
}

TEST_F(Commands, BuildIsoInBothFormsAndBurnTheImageToADvdR) {
  if (!HaveTool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  UseWriter("dvdr");
  Start();
  TForm1& f = *form_;
  AddFolder("first");
  const QString async = QString::fromStdString(tree_.At("async.iso")),
                quick = QString::fromStdString(tree_.At("quick.iso"));

  // Asynchronous: the worker's completion event returns the window to idle.
  f.Memo1->clear();
  QString title, prompt;
  Click(f.bSaveISO, [&](QWidget* w) {
    auto* in = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(in, nullptr);
    title = in->windowTitle();
    prompt = in->labelText();
    Enter(async)(w);
  });
  EXPECT_EQ(title, "Build ISO");
  EXPECT_EQ(prompt, "Enter ISO File Name to build");
  EXPECT_TRUE(f.bAbort->isHidden()) << "an image build shows no Abort";
  QStringList log = WaitForEnd();
  EXPECT_EQ(log.mid(0, 2), (QStringList{">>> ADD FILES/DIRS TO .ISO DONE.", ">>> START BUILDING .ISO FILE"}));
  EXPECT_TRUE(log.contains(kDone));
  ExpectIdle();
  EXPECT_EQ(f.vrlb.ISOFileName(), async.toStdString()) << "offered again next time";

  // Quick: written before the click returns; the command runs the completion itself.
  f.QuickSave = true;
  f.frmSettings->cEject->setChecked(true);
  f.Memo1->clear();
  Click(f.bSaveISO, Enter(quick));
  EXPECT_TRUE(LogLines().contains(kDone)) << Log().toStdString();
  EXPECT_EQ(LogLines().last(), " ");
  ExpectIdle();
  EXPECT_EQ(f.vrlb.ISOFileName(), async.toStdString()) << "a quick build leaves the name";
  EXPECT_FALSE(f.vrlb.TestUnitReady(5000)) << "ejected after the image build";
  f.vrlb.LoadMedium(false);
  f.frmSettings->cEject->setChecked(false);

  const std::string expected = "'/a.txt'\n'/sub/b.bin'\n";
  EXPECT_EQ(Xorriso(async.toStdString()), expected);
  EXPECT_EQ(Xorriso(quick.toStdString()), expected);

  // An image file that cannot be created: both forms end through the handler with the error.
  for (bool quickForm : {false, true}) {
    f.QuickSave = quickForm;
    f.Memo1->clear();
    Click(f.bSaveISO, Enter(QString::fromStdString(tree_.At("missing/folder/x.iso"))));
    log = WaitForEnd();
    const int at = log.indexOf(kDoneWithError);
    ASSERT_GE(at, 0) << quickForm << Log().toStdString();
    EXPECT_TRUE(log.value(at + 1).size() > 4 && log.value(at + 1).startsWith(">>> "))
        << log.value(at + 1).toStdString();
    ExpectIdle();
  }

  // Burn .ISO: the open dialog, then the image sector for sector on the blank
  // DVD-R, read back after the write as "Verify after writing" asks.
  f.VerifyAfterWriting = true;
  f.Memo1->clear();
  Click(f.bBurnISO, ChooseFile(quick));
  EXPECT_TRUE(f.bAbort->isVisible());
  log = WaitForEnd();
  EXPECT_EQ(log.first(), ">>> STARTING BURN .ISO IMAGE ON " + QString::fromStdString(f.vrlb.DeviceID()));
  EXPECT_TRUE(log.contains(kDone)) << Log().toStdString();
  EXPECT_TRUE(log.contains(">>> VERIFIED: EVERY SECTOR READS BACK AS THE FILE")) << Log().toStdString();
  ExpectIdle();
  const std::string image = ReadFile(quick.toStdString());
  std::string disc(image.size(), '\0');
  for (size_t at = 0; at < image.size(); at += 16 * 2048) {
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(16, (image.size() - at) / 2048));
    ASSERT_TRUE(
        f.vrlb.Read10(static_cast<uint32_t>(at / 2048), n, reinterpret_cast<uint8_t*>(disc.data() + at), n * 2048u));
  }
  EXPECT_TRUE(disc == image) << "the disc holds the image";
}

TEST_F(Commands, AnEmptyListStopsBurnAndBuildUnlessASessionIsImported) {
  UseWriter("cdr");
  Start();
  TForm1& f = *form_;
  f.Memo1->clear();
  EXPECT_EQ(Click(f.bBurn), "Atleast one file/directory should be selected");
  EXPECT_EQ(LogLines().last(), ">>> ADD FILES/DIRS TO CD DONE.");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no confirmation";
  f.Memo1->clear();
  {
    Answerer info(f.windowTitle(), QMessageBox::Ok);
    Click(f.bSaveISO, Enter(QString::fromStdString(tree_.At("none.iso"))));
    EXPECT_EQ(info.texts, QStringList{"Atleast one file/directory should be selected"});
  }
  EXPECT_TRUE(Log().isEmpty()) << Log().toStdString();
  EXPECT_TRUE(f.Timer1->isActive()) << "the image command leaves the timer running";
  EXPECT_FALSE(std::filesystem::exists(tree_.At("none.iso")));
  f.Timer1->stop();

  // With a session on the disc to import, both go on with the imported tree.
  AddFolder("first");
  BurnAndWait();
  f.clBox->clear();
  f.SessionNumber = -1;
  Answerer confirm("Want to Burn the CD ?", QMessageBox::No);
  // First the empty-list message, then the confirmation: answered No.
  EXPECT_EQ(Click(f.bBurn), "Atleast one file/directory should be selected");
  ASSERT_EQ(confirm.texts.size(), 1);
  EXPECT_TRUE(confirm.texts[0].startsWith("Start Writing ")) << confirm.texts[0].toStdString();
  EXPECT_FALSE(f.Timer1->isActive()) << "No switches the timer off";
  EXPECT_GT(f.vrlb.GetFilesCount(), 0) << "the planned compilation stays";
  const TDisc disc = f.vrlb.GetDiscInformation();
  EXPECT_EQ(disc.LastSession, 1) << "nothing written";
  f.Memo1->clear();
  Answerer info(f.windowTitle(), QMessageBox::Ok);
  Click(f.bSaveISO, Enter(QString::fromStdString(tree_.At("imported.iso"))));
  EXPECT_EQ(info.texts.size(), 1);
  WaitForEnd();
  EXPECT_TRUE(LogLines().contains(kDone)) << Log().toStdString();
  if (HaveTool("xorriso")) {
    EXPECT_EQ(Xorriso(tree_.At("imported.iso")), "'/a.txt'\n'/sub/b.bin'\n");
    // The image stands alone: the imported files' data were read from the
    // disc into it, not left pointing at the disc's sectors.
    int status = 0;
    const std::string out = tree_.At("imported");
    const std::string said = test::Run(
        "xorriso -abort_on FAILURE -indev '" + tree_.At("imported.iso") + "' -osirrox on -extract / '" + out + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << said;
    EXPECT_EQ(test::ReadFile(out + "/a.txt"), "alpha\n");
    EXPECT_TRUE(test::ReadFile(out + "/sub/b.bin") == Pattern(100000, 'b'));
  }
}

TEST_F(Commands, ArchiveBitsStayAfterAFailedWriteAndGoAfterASuccessfulOne) {
  UseWriter("cdr", 0, "ArchiveFiles=1\n");
  Start();
  TForm1& f = *form_;
  ASSERT_TRUE(f.ArchiveOnly);
  const std::string a = tree_.At("first/a.txt"), b = tree_.At("first/sub/b.bin");
  for (const auto& p : {a, b}) ASSERT_TRUE(FileSetAttr(p, FileGetAttr(p) | faArchive));
  AddFolder("first");
  // The drive refuses every write: the burn ends with an error.
  InsertDisc("cdr", {"write_error lba=0"});
  QStringList log = BurnAndWait();
  EXPECT_TRUE(log.contains(kDoneWithError)) << Log().toStdString();
  EXPECT_TRUE(log.value(log.indexOf(kDoneWithError) + 1).startsWith(">>> ")) << "the error text follows";
  for (const auto& p : {a, b}) EXPECT_TRUE(FileGetAttr(p) & faArchive) << p;
  ExpectIdle();

  InsertDisc("cdr");
  log = BurnAndWait();
  EXPECT_TRUE(log.contains(kDone)) << Log().toStdString();
  for (const auto& p : {a, b}) EXPECT_FALSE(FileGetAttr(p) & faArchive) << p;
}

TEST_F(Commands, AbortDuringAThrottledBurnReturnsTheWindowToIdle) {
  ASSERT_NO_FATAL_FAILURE(StartThrottledBurn());
  TForm1& f = *form_;
  EXPECT_FALSE(LogLines().contains(kDone));
  // A DVD-R is written once: Abort asks, with No as the default, and No goes on writing.
  QString caption, question;
  QMessageBox::StandardButton preset = QMessageBox::NoButton;
  question =
      AnswerModal([&] { QTest::mouseClick(f.bAbort, Qt::LeftButton); }, Press(QMessageBox::No, &caption, &preset));
  EXPECT_EQ(caption, "Abort write operation");
  EXPECT_TRUE(question.contains("written only once")) << question.toStdString();
  EXPECT_EQ(preset, QMessageBox::No);
  EXPECT_TRUE(f.bAbort->isVisible());
  const int64_t before = f.vrlb.BytesWritten();
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.vrlb.BytesWritten() > before; }, 10000)) << "the write goes on";
  EXPECT_FALSE(LogLines().contains(kDoneWithError));
  AnswerModal([&] { QTest::mouseClick(f.bAbort, Qt::LeftButton); }, Press(QMessageBox::Yes));
  EXPECT_TRUE(f.bAbort->isHidden());
  const QStringList log = WaitForEnd();
  const int at = log.indexOf(kDoneWithError);
  ASSERT_GE(at, 0) << Log().toStdString();
  EXPECT_EQ(log.value(at + 1), ">>> " + QString::fromStdString(LoadResString(ERR_ABORTED)));
  ExpectIdle();
}

TEST_F(Commands, AbortOfARewritableDiscAsksNothingAndTheFocusReturnsToTheList) {
  ASSERT_NO_FATAL_FAILURE(StartThrottledBurn("cdrw"));
  TForm1& f = *form_;
  AnswerModal([&] { QTest::mouseClick(f.bAbort, Qt::LeftButton); }, {}, false);
  EXPECT_TRUE(f.bAbort->isHidden()) << "aborted without a question";
  const QStringList log = WaitForEnd();
  EXPECT_TRUE(log.contains(kDoneWithError)) << Log().toStdString();
  EXPECT_EQ(f.focusWidget(), f.clBox);

  // A burn started from the keyboard: the bars it disables move the focus
  // away; at the end it is on the list again, not on "Save path".
  InsertDisc("cdrw");
  f.Memo1->clear();
  f.bBurn->setFocus();
  AnswerModal([&] { QTest::keyClick(f.bBurn, Qt::Key_Space); }, Press(QMessageBox::Yes));
  EXPECT_TRUE(WaitForEnd().contains(kDone)) << Log().toStdString();
  EXPECT_EQ(f.focusWidget(), f.clBox);
}

TEST_F(Commands, ExtractionAsksBeforeReplacingAFile) {
  for (int i = 1; i <= 4; ++i) tree_.File("many/x" + std::to_string(i) + ".txt", "new" + std::to_string(i));
  UseWriter("cdr");
  Start();
  AddFolder("many");
  ASSERT_TRUE(BurnAndWait().contains(kDone)) << Log().toStdString();
  const std::string one = tree_.File("out/x1.txt", "old");
  const auto resetAll = [&] {
    for (int i = 1; i <= 4; ++i) tree_.File("all/x" + std::to_string(i) + ".txt", "old");
  };
  const auto all = [&](int i) { return ReadFile(tree_.At("all/x" + std::to_string(i) + ".txt")); };
  resetAll();

  InFirstSessionsFiles("x1.txt", [&](TfrmTree* viewer, int row) {
    const QRect cell = viewer->fl->visualItemRect(viewer->fl->item(row, 0));
    // One file: Replace or Cancel, Cancel by default; Cancel keeps it.
    for (const char* answer : {"Cancel", "Replace"}) {
      SCOPED_TRACE(answer);
      ReplaceReplies replies({answer});
      viewer->fl->setCurrentCell(row, 0);
      AnswerModal([&] { DoubleClick(viewer->fl->viewport(), cell.center()); }, Enter(QString::fromStdString(one)));
      EXPECT_TRUE(QTest::qWaitFor([&] { return replies.offers.size() == 1; }, 5000));
      EXPECT_EQ(replies.offers.value(0), "Cancel,Replace");
      EXPECT_EQ(replies.defaults.value(0), "Cancel");
      EXPECT_TRUE(replies.texts.value(0).contains("x1.txt already exists"));
    }
    EXPECT_EQ(ReadFile(one), "new1") << "replaced at the second answer";

    // All files: Skip, Replace, then Replace all answers the rest.
    {
      ReplaceReplies replies({"Skip", "Replace", "Replace all"});
      AnswerModal([&] { QTest::mouseClick(viewer->Msg, Qt::LeftButton); },
                  ChooseFolder(QString::fromStdString(tree_.At("all"))));
      EXPECT_EQ(replies.offers.size(), 3);
      EXPECT_EQ(replies.offers.value(0), "Cancel,Replace,Replace all,Skip");
      EXPECT_EQ(replies.defaults.value(0), "Skip");
      EXPECT_EQ(all(1), "old");
      for (int i = 2; i <= 4; ++i) EXPECT_EQ(all(i), "new" + std::to_string(i)) << i;
    }
    // Cancel stops at the first file; with no file in the way nothing is asked.
    resetAll();
    {
      ReplaceReplies replies({"Cancel"});
      QTest::mouseClick(viewer->Msg, Qt::LeftButton);
      EXPECT_EQ(replies.offers.size(), 1);
      for (int i = 1; i <= 4; ++i) EXPECT_EQ(all(i), "old") << i;
    }
    std::filesystem::remove_all(tree_.At("all"));
    std::filesystem::create_directories(tree_.At("all"));
    {
      ReplaceReplies replies({});
      QTest::mouseClick(viewer->Msg, Qt::LeftButton);
      EXPECT_TRUE(replies.offers.isEmpty());
      for (int i = 1; i <= 4; ++i) EXPECT_EQ(all(i), "new" + std::to_string(i)) << i;
    }
    viewer->reject();
  });
}

TEST_F(Commands, EraseChecksItsDiscAsksWithNoAsDefaultAndReportsTheEnd) {
  UseWriter("cdr");
  Start();
  TForm1& f = *form_;
  // A CD-R cannot be erased either way.
  EXPECT_EQ(Click(f.bQErase), "Disc is not Erasable");
  EXPECT_EQ(Click(f.bCErase), "Disc is not Erasable");

  InsertDisc("cdrw");
  AddFolder("first");
  ASSERT_TRUE(BurnAndWait().contains(kDone));
  ASSERT_EQ(f.vrlb.GetDiscInformation().LastSession, 1);

  const struct {
    QPushButton* button;
    const char* caption;
  } erases[] = {{f.bQErase, "Want to Quick Erase the Disc ?"},
                {f.bCErase, "Want to Complete Erase the Disc ? (may take 10-70 mins)"}};
  for (const auto& e : erases) {
    QString caption;
    QMessageBox::StandardButton preset = QMessageBox::NoButton;
    EXPECT_EQ(Click(e.button, Press(QMessageBox::No, &caption, &preset)), "All Data on the CD will be lost");
    EXPECT_EQ(caption, e.caption);
    EXPECT_EQ(preset, QMessageBox::No);
    EXPECT_FALSE(f.vrlb.Erasing() || f.Timer1->isActive()) << "No stops";
  }
  f.Memo1->clear();
  Click(f.bQErase, Press(QMessageBox::Yes));
  EXPECT_TRUE(f.Timer1->isActive());
  EXPECT_TRUE(f.pTop->isEnabled()) << "an erase disables nothing";
  const QStringList log = WaitForEnd();
  EXPECT_TRUE(log.contains(">>> ERASE PROCESS DONE")) << Log().toStdString();
  EXPECT_EQ(f.pcd->Position(), 0);
  EXPECT_EQ(f.vrlb.GetDiscInformation().DiscStatus, 0) << "blank again";
}

TEST_F(Commands, TheEraseShowsTheDrivesProgressAndTheTimeLeft) {
  // A complete blank of 3 s here, where the time estimate for a CD needs
  // 4.5 s: a bar clearly ahead of that estimate shows the drive's figure.
  auto d = Drive(0, 'E', "cdrw");
  d.closeMs = 50;
  d.leadoutMs = 200;
  d.blankMs = 3000000;
  UseDrives({d});
  Start();
  TForm1& f = *form_;
  AddFolder("first");
  ASSERT_TRUE(BurnAndWait().contains(kDone)) << Log().toStdString();
  ASSERT_TRUE(f.lSize->text().endsWith(" MB"));
  f.Memo1->clear();
  Click(f.bCErase, Press(QMessageBox::Yes));
  const uint64_t start = GetTickCount64();
  QStringList sizes, left;
  int ahead = 0;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (!f.vrlb.Erasing()) return true;
        sizes << f.lSize->text();
        left << f.lTimeLeft->text();
        const double byTime = static_cast<double>(GetTickCount64() - start) / 4500.0 * 100.0;
        if (f.pcd->Max() == 100 && f.pcd->Position() >= byTime + 15) ++ahead;
        return false;
      },
      30000));
  EXPECT_GT(ahead, 0) << "the bar follows the drive: " << sizes.join(",").toStdString();
  EXPECT_TRUE(sizes.filter(" MB").isEmpty()) << "not the last write's sizes: " << sizes.join(",").toStdString();
  EXPECT_FALSE(sizes.filter(QRegularExpression("^\\d+ %$")).isEmpty()) << sizes.join(",").toStdString();
  EXPECT_FALSE(left.filter(QRegularExpression("^\\d+:\\d\\d left$")).isEmpty()) << left.join(",").toStdString();
  EXPECT_TRUE(WaitForEnd().contains(">>> ERASE PROCESS DONE")) << Log().toStdString();
  EXPECT_TRUE(f.lTimeLeft->text().isEmpty());
}

TEST_F(Commands, AFailedExtractionIsShownAsWellAsLogged) {
  UseWriter("cdr");
  Start();
  AddFolder("first");
  ASSERT_TRUE(BurnAndWait().contains(kDone)) << Log().toStdString();
  const std::string blocker = tree_.File("blocker", "a file, no folder");
  Answerer warnings("Extract File", QMessageBox::Ok);
  InFirstSessionsFiles("a.txt", [&](TfrmTree* viewer, int row) {
    viewer->fl->setCurrentCell(row, 0);
    const QRect cell = viewer->fl->visualItemRect(viewer->fl->item(row, 0));
    AnswerModal([&] { DoubleClick(viewer->fl->viewport(), cell.center()); },
                Enter(QString::fromStdString(blocker + "/a.txt")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !warnings.texts.isEmpty(); }, 5000));
    viewer->reject();
  });
  ASSERT_EQ(warnings.texts.size(), 1);
  const QString logged = LogLines().filter(QRegularExpression("^>>> ERROR EXTRACTING FILE a\\.txt: ")).value(0);
  ASSERT_FALSE(logged.isEmpty()) << Log().toStdString();
  EXPECT_EQ(warnings.texts.value(0), "Could not extract a.txt\n" + logged.mid(4));
}

TEST_F(Commands, ADvdRamIsQuickErasedWithoutTheErasableCheck) {
  UseWriter("dvdram");
  Start();
  TForm1& f = *form_;
  f.Memo1->clear();
  QString caption;
  EXPECT_EQ(Click(f.bQErase, Press(QMessageBox::Yes, &caption)), "All Data on the CD will be lost");
  EXPECT_EQ(caption, "Want to Quick Erase the Disc ?");
  EXPECT_TRUE(WaitForEnd().contains(">>> ERASE PROCESS DONE")) << Log().toStdString();
}

TEST_F(Commands, TheLayoutDialogShowsTheCompilationAndDeletesFromIt) {
  // A hidden folder and one without write permission are listed like any other.
  tree_.File("odd/.hidden/h.txt", "h");
  tree_.File("odd/ro/r.txt", "r");
  std::filesystem::permissions(tree_.At("odd/ro"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  UseWriter("cdr", 0, "ShowFiles=1\n");
  Start();
  TForm1& f = *form_;
  ASSERT_TRUE(f.frmSettings->cShowFiles->isChecked());
  AddFolder("first");
  AddFolder("odd");
  QStringList rootRows, messages, nodes;
  QStringList headers;
  Answerer confirm("Want to Burn the CD ?", QMessageBox::No);
  Click(f.bBurn, [&](QWidget* w) {
    auto* dlg = qobject_cast<TfrmDiscLayout*>(w);
    ASSERT_NE(dlg, nullptr);
    Settle(dlg);
    EXPECT_EQ(dlg->windowTitle(), "Remove files or directories");
    for (int c = 0; c < dlg->fl->columnCount(); ++c) headers << dlg->fl->horizontalHeaderItem(c)->text();
    ASSERT_EQ(dlg->tvDir->topLevelItemCount(), 1);
    QTreeWidgetItem* root = dlg->tvDir->topLevelItem(0);
    EXPECT_EQ(root->text(0), "CDROOT");
    for (int r = 0; r < dlg->fl->rowCount(); ++r)
      rootRows << dlg->fl->item(r, 0)->text() + "|" + dlg->fl->item(r, 1)->text();
    const auto rowOf = [&](const QString& name) {
      for (int r = 0; r < dlg->fl->rowCount(); ++r)
        if (dlg->fl->item(r, 0) && dlg->fl->item(r, 0)->text() == name) return r;
      return -1;
    };
    const auto del = [&](QWidget* control) {
      Settle(dlg);
      control->setFocus();
      QTest::keyClick(control, Qt::Key_Delete);
    };
    // A directory row in the grid: the message only.
    dlg->fl->setCurrentCell(rowOf("sub"), 0);
    messages << AnswerModal([&] { del(dlg->fl); });
    EXPECT_GE(rowOf("sub"), 0);
    // A file row: gone from the grid.
    dlg->fl->setCurrentCell(rowOf("a.txt"), 0);
    del(dlg->fl);
    EXPECT_EQ(rowOf("a.txt"), -1);
    // The root in the tree: nothing happens.
    dlg->tvDir->setCurrentItem(root);
    del(dlg->tvDir);
    root = dlg->tvDir->topLevelItem(0);  // the tree was built again
    for (int i = 0; i < root->childCount(); ++i) nodes << root->child(i)->text(0);
    ASSERT_EQ(dlg->tvDir->topLevelItem(0)->childCount(), 3);
    EXPECT_GE(rowOf("sub"), 0);
    // sub's grid with the date; its last file deleted leaves one empty row.
    QTreeWidgetItem* sub = dlg->tvDir->findItems("sub", Qt::MatchRecursive).value(0);
    ASSERT_NE(sub, nullptr);
    dlg->tvDir->setCurrentItem(sub);
    ASSERT_EQ(dlg->fl->rowCount(), 1);
    const QString date = dlg->fl->item(0, 2)->text();
    EXPECT_TRUE(QRegularExpression("^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d$").match(date).hasMatch())
        << date.toStdString();
    dlg->fl->setCurrentCell(0, 0);
    del(dlg->fl);
    EXPECT_EQ(dlg->fl->rowCount(), 1);
    EXPECT_EQ(dlg->fl->item(0, 0), nullptr) << "an empty directory: one cleared row";
    del(dlg->fl);  // nothing attached to that row: ignored
    // The directory node: removed, the tree rebuilt from the root.
    dlg->tvDir->setCurrentItem(sub);
    del(dlg->tvDir);
    EXPECT_EQ(dlg->tvDir->topLevelItem(0)->childCount(), 2);
    EXPECT_EQ(dlg->tvDir->currentItem(), dlg->tvDir->topLevelItem(0));
    QTest::mouseClick(dlg->bClose, Qt::LeftButton);
  });
  EXPECT_EQ(headers, (QStringList{"File Name", "File Size", "    Date & Time "}));
  EXPECT_EQ(messages,
            QStringList{"You can not delete directory, sub is a directory, use tree view to delete directory"});
  EXPECT_TRUE(rootRows.contains("a.txt|        6")) << rootRows.join("\n").toStdString();
  EXPECT_TRUE(rootRows.contains("sub| < DIR > "));
  // What is left is planned: the confirmation comes after the dialog.
  EXPECT_EQ(confirm.texts.size(), 1);
  EXPECT_EQ(f.vrlb.FindFile(f.vrlb.RootDir, "a.txt"), nullptr) << "deleted from the compilation";
  EXPECT_EQ(f.vrlb.FindDir("\\SUB"), nullptr);
  EXPECT_NE(f.vrlb.FindDir("\\RO"), nullptr);
  nodes.sort();
  EXPECT_EQ(nodes, (QStringList{".hidden", "ro", "sub"}));
  std::filesystem::permissions(tree_.At("odd/ro"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

TEST(LayoutDates, ShowFourDigitYearsAndTwentyFourHours) {
  EXPECT_EQ(LayoutDateText(EncodeDateTime(2004, 3, 7, 15, 4, 5)), "03-07-2004 15:04:05");
  EXPECT_EQ(LayoutDateText(EncodeDateTime(1999, 12, 31, 0, 0, 59)), "12-31-1999 00:00:59");
  EXPECT_EQ(SessionRow(1, MSFText(0, 2, 0), 12), "  001      000:02:00    12 MB");
  EXPECT_EQ(SessionRow(12, MSFText(100, 59, 74), -1), "  012      100:59:74  ???? MB");
  EXPECT_EQ(FreeRow("00:00:00", 702), " Free      00:00:00   702 MB");
  // Session starts by logical address, shown as the drive would give them:
  // 150 frames ahead, and saturated where a DVD's later session lies beyond reach.
  EXPECT_EQ(MSFTextOf(0), "000:02:00");
  EXPECT_EQ(MSFTextOf(1151000), "255:48:50");
  EXPECT_EQ(MSFTextOf(1256144), "255:59:74");
}

TEST_F(Commands, DiscInfoOfASingleSessionBlankAndMissingDisc) {
  UseWriter("cdr");
  Start();
  TForm1& f = *form_;
  AddFolder("first");
  BurnAndWait();
  QStringList rows;
  QString freeClick;
  Click(f.bDisc, [&](QWidget* w) {
    auto* dlg = qobject_cast<TfrmSessions*>(w);
    ASSERT_NE(dlg, nullptr);
    Settle(dlg);
    for (int i = 0; i < dlg->lb->count(); ++i) rows << dlg->lb->item(i)->text();
    // Show Files with nothing selected, then a click on the Free row: nothing opens.
    freeClick = AnswerModal([&] { QTest::mouseClick(dlg->SpeedButton1, Qt::LeftButton); });
    const QRect freeRow = dlg->lb->visualItemRect(dlg->lb->item(dlg->lb->count() - 1));
    QTest::mouseClick(dlg->lb->viewport(), Qt::LeftButton, {}, freeRow.center());
    EXPECT_EQ(QApplication::activeModalWidget(), dlg);
    // A double-click closes.
    QTest::mouseDClick(dlg->lb->viewport(), Qt::LeftButton, {}, freeRow.center());
  });
  EXPECT_EQ(freeClick, "Select session from list");
  ASSERT_EQ(rows.size(), 2);
  EXPECT_TRUE(rows[0].startsWith("  001      000:02:00  ")) << rows[0].toStdString();
  EXPECT_TRUE(rows[1].startsWith(" Free      ")) << rows[1].toStdString();
  // The lead-out's address starts the Free row, after the first session's end.
  EXPECT_NE(rows[1].mid(11, 9), "000:00:00");

  // No disc: the single error row, closed with Enter.
  f.vrlb.LoadMedium(true);
  rows.clear();
  Click(f.bDisc, [&](QWidget* w) {
    auto* dlg = qobject_cast<TfrmSessions*>(w);
    ASSERT_NE(dlg, nullptr);
    Settle(dlg);
    for (int i = 0; i < dlg->lb->count(); ++i) rows << dlg->lb->item(i)->text();
    EXPECT_TRUE(dlg->lMedium->text().isEmpty());
    QTest::keyClick(dlg, Qt::Key_Return);
  });
  EXPECT_EQ(rows, QStringList{"     Error getting session information"});
}

const QString kRefusedEdit = ">>> A WRITE IS RUNNING; THE COMPILATION LIST STAYS AS IT IS UNTIL IT ENDS";

// Plans the disc cannot take are refused with their text in a message and in
// the log, before anything is written, and the window stays usable: too
// large a compilation, a closed disc, and a DVD+RW plan that would write the
// new session over the files it imports (the library throws that refusal).
TEST_F(Commands, RefusedPlansAreShownAndTheWindowStaysUsable) {
  tree_.File("big/big.bin", Pattern(2 << 20, 'q'));
  UseWriter("cdr capacity=600");
  Start();
  TForm1& f = *form_;
  const std::string sectors = scratch_.File("state.0_0_0.sectors");
  const auto refused = [&](const QRegularExpression& expected) {
    f.Memo1->clear();
    const QString text = Click(f.bBurn);
    EXPECT_TRUE(expected.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(Logged(">>> " + text)) << Log().toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no confirmation after a refusal";
    ExpectIdle();
    EXPECT_FALSE(f.WriteRunning());
  };

  AddFolder("big");
  refused(QRegularExpression("^The compilation needs \\d+ sectors, the disc has \\d+ free$"));
  EXPECT_FALSE(std::filesystem::exists(sectors) && std::filesystem::file_size(sectors) > 0) << "nothing written";
  // An image file too large for the disc, likewise.
  {
    const std::string image = tree_.File("big.iso", Pattern(2 << 20, 'i'));
    Answerer box(f.windowTitle(), QMessageBox::Ok);
    f.Memo1->clear();
    Click(f.bBurnISO, ChooseFile(QString::fromStdString(image)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !box.texts.isEmpty(); }, 10000));
    // 1024 sectors and a CD track's two run-out blocks, on the blank disc of 600 blocks.
    EXPECT_EQ(box.texts[0], "The image needs 1026 sectors, the disc has 600 free");
    EXPECT_FALSE(std::filesystem::exists(sectors) && std::filesystem::file_size(sectors) > 0) << "nothing written";
    ExpectIdle();
  }

  // The same window burns what fits, closing the disc; then the disc takes nothing more.
  f.clBox->clear();
  AddFolder("first");
  f.vrlb.SetFinalizeDisc(true);
  ASSERT_TRUE(BurnAndWait().contains(kDone)) << Log().toStdString();
  f.vrlb.SetFinalizeDisc(false);
  f.clBox->clear();
  AddFolder("second");
  // The plan itself refuses it, before the import could name another cause.
  refused(QRegularExpression("^THE DISC IS CLOSED: NO SESSION CAN BE ADDED$"));

  // A DVD+RW whose session is imported grows in place: the next session
  // follows the volume and its tree holds both burns' files.
  InsertDisc("dvd+rw formatted=1");
  f.clBox->clear();
  AddFolder("first");
  ASSERT_TRUE(BurnAndWait().contains(kDone)) << Log().toStdString();
  f.SessionNumber = -1;
  f.clBox->clear();
  AddFolder("second");
  EXPECT_TRUE(BurnAndWait().contains(kDone)) << Log().toStdString();
  EXPECT_TRUE(f.vrlb.DoDebug());
  f.SessionNumber = 0;
  if (HaveTool("xorriso")) {
    const std::string files = Xorriso(sectors);
    EXPECT_NE(files.find("/a.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("/c.txt"), std::string::npos) << files;
  }
}

// "Test Write" ticked with a DVD+R in the drive, which has no simulated
// write: Burn refuses in the plan and Burn .ISO in the library, each with the
// refusal in the log, and the disc stays blank.
TEST_F(Commands, ATestWriteOnADvdPlusRIsRefusedBeforeAnythingIsWritten) {
  UseWriter("dvd+r", 0, "TestWrite=1\n");
  Start();
  TForm1& f = *form_;
  ASSERT_TRUE(f.vrlb.TestWrite());
  const std::string sectors = scratch_.File("state.0_0_0.sectors");
  const QString refusal = "A DVD+R HAS NO TEST WRITE: THE DRIVE WOULD WRITE FOR REAL";
  AddFolder("first");
  f.Memo1->clear();
  EXPECT_EQ(Click(f.bBurn), refusal);
  EXPECT_TRUE(Logged(">>> " + refusal)) << Log().toStdString();
  ExpectIdle();

  const std::string image = tree_.File("small.iso", Pattern(64 * 2048, 'i'));
  f.Memo1->clear();
  Click(f.bBurnISO, ChooseFile(QString::fromStdString(image)));
  const QStringList log = WaitForEnd();
  EXPECT_TRUE(log.contains(kDoneWithError)) << Log().toStdString();
  EXPECT_TRUE(log.contains(">>> " + refusal)) << Log().toStdString();
  ExpectIdle();
  EXPECT_FALSE(std::filesystem::exists(sectors) && std::filesystem::file_size(sectors) > 0) << "nothing written";
  ASSERT_TRUE(f.vrlb.ReadDiscInformation());
  EXPECT_EQ(DiscInfo[2] & 0x03, 0) << "blank";
}

// While a throttled burn reads the compilation, Clear, Del, a double-click and
// drops onto the list are refused with a log line; the burn ends as usual and
// the session reads back as its sources. After it, Clear works again.
TEST_F(Commands, TheListStaysAsItIsWhileABurnReadsIt) {
  if (!HaveTool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  tree_.File("big/sub/s.txt", "small\n");
  ASSERT_NO_FATAL_FAILURE(StartThrottledBurn());
  TForm1& f = *form_;
  ASSERT_TRUE(f.WriteRunning());

  // Each edit is refused with its own log line.
  const auto refused = [&](const char* what, const std::function<void()>& edit) {
    const int before = static_cast<int>(LogLines().count(kRefusedEdit));
    edit();
    EXPECT_EQ(LogLines().count(kRefusedEdit), before + 1) << what << "\n" << Log().toStdString();
    EXPECT_EQ(f.clBox->topLevelItemCount(), 1) << what;
  };
  refused("Clear", [&] { QTest::mouseClick(f.bClear, Qt::LeftButton); });
  refused("Del", [&] {
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    f.clBox->setCurrentItem(f.clBox->topLevelItem(0));
    f.clBox->setFocus();
    QTest::keyClick(f.clBox, Qt::Key_Delete);
  });
  refused("double-click", [&] {
    QTest::mouseDClick(f.clBox->viewport(), Qt::LeftButton, {},
                       f.clBox->visualItemRect(f.clBox->topLevelItem(0)).center());
  });
  refused("drop from the folder tree", [&] {
    f.SetCurrentFolder(QString::fromStdString(tree_.At("first")));
    f.clBoxDragDrop(f.lbDir);
  });
  refused("drop from the file manager", [&] { f.ExplorerDragDropDropped(f.ExplorerDragDrop, 0); });
  EXPECT_FALSE(LogLines().contains(kDone)) << "the burn was still running";
  ASSERT_EQ(f.clBox->topLevelItemCount(), 1);
  EXPECT_EQ(f.clBox->topLevelItem(0)->text(1), QString::fromStdString(tree_.At("big/")));

  const QStringList log = WaitForEnd();
  EXPECT_TRUE(log.contains(kDone)) << Log().toStdString();
  ExpectIdle();
  EXPECT_FALSE(f.WriteRunning());
  const std::string out = tree_.At("readback");
  const std::string cmd = "xorriso -abort_on FAILURE -indev '" + scratch_.File("state.0_0_0.sectors") +
                          "' -osirrox on -extract / '" + out + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(ReadFile(out + "/big.bin") == Pattern(8 << 20, 'z')) << "the big file reads back byte for byte";
  EXPECT_EQ(ReadFile(out + "/sub/s.txt"), "small\n");

  QTest::mouseClick(f.bClear, Qt::LeftButton);
  EXPECT_EQ(f.clBox->topLevelItemCount(), 0) << "Clear works once the write has ended";
}

// With "Verify after writing" and no checksums recorded the burn is read
// back and compared with its sources: a clean read-back is logged; a drive
// that returns a byte of a file wrongly gives a message naming the file and the byte.
TEST_F(Commands, VerifyAfterWritingReadsTheBurnBackAndShowsDifferences) {
  UseWriter("cdr", 0, "VerifyAfterWriting=1\nEjectDisc=1\nRecordChecksums=0\n");
  Start();
  TForm1& f = *form_;
  ASSERT_TRUE(f.VerifyAfterWriting);
  AddFolder("first");
  QStringList log = BurnAndWait();
  const int done = log.indexOf(kDone), verifying = log.indexOf(">>> VERIFYING 2 FILES"),
            verified = log.indexOf(">>> VERIFIED: EVERY FILE READS BACK AS ITS SOURCE");
  EXPECT_TRUE(done >= 0 && done < verifying && verifying < verified) << Log().toStdString();
  EXPECT_EQ(log.last(), " ");
  ExpectIdle();
  EXPECT_FALSE(f.vrlb.TestUnitReady(5000)) << "ejected after the read-back";
  EXPECT_EQ(f.vrlb.GetFilesCount(), 0) << "the read-back leaves the compilation empty";

  // The same burn on a fresh disc lays b.bin out the same way; the drive reads one of its bytes back wrong.
  const std::string disc = ReadFile(scratch_.File("state.0_0_0.sectors"));
  const size_t at = disc.find(Pattern(100000, 'b'));
  ASSERT_NE(at, std::string::npos);
  InsertDisc("cdr", {"corrupt lba=" + std::to_string(at / 2048 + 10) + " offset=100 length=1"});
  f.frmSettings->cEject->setChecked(false);
  Answerer box(f.windowTitle(), QMessageBox::Ok);
  log = BurnAndWait();
  ASSERT_EQ(box.texts.size(), 1) << Log().toStdString();
  EXPECT_EQ(box.texts[0], "Verify after writing: 1 of 2 files differ\n/sub/b.bin: differs from its source at byte " +
                              QString::number(10 * 2048 + 100));
  EXPECT_TRUE(log.contains(">>> VERIFY FAILED: 1 of 2 files differ")) << Log().toStdString();
  EXPECT_EQ(log.last(), " ");
  ExpectIdle();
}

// Recording checksums (the default), "Verify after writing" checks the new
// session against them, no source read: progress in the status line, the
// result in the log and a message, a sector read back wrong named by its
// file. The disc dialog's "Verify" does the same for the session chosen.
TEST_F(Commands, VerifyAfterWritingChecksTheRecordedChecksumsAndTheDiscDialogVerifiesASession) {
  UseWriter("cdr", 0, "VerifyAfterWriting=1\n");
  Start();
  TForm1& f = *form_;
  ASSERT_TRUE(f.vrlb.RecordChecksums());
  AddFolder("first");
  QStringList log;
  {
    Answerer box(f.windowTitle(), QMessageBox::Ok);
    log = BurnAndWait();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !box.texts.isEmpty(); }, 10000)) << Log().toStdString();
    EXPECT_EQ(box.texts[0], "Verify after writing: 2 files in 1 session verified against recorded checksums: all good");
  }
  const int done = log.indexOf(kDone),
            verifying = log.indexOf(">>> VERIFYING THE NEW SESSION FROM ITS RECORDED CHECKSUMS");
  EXPECT_TRUE(done >= 0 && done < verifying) << Log().toStdString();
  EXPECT_TRUE(log.contains(">>> VERIFY: 2 files in 1 session verified against recorded checksums: all good"))
      << Log().toStdString();
  EXPECT_TRUE(f.lSize->text().startsWith("Verifying ")) << f.lSize->text().toStdString();
  ExpectIdle();

  // The drive reads a sector of b.bin back wrong: the dialog's Verify on the session names it.
  const std::string disc = ReadFile(scratch_.File("state.0_0_0.sectors"));
  const size_t at = disc.find(Pattern(100000, 'b'));
  ASSERT_NE(at, std::string::npos);
  InsertDisc("cdr", {"corrupt lba=" + std::to_string(at / 2048 + 10) + " offset=100 length=1"});
  // The disc inserted anew is blank: burn the same session on it, then verify it from the dialog.
  f.frmSettings->cEject->setChecked(false);
  f.VerifyAfterWriting = false;
  BurnAndWait();
  QString text;
  Click(f.bDisc, [&](QWidget* w) {
    auto* dlg = qobject_cast<TfrmSessions*>(w);
    ASSERT_NE(dlg, nullptr);
    Settle(dlg);
    EXPECT_EQ(dlg->lb->actions().value(0), dlg->aVerify);
    dlg->lb->setCurrentRow(0);
    // The verification lets events through while it reads: only its message is answered.
    Answerer result(dlg->windowTitle(), QMessageBox::Ok);
    dlg->aVerify->trigger();
    text = result.texts.value(0);
    dlg->accept();
  });
  // The first sector that differs, exactly.
  EXPECT_TRUE(text.startsWith(QString::fromStdString(
      "2 files in 1 session verified against recorded checksums: 1 problem\n/sub/b.bin: sector " +
      std::to_string(at / 2048 + 10) + " differs from its recorded checksum")))
      << text.toStdString();
  EXPECT_TRUE(Log().contains(">>> VERIFY: SESSION 1: 2 FILES AGAINST RECORDED CHECKSUMS")) << Log().toStdString();
}

}  // namespace
}  // namespace vrlb::test

namespace vrlb::test {
namespace {

// Started with no settings file, the program leaves a disc other drives can
// read: its session closed and the disc open for more; a DVD-R takes a
// second session, as on the command line.
class DefaultBurns : public Commands {
 protected:
  void BurnWithoutSettings(const std::string& medium, int burns) {
    UseWriter(medium);
    std::filesystem::remove(SettingsFilePath());
    Start();
    for (int b = 1; b <= burns; ++b) {
      form_->clBox->clear();
      AddFolder(b == 1 ? "first" : "second");
      ASSERT_TRUE(BurnAndWait().contains(kDone)) << Log().toStdString();
    }
    // READ TOC counts complete sessions only: an open one would not show.
    EXPECT_EQ(form_->vrlb.SessionsOnDisc(), static_cast<uint32_t>(burns));
    ASSERT_TRUE(form_->vrlb.ReadDiscInformation());
    EXPECT_EQ(DiscInfo[2] & 0x03, 1) << "appendable";
  }
};

TEST_F(DefaultBurns, ACdRHasOneClosedSession) { BurnWithoutSettings("cdr", 1); }
TEST_F(DefaultBurns, ADvdRTakesASecondSession) { BurnWithoutSettings("dvdr", 2); }

}  // namespace
}  // namespace vrlb::test
