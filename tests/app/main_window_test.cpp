// The main window on a real X server with the emulated drives as transport:
// its start, the drive and speed choosers, the drive commands, the log, the
// progress display and the capabilities dialog.
#include <QClipboard>
#include <QSignalSpy>

#include <QDesktopServices>
#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSplitter>
#include <QStyleOptionComboBox>

#include "app/caps_dialog.h"
#include "app/path_input.h"
#include "app/program_fixture.h"
#include "device/medium_rules.h"
#include "image/tree_tempdir.h"

namespace vrlb::test {
namespace {

// Checks the main window against emulated drives, from its first display to the drive commands,
// the log, the progress bars and the capabilities dialog. A test describes its drives with
// UseDrives before Start() builds the window, then acts through mouse and key events or calls a
// handler directly, and reads the result from the widgets, the log and the burner object. The
// selected drive decides what the speed list offers and whether Burn is enabled. The speed list is
// rebuilt only on demand, so after a change of drive it has to be opened, or cbSpeedDropDown
// called, before its entries mean anything.
class MainWindow : public ProgramTest {
 protected:
  // Returns the entries as they stand and does not rebuild them.
  QStringList SpeedItems() const {
    QStringList items;
    for (int i = 0; i < form_->cbSpeed->count(); ++i) items << form_->cbSpeed->itemText(i);
    return items;
  }
};

TEST_F(MainWindow, StartListsTheEmulatedDrivesAndBuildsTheWindow) {
  auto plain = Drive(1, 0, "dvdrw");
  plain.product = "PLAIN DVD";
  UseDrives({Drive(0, 'E'), plain});
  Start();
  TForm1& f = *form_;
  EXPECT_EQ(f.windowTitle(), "Vorla CD/DVD Burner 1.1.4");
  EXPECT_EQ(f.size(), QSize(685, 466));
  EXPECT_EQ(LogLines().first(), ">>> Vorla CD/DVD Burner 1.1.4");
  EXPECT_EQ(f.focusWidget(), f.lbDir) << "the designed initial focus";
  ASSERT_EQ(f.cbDrives->count(), 2);
  EXPECT_EQ(f.cbDrives->itemText(0), "0:0:0,E: VRLB    VIRTUAL WRITER  1.00");
  EXPECT_EQ(f.cbDrives->itemText(1), "0:1:0,?: VRLB    PLAIN DVD       1.00");
  EXPECT_EQ(f.cbDrives->currentIndex(), 0);
  EXPECT_EQ(f.cbDrives->toolTip(), f.cbDrives->itemText(0));
  EXPECT_EQ(f.lDrive->text(), "Drive E:");
  EXPECT_EQ(f.vrlb.Target(), 0);
  EXPECT_TRUE(f.bBurn->isEnabled());
  // Built before a drive was selected: "Max" alone.
  EXPECT_EQ(f.cbSpeed->count(), 1);
  EXPECT_EQ(f.cbSpeed->itemText(0), "Max");
  EXPECT_TRUE(f.pTop->isEnabled());

  // Choosing the drive without a letter from the list, as a user does.
  f.cbDrives->setFocus();
  QTest::keyClick(f.cbDrives, Qt::Key_Down);
  EXPECT_EQ(f.cbDrives->currentIndex(), 1);
  EXPECT_EQ(f.vrlb.Target(), 1);
  EXPECT_EQ(f.lDrive->text(), "  Drive :");

  const struct {
    QWidget* w;
    const char* caption;
    const char* hint;
  } controls[] = {
      {f.bCaps, "...", "Drive capabilities"},
      {f.bDisc, "Disc Info", "Disc & Session information (Extract file from any session)"},
      {f.bAdvance, "Advance", "Start Burning"},
      {f.bBurn, "Burn", "Start Burning"},
      {f.bQErase, "Q.Erase", "Quick Erase"},
      {f.bCErase, "C.Erase", "Full Erase (Normally not required)"},
      {f.bLoad, "Load", "Load Medium"},
      {f.bEject, "Eject", "Eject Medium"},
      {f.bReady, "Ready", "Is Unit Ready ?"},
      {f.bSaveISO, "Build .ISO", "Build and Save .ISO Image"},
      {f.bBurnISO, "Burn .ISO", "Start Burning"},
      {f.cPathInfo, "Save path", "Preserve directory structure"},
      {f.bClear, "Clear", ""},
      {f.bNetwork, "Network", ""},
      {f.bAbort, "Abort", "Abort write operation"},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.caption);
    // The caption as it reads; an "&" marks its mnemonic.
    EXPECT_EQ(static_cast<QAbstractButton*>(c.w)->text().remove('&'), c.caption);
    EXPECT_EQ(c.w->toolTip(), c.hint);
  }
  EXPECT_TRUE(f.bBurn->font().bold());
  // The design width at least, and the whole drive name in the box.
  EXPECT_GE(f.cbDrives->width(), 277);
  QStyleOptionComboBox option;
  option.initFrom(f.cbDrives);
  const QRect field =
      f.cbDrives->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, f.cbDrives);
  for (int i = 0; i < f.cbDrives->count(); ++i)
    EXPECT_LE(f.cbDrives->fontMetrics().horizontalAdvance(f.cbDrives->itemText(i)), field.width()) << i;
  EXPECT_EQ(f.Label6->text(), " CD Progress : ");
  EXPECT_EQ(f.lSize->text(), "Size");
  EXPECT_EQ(f.Label5->text(), "Buffer : ");
  EXPECT_EQ(f.Memo1->toolTip(), "Log");
  EXPECT_EQ(f.pBuf->toolTip(), "Software buffer status");
  EXPECT_EQ(f.pHBuf->toolTip(), "Device buffer status");
  EXPECT_EQ(f.pHBuf->Max(), 0);
  EXPECT_FALSE(f.bAbort->isVisible());
  EXPECT_FALSE(f.Timer1->isActive());
  EXPECT_EQ(f.Timer1->interval(), 500);
  EXPECT_EQ(f.cPathInfo->checkState(), Qt::Unchecked) << "no settings file: unchecked";
  EXPECT_EQ(f.clBox->headerItem()->text(0), "R");
  EXPECT_EQ(f.clBox->headerItem()->text(1), "Name");
  EXPECT_EQ(f.clBox->headerItem()->text(2), "Size ");
  EXPECT_EQ(f.clBox->columnWidth(2), 90);
  EXPECT_EQ(f.ExplorerDragDrop->Control(), f.clBox);
}

