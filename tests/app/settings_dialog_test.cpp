// The settings dialog as a user meets it: opened from "Advance", confirmed
// with OK or left with Cancel, and the settings file the next run reads.
#include "app/program_fixture.h"
#include "app/settings_dialog.h"

#include <QFileInfo>

namespace vrlb::test {
namespace {

// Drives the settings dialog through the real main window and checks three places after each step:
// the dialog's controls, the window's burn settings and the settings file text. A test calls Start
// to build the window, changes values through Confirm or directly on the form's own dialog, and
// may call Restart to see what a new window reads back. The settings file is the only thing
// carried from one window to the next, so values missing from it fall back to their defaults.
class SettingsDialog : public ProgramTest {
 protected:
  void SetUp() override { UseDrives({Drive(0, 'E')}); }

  // Opens the dialog with "Advance", lets Edit change it and presses OK (or
  // Cancel); returns the text of the first message box shown meanwhile.
  QString Confirm(const std::function<void(TfrmSettings&)>& Edit, bool ok = true) {
    // Filled from the inner AnswerModal. The outer one sees the settings dialog, which is no
    // message box, so its own return value stays empty.
    QString message;
    AnswerModal([&] { QTest::mouseClick(form_->bAdvance, Qt::LeftButton); },
                [&](QWidget* w) {
                  auto* d = qobject_cast<TfrmSettings*>(w);
                  // A failed assertion here leaves only this lambda. The dialog stays open until
                  // AnswerModal rejects it after 150 ticks of 20 ms, about 3 seconds.
                  ASSERT_NE(d, nullptr);
                  Edit(*d);
                  if (!ok) {
                    QTest::keyClick(d, Qt::Key_Escape);
                    return;
                  }
                  // The click does not return while a message box is open, so a nested AnswerModal
                  // has to answer it. Expected is false because an accepted OK may open no box,
                  // which gives an empty message.
                  message = AnswerModal([&] { QTest::mouseClick(d->Button1, Qt::LeftButton); }, {}, false);
                  if (d->isVisible()) d->reject();  // a refused OK leaves it open
                });
    return message;
  }
  // A second run of the program on the same settings file.
  void Restart() {
    // Same order as TearDown, window first and driver library second, but the settings file is
    // kept for the new window to read.
    form_.reset();
    UnbindDriverLibrary();
    UseDrives({Drive(0, 'E')});
    Start();
  }
};

TEST_F(SettingsDialog, NoFileGivesTheDefaultsAndCreatesTheFile) {
  Start();
  EXPECT_EQ(SettingsText(), "[Options]\nSavePath=Unchecked\n");
  TfrmSettings& d = *form_->frmSettings;
  // Called directly, so the controls can be read without opening the dialog modally.
  d.FormShow();
  EXPECT_EQ(d.windowTitle(), "Advanced options");
  EXPECT_EQ(d.size(), QSize(338, 306));
  EXPECT_EQ(d.eVolLabel->text(), kDesignVolumeLabel);
  EXPECT_EQ(d.eVolLabel->maxLength(), 16);
  EXPECT_TRUE(d.cJoliet->isChecked());
  EXPECT_TRUE(d.cRockRidge->isChecked()) << "on without a settings file";
  EXPECT_FALSE(d.cCloseDisc->isChecked()) << "the window's design value";
  EXPECT_TRUE(d.cOPC->isChecked());
  EXPECT_FALSE(d.cImportSession->isChecked());
  EXPECT_FALSE(d.eSession->isEnabled());
  EXPECT_EQ(d.eSession->toolTip(), "Session Number to Import; for Last Session enter -1");
  EXPECT_EQ(d.sCacheSize->value(), 4);
  EXPECT_EQ(d.Label3->text(), " 4 MB");
  // The doubled ampersand is Qt's escape; the user sees a single one.
  EXPECT_EQ(d.cArchiveOnly->text(), "Archive files only && Clear Archive Bit");
  EXPECT_TRUE(d.cUnderrunProtection->isEnabled()) << "the emulated drive protects against underruns";
}

TEST_F(SettingsDialog, OkAppliesAndSavesEveryKeyInOrder) {
  Start();
  const QString message = Confirm([](TfrmSettings& d) {
    d.eVolLabel->setText("HOLIDAY");
    d.cJoliet->setChecked(false);
    d.cRockRidge->setChecked(false);
    d.cEject->setChecked(true);
    d.sCacheSize->setValue(64);
    d.cImportSession->setChecked(true);
    d.eSession->setText("300");
    EXPECT_FALSE(d.cVerify->isChecked()) << "off unless the file says so";
    EXPECT_EQ(d.cVerify->text(), "Verify after writing");
    d.cVerify->setChecked(true);
  });
  EXPECT_TRUE(message.isEmpty()) << message.toStdString();
  TForm1& f = *form_;
  EXPECT_EQ(f.vrlb.IdVolume(), "HOLIDAY");
  EXPECT_FALSE(f.vrlb.JolietFileSystem());
  EXPECT_FALSE(f.vrlb.RockRidge());
  EXPECT_FALSE(f.vrlb.KeepSpecialFiles()) << "devices need Rock Ridge to be described";
  // 64 on the slider is 64 × 1048576 = 67108864 bytes.
  EXPECT_EQ(f.vrlb.CacheSize(), 67108864);
  // Only the low eight bits of the typed number remain: 300 - 256 = 44.
  EXPECT_EQ(f.SessionNumber, 44);
  EXPECT_TRUE(f.VerifyAfterWriting);
  // The whole text is compared, so key order and spelling count. SessionNo keeps the typed 300,
  // not the 44 in effect, and loading it again after the restart gives 44 once more.
  EXPECT_EQ(SettingsText(),
            // The session is closed by default: a burn leaves a readable disc.
            "[Options]\nSavePath=Unchecked\nArchiveFiles=0\nImportSession=1\nCloseTrack=1\nCloseDisc=0\n"
            "EjectDisc=1\nJolietFS=0\nRockRidge=0\nBootable=0\nTestWrite=0\nQuickSaveISO=0\nShowFiles=0\n"
            "PerformOPC=1\n"
            "SessionNo=300\nBootImage=\nVolumeLable=HOLIDAY\nCacheSize=67108864\nVerifyAfterWriting=1\n");
  Restart();
  EXPECT_EQ(form_->SessionNumber, 44);
  EXPECT_TRUE(form_->VerifyAfterWriting);
  EXPECT_FALSE(form_->vrlb.RockRidge());
  EXPECT_EQ(form_->vrlb.IdVolume(), "HOLIDAY");
  EXPECT_TRUE(form_->frmSettings->cEject->isChecked());
  EXPECT_TRUE(form_->frmSettings->cImportSession->isChecked());
  EXPECT_TRUE(form_->frmSettings->eSession->isEnabled());
}

TEST_F(SettingsDialog, SessionNumbers) {
  Start();
  EXPECT_EQ(Confirm([](TfrmSettings& d) {
              d.cImportSession->setChecked(true);
              d.eSession->setText("-1");
            }),
            "");
  EXPECT_EQ(form_->SessionNumber, -1);

  // The import box is still ticked from the first Confirm. Zero brings the message but is applied
  // and saved all the same, with ImportSession left at 1.
  EXPECT_EQ(Confirm([](TfrmSettings& d) { d.eSession->setText("0"); }),
            "Session to import zero means not to import any session");
  EXPECT_EQ(form_->SessionNumber, 0);
  EXPECT_NE(SettingsText().find("ImportSession=1\n"), std::string::npos);
  EXPECT_NE(SettingsText().find("SessionNo=0\n"), std::string::npos);
  Restart();
  EXPECT_EQ(form_->SessionNumber, 0);

  // Not a number: the message, the first values applied, nothing saved.
  const std::string before = SettingsText();
  EXPECT_EQ(Confirm([](TfrmSettings& d) {
              d.eVolLabel->setText("APPLIED");
              d.eSession->setText("two");
            }),
            "'two' is not a valid integer value");
  // The label is applied before the session number is converted, so it stays changed although the
  // bad number stops the save.
  EXPECT_EQ(form_->vrlb.IdVolume(), "APPLIED");
  EXPECT_EQ(SettingsText(), before);
}

TEST_F(SettingsDialog, CancelAppliesNothingButTheEjectBoxIsInEffect) {
  Start();
  Confirm(
      [](TfrmSettings& d) {
        d.cEject->setChecked(true);
        d.eVolLabel->setText("NOT KEPT");
      },
      false);
  EXPECT_EQ(form_->vrlb.IdVolume(), kDesignVolumeLabel);
  // The tick survives Cancel in the dialog object itself, while the label needs OK to reach the
  // burn settings.
  EXPECT_TRUE(form_->frmSettings->cEject->isChecked()) << "the next write ejects";
  EXPECT_EQ(SettingsText(), "[Options]\nSavePath=Unchecked\n");
  Restart();
  EXPECT_FALSE(form_->frmSettings->cEject->isChecked()) << "the next run starts without it";
}

TEST_F(SettingsDialog, FileValuesLoadAtStart) {
  // Written before Start so that the new window finds it. Section, key and value differ in case
  // from what the program writes and must still be recognised.
  WriteFile(SettingsFilePath(),
            "[options]\nsavepath=cHeCkEd\nCacheSize=1000000\nPerformOPC=0\nImportSession=1\n"
            "SessionNo=-1\nBootable=1\nBootImage=/tmp/boot.img\n");
  Start();
  EXPECT_EQ(form_->cPathInfo->checkState(), Qt::Checked);
  // The 1000000 bytes in the file come out as 2 × 1048576 = 2097152, which the slider shows as 2.
  EXPECT_EQ(form_->vrlb.CacheSize(), 2097152);
  EXPECT_FALSE(form_->vrlb.PerformOPC());
  EXPECT_EQ(form_->SessionNumber, -1);
  // Bootable=1 in the file does not switch booting on at start, though the image name is loaded.
  EXPECT_FALSE(form_->vrlb.Bootable);
  EXPECT_EQ(form_->vrlb.BootImage, "/tmp/boot.img");
  form_->frmSettings->FormShow();
  EXPECT_EQ(form_->frmSettings->sCacheSize->value(), 2);
  EXPECT_EQ(form_->frmSettings->eSession->text(), "-1");
  EXPECT_NE(SettingsText().find("[options]\nsavepath=Checked\n"), std::string::npos)
      << "the change from grayed is written back in place";

  // A value of 1 does not count as checked: the box comes up unticked and the file is rewritten
  // with the word.
  WriteFile(SettingsFilePath(), "[Options]\nSavePath=1\n");
  Restart();
  EXPECT_EQ(form_->cPathInfo->checkState(), Qt::Unchecked);
  EXPECT_EQ(SettingsText(), "[Options]\nSavePath=Unchecked\n");
}

TEST_F(SettingsDialog, BootableAsksForTheImageAndCancelUnticksIt) {
  Start();
  TfrmSettings& d = *form_->frmSettings;
  const std::string image = scratch_.File("floppy.img");
  WriteFile(image, std::string(1474560, '\0'));
  AnswerModal([&] { d.cBootable->click(); },
              [&](QWidget* w) {
                auto* dlg = qobject_cast<QFileDialog*>(w);
                ASSERT_NE(dlg, nullptr);
                // The name typed into the dialog's own name field, as a user does.
                auto* name = dlg->findChild<QLineEdit*>("fileNameEdit");
                // fileNameEdit is the object name inside Qt's own file dialog; a native platform
                // dialog would have no such child.
                ASSERT_NE(name, nullptr);
                name->setText(QString::fromStdString(image));
                // accept is protected in QFileDialog but public in QDialog. The call is virtual,
                // so the file dialog's own version still runs.
                static_cast<QDialog*>(dlg)->accept();
              });
  EXPECT_TRUE(d.cBootable->isChecked());
  EXPECT_EQ(d.Label2->text().toStdString(), image);
  // No AnswerModal is needed here, since only ticking the box opens the file dialog.
  d.cBootable->click();  // unticking keeps the name
  EXPECT_EQ(d.Label2->text().toStdString(), image);
  AnswerModal([&] { d.cBootable->click(); },
              [](QWidget* w) {
                if (auto* dlg = qobject_cast<QDialog*>(w)) dlg->reject();
              });
  EXPECT_FALSE(d.cBootable->isChecked());
}

}  // namespace
}  // namespace vrlb::test