TEST_F(MainWindow, AFailingTransportShowsTheMessageAndDisablesTheDriveBars) {
  // The transport library is named by an environment variable, which has to be set before the
  // window is created.
  setenv(kASPILibraryEnv, HALF_ASPI_LIBRARY, 1);
  form_ = std::make_unique<TForm1>();
  // The window is built by hand instead of with Start(), because showing it opens a modal message
  // that AnswerModal must be ready to answer.
  const QString text = AnswerModal([&] { form_->show(); });
  EXPECT_TRUE(text.startsWith("Error initializing ASPI Layer, Please visit support page, ")) << text.toStdString();
  EXPECT_TRUE(text.endsWith(" for more information"));
  EXPECT_TRUE(text.contains("README.md")) << "the support page is the project's own documentation";
  EXPECT_FALSE(form_->pTop->isEnabled());
  EXPECT_FALSE(form_->pTop2->isEnabled());
  EXPECT_FALSE(form_->bBurn->isEnabled()) << "disabled with its bar";
  // Collecting files and building an image need no drive, so these stay usable.
  EXPECT_TRUE(form_->clBox->isEnabled());
  EXPECT_TRUE(form_->bSaveISO->isEnabled());
  EXPECT_EQ(form_->cbDrives->count(), 0);
  // A normal start without a settings file leaves the box unchecked, so the grayed state tells the
  // two cases apart.
  EXPECT_EQ(form_->cPathInfo->checkState(), Qt::PartiallyChecked) << "the settings file is not read";
  EXPECT_FALSE(std::filesystem::exists(SettingsFilePath()));
}

TEST_F(MainWindow, TheSpeedListKeepsTheSelectedPosition) {
  UseDrives({Drive(0, 'E')});
  Start();
  TForm1& f = *form_;
  // The emulated drive writes DVD-RAM, so it reports its speed as 1x.
  f.cbSpeedDropDown();
  // The two entries are "Max" and "1x".
  ASSERT_EQ(f.cbSpeed->count(), 2);
  f.cbSpeed->setCurrentIndex(1);
  f.cbSpeedDropDown();
  EXPECT_EQ(f.cbSpeed->currentIndex(), 1);
  EXPECT_EQ(f.cbSpeed->currentText(), "1x");
  // The list now has four entries with the last one chosen. The rebuild leaves two, so position 3
  // is out of range and the choice falls back to 0.
  f.cbSpeed->addItems({"x", "y"});
  f.cbSpeed->setCurrentIndex(3);
  f.cbSpeedDropDown();
  EXPECT_EQ(f.cbSpeed->currentIndex(), 0) << "position 3 no longer exists: Max";
  // Opening the list rebuilds it.
  f.cbSpeed->addItem("stale");
  // Goes through the popup itself, not the handler, to show that opening the list triggers the
  // rebuild: three entries become two.
  f.cbSpeed->showPopup();
  EXPECT_EQ(f.cbSpeed->count(), 2);
  f.cbSpeed->hidePopup();
}

TEST_F(MainWindow, ASpeedTableOf4And2And1Gives4x2x1x) {
  // A CD writer whose table is 1x, 2x and 4x: a request for 3x is answered with 2x.
  auto d = Drive(0, 'E');
  // These are 1x, 2x and 4x in kB/s, with 1x CD at 176.4 and the products rounded up: 352.8 gives
  // 353 and 705.6 gives 706.
  d.writeSpeeds = {177, 353, 706};
  d.writes = vdrive::kCapCdR | vdrive::kCapCdRw;
  UseDrives({d});
  Start();
  EXPECT_EQ(SpeedItems(), QStringList{"Max"}) << "built before a drive was selected";
  form_->cbSpeed->showPopup();
  // The answer of 2x to a request for 3x must neither appear as "3x" nor put "2x" in the list
  // twice.
  EXPECT_EQ(SpeedItems(), (QStringList{"Max", "4x", "2x", "1x"}));
  form_->cbSpeed->hidePopup();
  EXPECT_TRUE(form_->bBurn->isEnabled());
}

TEST_F(MainWindow, BurnFollowsWhatTheDriveWrites) {
  // A reader only, and a writer of DVD-RAM alone (which tells 1x as its speed).
  auto reader = Drive(0, 'E');
  reader.writes = 0;
  auto ram = Drive(1, 'F', "dvdram");
  ram.writes = vdrive::kCapDvdRam;
  UseDrives({reader, ram});
  Start();
  EXPECT_FALSE(form_->bBurn->isEnabled()) << "a drive that writes nothing";
  form_->cbDrives->setCurrentIndex(1);
  // The test sets the index from code and then calls the handler itself, so that the burner and
  // the Burn button follow the new drive.
  form_->cbDrivesChange();
  EXPECT_TRUE(form_->bBurn->isEnabled());
  // The capabilities must be those of the newly chosen drive, not left over from the reader.
  EXPECT_TRUE(form_->vrlb.Capabilities().Contains(dcWriteDVDRAM));
  EXPECT_FALSE(form_->vrlb.Capabilities().Contains(dcWriteCDR));
  form_->cbSpeedDropDown();
  EXPECT_EQ(SpeedItems(), (QStringList{"Max", "1x"}));
  form_->cbDrives->setCurrentIndex(0);
  form_->cbDrivesChange();
  EXPECT_FALSE(form_->bBurn->isEnabled()) << "back to the reader";
}

TEST_F(MainWindow, DriveCommandsLogTheirOutcome) {
  auto empty = Drive(1, 'F', "none");
  UseDrives({Drive(0, 'E'), empty});
  Start();
  TForm1& f = *form_;
  QTest::mouseClick(f.bReady, Qt::LeftButton);
  EXPECT_EQ(LogLines().last(), ">>> DRIVE IS READY");
  // The order matters: ejecting makes the same drive answer "not ready", and loading brings the
  // medium back for what follows.
  QTest::mouseClick(f.bEject, Qt::LeftButton);
  EXPECT_EQ(LogLines().last(), ">>> EJECT MEDIUM COMMAND DONE.");
  QTest::mouseClick(f.bReady, Qt::LeftButton);
  EXPECT_EQ(LogLines().last(), ">>> DRIVE IS NOT READY ");
  QTest::mouseClick(f.bLoad, Qt::LeftButton);
  EXPECT_EQ(LogLines().last(), ">>> LOAD MEDIUM COMMAND DONE.");
  // Points the burner at the empty drive directly, using the list's text as the device name; the
  // chooser itself stays on the first drive.
  f.vrlb.SetDeviceID(f.cbDrives->itemText(1).toStdString());
  // The same "not ready" text is already in the log from the ejected drive, so the line count
  // shows that this click added something.
  const int before = LogLines().size();
  QTest::mouseClick(f.bReady, Qt::LeftButton);
  EXPECT_EQ(LogLines().last(), ">>> DRIVE IS NOT READY ");
  EXPECT_GT(LogLines().size(), before);
}

TEST_F(MainWindow, F5CopiesTheWholeLogAndF8ClearsIt) {
  UseDrives({Drive(0, 'E')});
  Start();
  TForm1& f = *form_;
  // A second line makes the selection below smaller than the whole log, so copying just the
  // selection would fail the comparison.
  f.Log(">>> SECOND");
  QTextCursor c = f.Memo1->textCursor();
  c.movePosition(QTextCursor::End);
  c.movePosition(QTextCursor::StartOfLine, QTextCursor::KeepAnchor);
  f.Memo1->setTextCursor(c);  // only the last line selected
  // Focus is on the list, away from the log, so the keys must work for the window as a whole.
  f.clBox->setFocus();
  QTest::keyClick(&f, Qt::Key_F5);
  EXPECT_EQ(QApplication::clipboard()->text(), Log());
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith(">>> Vorla CD/DVD Burner 1.1.4"));
  QTest::keyClick(&f, Qt::Key_F8);
  EXPECT_TRUE(Log().isEmpty());
}

TEST_F(MainWindow, TheTimerShowsProgressAndKeepsAnImpossibleDeviceBuffer) {
  UseDrives({Drive(0, 'E')});
  Start();
  TForm1& f = *form_;
  // The device bar starts with a maximum of 0 and needs a range before it can show a position.
  f.pHBuf->SetMax(1000);
  f.vrlb.SetDeviceBufferSize(1000);
  f.vrlb.SetDeviceFreeBufferSize(400);
  // The handler is called directly, so the test does not depend on the 500 ms interval or on the
  // timer running.
  f.Timer1Timer();
  // The bar shows the filled part: a size of 1000 less 400 free gives 600.
  EXPECT_EQ(f.pHBuf->Position(), 600);
  // 300 sectors of 2048 bytes are 614400 bytes, or 0.586 MB at 1048576 bytes each, shown as 0.59.
  EXPECT_EQ(f.lSize->text(), "0.00/0.59 MB") << "an empty plan is 300 sectors with the post-gap";
  f.vrlb.SetDeviceFreeBufferSize(1200);
  f.Timer1Timer();
  // 1000 less 1200 would be -200, so the reading is ignored and 600 stays.
  EXPECT_EQ(f.pHBuf->Position(), 600) << "more free than its size: the bar keeps its place";
  EXPECT_EQ(f.pBuf->Position(), 0);
}

// A 16x DVD writer holding a DVD: the speed list and the capabilities dialog
// speak DVD multiples (its page gives 126 CD multiples), and the entry chosen
// makes the drive write at the speed its text names.
TEST_F(MainWindow, ADvdInTheDriveShowsDvdMultiples) {
  auto d = Drive(0, 'E', "dvdr");
  d.writes = vdrive::kCapCdR | vdrive::kCapCdRw | vdrive::kCapDvdR;
  // At 1385 kB/s for 1x DVD these are 2x, 4x, 8x and 16x. In CD multiples the top one, 22160 /
  // 176.4, would read about 126x.
  d.mediumWriteSpeeds = {{"dvd", {2770, 5540, 11080, 22160}}};
  d.mediumReadSpeeds = {{"dvd", {22160}}};
  UseDrives({d});
  Start();
  TForm1& f = *form_;
  f.cbSpeedDropDown();
  EXPECT_EQ(SpeedItems(), QStringList({"Max", "16x", "8x", "4x", "2x"}));
  // Position 3 is "4x", after Max, 16x and 8x.
  f.cbSpeed->setCurrentIndex(3);
  // ChosenSpeed has to take the entry as a DVD multiple: 4x DVD is 5540 kB/s, whereas 4x CD would
  // be only about 706.
  f.vrlb.SetWriteSpeed(f.ChosenSpeed());
  EXPECT_EQ(ShownSpeed(f.vrlb.CurrentWriteSpeed(), TSpeedFamily::DVD), 4u) << "the drive writes at 4x DVD";

  TForm2 caps;
  // The family comes from the disc in the drive, so the dialog and the speed list use the same
  // unit. Fill works without the dialog being shown.
  caps.Fill(f.vrlb, SpeedFamilyOf(f.vrlb.DiscType()));
  EXPECT_EQ(caps.Label2->text(), "Max Write Speed   :  16x");
  EXPECT_EQ(caps.Label3->text(), "Max Read Speed    :  16x");
}

// The capabilities dialog as the button opens it, with a disc in the drive:
// a DVD+R or BD shows the fastest write speed the drive lists for the disc
// (GET PERFORMANCE) in the disc's multiples, also a 16x BD whose 71928 kB/s
// the page's 16-bit field cannot hold (it says FFFFh, 15x BD); a DVD-R and a
// CD show the page's maximum, in DVD and CD multiples.
TEST_F(MainWindow, TheCapabilitiesDialogShowsTheDiscsOwnFastestWriteSpeed) {
  struct Case {
    const char* medium;
    const char* write;
    const char* read;
  };
  const Case cases[] = {
      {"bd-r", "Max Write Speed   :  16x", "Max Read Speed    :  12x"},
      {"bd-re formatted=1", "Max Write Speed   :  16x", "Max Read Speed    :  12x"},
      {"dvd+r", "Max Write Speed   :  16x", "Max Read Speed    :  16x"},
      {"dvdr", "Max Write Speed   :  8x", "Max Read Speed    :  16x"},
      {"cdr", "Max Write Speed   :  40x", "Max Read Speed    :  40x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    auto d = Drive(0, 'E', c.medium);
    d.writeSpeeds = {706, 7056};
    d.readSpeeds = {7056};
    d.mediumWriteSpeeds = {{"bd", {8991, 17982, 26973, 53946, 71928}},
                           {"dvd+r", {3324, 5540, 11080, 22160}},
                           {"dvdr", {2770, 5540, 11080}}};
    d.mediumReadSpeeds = {{"bd", {53946}}, {"dvd", {22160}}};
    UseDrives({d});
    Start();
    TForm1& f = *form_;
    QString write, read;
    AnswerModal([&] { QTest::mouseClick(f.bCaps, Qt::LeftButton); },
                [&](QWidget* w) {
                  if (auto* caps = qobject_cast<TForm2*>(w)) {
                    write = caps->Label2->text();
                    read = caps->Label3->text();
                  }
                  QTest::keyClick(w, Qt::Key_Escape);
                });
    EXPECT_EQ(write, c.write);
    EXPECT_EQ(read, c.read);
    form_.reset();
    UnbindDriverLibrary();
  }
}

TEST_F(MainWindow, TheCapabilitiesDialogShowsTheDriveAndClosesWithEsc) {
  UseDrives({Drive(0, 'E')});
  Start();
  TForm1& f = *form_;
  TForm2* seen = nullptr;
  bool visibleClose = true;
  AnswerModal([&] { QTest::mouseClick(f.bCaps, Qt::LeftButton); },
              [&](QWidget* w) {
                seen = qobject_cast<TForm2*>(w);
                if (!seen) return;
                EXPECT_EQ(seen->windowTitle(), "Device Capabilities");
                EXPECT_EQ(seen->Label1->text(), "  " + QString::fromStdString(f.vrlb.DeviceID()));
                EXPECT_TRUE(seen->WriteCDR->isChecked());
                EXPECT_TRUE(seen->ReadDVDRAM->isChecked());
                EXPECT_TRUE(seen->UnderrunProtection->isChecked());
                EXPECT_EQ(seen->Label2->text(), "Max Write Speed   :  40x");
                EXPECT_EQ(seen->Label3->text(), "Max Read Speed    :  48x");
                // Display only, and readable: enabled (not greyed), but a click changes nothing.
                EXPECT_TRUE(seen->WriteCDR->isEnabled());
                QTest::mouseClick(seen->WriteCDR, Qt::LeftButton);
                QTest::mouseClick(seen->ReadCDR, Qt::LeftButton);
                EXPECT_TRUE(seen->WriteCDR->isChecked());
                EXPECT_EQ(seen->ReadCDR->isChecked(), f.vrlb.Capabilities().Contains(dcReadCDR));
                EXPECT_EQ(seen->WriteCDR->focusPolicy(), Qt::NoFocus);
                visibleClose = seen->rect().intersects(seen->Button1->geometry());
                QTest::keyClick(seen, Qt::Key_Escape);
              });
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(visibleClose);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "Esc closed it";

  // With no device selected every box is clear and both speeds read 0x.
  TVRLBurner none;
  TForm2 empty;
  empty.Fill(none);
  EXPECT_EQ(empty.Label1->text(), "  ");
  EXPECT_EQ(empty.Label2->text(), "Max Write Speed   :  0x");
  EXPECT_EQ(empty.Label3->text(), "Max Read Speed    :  0x");
  EXPECT_FALSE(empty.WriteCDR->isChecked() || empty.ReadCDR->isChecked() || empty.UnderrunProtection->isChecked());
}

// The names the browser's folder tree lists below Folder, once loaded.
QStringList FolderNames(TForm1& f, const QString& folder) {
  const QModelIndex at = f.DirModel->index(folder);
  f.DirModel->fetchMore(at);
  QStringList names;
  (void)QTest::qWaitFor([&] { return f.DirModel->rowCount(at) > 0; }, 5000);
  QTest::qWait(100);
  for (int r = 0; r < f.DirModel->rowCount(at); ++r) names << f.DirModel->index(r, 0, at).data().toString();
  names.sort();
  return names;
}

TEST_F(MainWindow, TheWindowsStateIsRememberedAcrossTwoStarts) {
  SourceTree tree;
  tree.File("browse/.secret/s.txt", "s");
  tree.File("browse/open/o.txt", "o");
  tree.File("images/old.iso", "not an image");
  tree.File("in/a.txt", "alpha\n");
  const QString browse = QString::fromStdString(tree.At("browse")), open = browse + "/open",
                images = QString::fromStdString(tree.At("images"));
  UseDrives({Drive(0, 'E'), Drive(1, 'F')});
  Start();
  TForm1& f = *form_;
  // The first start: the browser at home, hidden folders left out until asked for.
  EXPECT_EQ(f.CurrentFolder(), QDir::homePath());
  EXPECT_EQ(f.DriveCB->currentText(), QDir::homePath());
  EXPECT_EQ(FolderNames(f, browse), (QStringList{"open"}));
  ASSERT_TRUE(f.lbDir->actions().contains(f.ShowHidden)) << "in the tree's context menu";
  f.ShowHidden->trigger();
  EXPECT_EQ(FolderNames(f, browse), (QStringList{".secret", "open"}));

  // What the user chooses: a drive, a speed, a size, a splitter, a folder, an image's folder.
  f.cbDrives->setFocus();
  QTest::keyClick(f.cbDrives, Qt::Key_Down);
  ASSERT_EQ(f.cbDrives->currentIndex(), 1);
  f.cbSpeedDropDown();
  ASSERT_GE(f.cbSpeed->count(), 2);
  f.cbSpeed->setCurrentIndex(f.cbSpeed->count() - 1);
  const QString speed = f.cbSpeed->currentText();
  f.resize(820, 560);
  auto* middle = f.findChild<QSplitter*>("MiddleSplitter");
  ASSERT_NE(middle, nullptr);
  middle->setSizes({300, 520});
  const QList<int> sizes = middle->sizes();
  f.SetCurrentFolder(open);
  f.AddRow(RowForFolder(tree.At("in")));
  // "Build .ISO" keeps its input box and gains Browse, which fills the box.
  AnswerModal([&] { QTest::mouseClick(f.bSaveISO, Qt::LeftButton); },
              [&](QWidget* w) {
                auto* box = qobject_cast<TPathInput*>(w);
                ASSERT_NE(box, nullptr);
                EXPECT_EQ(box->labelText(), "Enter ISO File Name to build");
                ASSERT_TRUE(box->Browse->isVisible());
                AnswerModal([&] { QTest::mouseClick(box->Browse, Qt::LeftButton); },
                            [&](QWidget* d) {
                              auto* fd = qobject_cast<QFileDialog*>(d);
                              ASSERT_NE(fd, nullptr);
                              fd->setDirectory(images);
                              fd->findChild<QLineEdit*>("fileNameEdit")->setText("new.iso");
                              static_cast<QDialog*>(fd)->accept();
                            });
                EXPECT_EQ(box->textValue(), images + "/new.iso");
                box->accept();
              });
  ASSERT_TRUE(QTest::qWaitFor([&] { return Logged(">>> WRITE/BURNCD PROCESS DONE") && !f.Timer1->isActive(); }, 30000))
      << Log().toStdString();
  EXPECT_TRUE(QFileInfo::exists(images + "/new.iso"));
  const std::string options = SettingsText();
  f.close();
  const std::string saved = SettingsText();
  EXPECT_NE(saved.find("[Window]"), std::string::npos) << saved;
  EXPECT_EQ(saved.substr(0, options.size()), options) << "the Options keys stay as they were";

  form_.reset();
  Start();
  TForm1& g = *form_;
  EXPECT_EQ(g.size(), QSize(820, 560));
  EXPECT_EQ(g.findChild<QSplitter*>("MiddleSplitter")->sizes(), sizes);
  EXPECT_EQ(g.cbDrives->currentIndex(), 1);
  EXPECT_EQ(g.vrlb.Target(), 1) << "the drive itself is chosen";
  EXPECT_EQ(g.cbSpeed->currentText(), speed);
  EXPECT_EQ(g.CurrentFolder(), open);
  EXPECT_TRUE(g.ShowHidden->isChecked());
  EXPECT_EQ(FolderNames(g, browse), (QStringList{".secret", "open"}));
  // "Burn .ISO" opens where the last image was built.
  AnswerModal([&] { QTest::mouseClick(g.bBurnISO, Qt::LeftButton); },
              [&](QWidget* d) {
                auto* fd = qobject_cast<QFileDialog*>(d);
                ASSERT_NE(fd, nullptr);
                EXPECT_EQ(fd->directory().absolutePath(), images);
                static_cast<QDialog*>(fd)->reject();
              });
}

TEST_F(MainWindow, DrivesAndDiscsThatComeAndGoAreNoticedWhileIdle) {
  UseDrives({Drive(0, 'E', "cdr")});
  Start();
  TForm1& f = *form_;
  ASSERT_EQ(f.cbDrives->count(), 1);
  const QString first = f.cbDrives->itemText(0);
  // The drives keep their state: a disc taken out or put in a drive that runs.
  const auto use = [&](std::vector<vdrive::DriveConfig> drives) {
    vdrive::Config cfg;
    cfg.drives = std::move(drives);
    cfg.statePath = scratch_.File("state");
    vdrive::Configure(scratch_.File("vdrive.conf"), cfg);
  };
  const auto logged = [&](const QString& line) { return QTest::qWaitFor([&] { return Logged(line); }, 15000); };

  // A second drive appears in the emulated drive's configuration.
  auto dvd = Drive(1, 'F', "dvdrw");
  dvd.product = "SECOND WRITER";
  use({Drive(0, 'E', "cdr"), dvd});
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.cbDrives->count() == 2; }, 15000)) << Log().toStdString();
  const QString second = f.cbDrives->itemText(1);
  EXPECT_TRUE(second.contains("SECOND WRITER")) << second.toStdString();
  EXPECT_TRUE(Logged(">>> DRIVE ADDED: " + second)) << Log().toStdString();
  EXPECT_EQ(f.cbDrives->currentText(), first) << "the chosen drive stays chosen";

  // The disc of the chosen drive is taken out, then a DVD-RW put in: each
  // seen, and the speeds are the DVD's.
  use({Drive(0, 'E', "none"), dvd});
  EXPECT_TRUE(logged(">>> NO DISC IN THE DRIVE")) << Log().toStdString();
  use({Drive(0, 'E', "dvdrw"), dvd});
  EXPECT_TRUE(logged(">>> DISC IN THE DRIVE: " + QString::fromStdString(DiscTypeName(dtDVDRW)))) << Log().toStdString();
  QStringList speeds;
  for (int i = 0; i < f.cbSpeed->count(); ++i) speeds << f.cbSpeed->itemText(i);
  EXPECT_GT(speeds.size(), 1) << "the list is rebuilt for the disc";

  // The DVD-RW swapped for another blank DVD-RW: the same kind, ready all
  // along, yet another disc. The drive tells it.
  const QString dvdrwLine = ">>> DISC IN THE DRIVE: " + QString::fromStdString(DiscTypeName(dtDVDRW));
  use({Drive(0, 'E', "dvdrw label=another"), dvd});
  EXPECT_TRUE(QTest::qWaitFor([&] { return LogLines().count(dvdrwLine) == 2; }, 15000)) << Log().toStdString();
  // A drive that reports no media events is still watched by its readiness.
  auto old = Drive(0, 'E', "none");
  old.unsupported = {0x4A};
  use({old, dvd});
  EXPECT_TRUE(QTest::qWaitFor([&] { return LogLines().count(">>> NO DISC IN THE DRIVE") == 2; }, 15000))
      << Log().toStdString();

  // The chosen drive goes: the one left is chosen.
  use({dvd});
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.cbDrives->count() == 1; }, 15000)) << Log().toStdString();
  EXPECT_TRUE(Logged(">>> DRIVE REMOVED: " + first)) << Log().toStdString();
  EXPECT_EQ(f.cbDrives->currentText(), second);
  EXPECT_EQ(f.vrlb.Target(), 1);
}

// Records the addresses the desktop is asked to open.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;
 public slots:
  void Open(const QUrl& url) { urls << url; }
};

TEST_F(MainWindow, TheDocumentationLinkAndItsColoursFollowTheDesktop) {
  UseDrives({Drive(0, 'E')});
  Start();
  TForm1& f = *form_;
  // The installed documentation, not a path of the sources.
  EXPECT_TRUE(f.Label1->text().startsWith("file:///")) << f.Label1->text().toStdString();
  EXPECT_TRUE(f.Label1->text().endsWith("/share/doc/vrlb/README.md")) << f.Label1->text().toStdString();
  EXPECT_FALSE(f.Label1->text().contains(VRLB_SOURCE_DIR));
  // A click hands it to the desktop's handler (here the sources' copy: not installed).
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "Open");
  QTest::mouseClick(f.Label1, Qt::LeftButton);
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_EQ(catcher.urls.size(), 1);
  EXPECT_TRUE(QFileInfo(catcher.urls[0].toLocalFile()).isFile()) << catcher.urls[0].toString().toStdString();
  EXPECT_TRUE(Logged(">>> OPENING " + catcher.urls[0].toString())) << Log().toStdString();

  // A dark palette: the link in its link colour, Abort a red that stands out.
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::Button, QColor(45, 45, 45));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::Link, QColor(120, 170, 255));
  f.setPalette(dark);
  EXPECT_TRUE(f.Label1->styleSheet().contains(QColor(120, 170, 255).name())) << f.Label1->styleSheet().toStdString();
  const QRegularExpressionMatch abort = QRegularExpression("color: (#[0-9a-f]{6})").match(f.bAbort->styleSheet());
  ASSERT_TRUE(abort.hasMatch()) << f.bAbort->styleSheet().toStdString();
  EXPECT_GT(QColor(abort.captured(1)).lightness() - dark.color(QPalette::Button).lightness(), 80);
  f.setPalette(QPalette());
  const QRegularExpressionMatch light = QRegularExpression("color: (#[0-9a-f]{6})").match(f.bAbort->styleSheet());
  ASSERT_TRUE(light.hasMatch());
  EXPECT_GT(f.palette().color(QPalette::Button).lightness() - QColor(light.captured(1)).lightness(), 80);
}

}  // namespace
}  // namespace vrlb::test

#include "main_window_test.moc"
