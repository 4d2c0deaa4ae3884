/*
 * Builds the options dialog and carries its values between the controls, the burner component and
 * the main window. The constructor lays out the controls with their design defaults; showing the
 * dialog runs FormShow, which loads the values in force over them. OK runs Button1Click, which
 * hands the controls' values to the burner and the window, closes the dialog and then writes a
 * settings record to disk. The live values belong to the main window and are reached through
 * FForm, so the dialog needs its form for as long as it exists.
 */
#include "app/settings_dialog.h"

#include "app/accessible.h"
#include "app/fit.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "platform/Error.h"
#include "program/ini_file.h"
#include "program/settings.h"

namespace vrlb {

namespace {

// Returns the widget with its own type, so that creating, naming and assigning it fit in one
// expression.
template <class T>
T* Named(T* w, const char* name) {
  w->setObjectName(name);
  return w;
}

// The state is set before the constructor connects its handlers, so these first values trigger
// none of them.
QCheckBox* Box(QWidget* parent, const char* name, const char* caption, bool checked) {
  auto* c = Named(new QCheckBox(caption, parent), name);
  c->setChecked(checked);
  return c;
}

// The session field as a number, or a message in the framework's words.
bool SessionFromText(QWidget* parent, const QString& text, int8_t& number) {
  if (SessionNumberFromText(text.toStdString(), number)) return true;
  QMessageBox::critical(parent, parent->windowTitle(), "'" + text + "' is not a valid integer value");
  return false;
}

}  // namespace

TfrmSettings::TfrmSettings(TForm1* Form) : QDialog(Form), FForm(Form) {
  setObjectName("frmSettings");
  setWindowTitle("Advanced options");
  resize(338, 306);
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  auto* v = new QVBoxLayout(this);
  v->setSpacing(2);

  auto* vol = new QHBoxLayout;
  Label1 = Named(new QLabel("Volume Label :", this), "Label1");
  eVolLabel = Named(new QLineEdit(kDesignVolumeLabel, this), "eVolLabel");
  // The limit holds for setText as well as for typing, so a longer label loaded by FormShow is cut
  // to 16 characters.
  eVolLabel->setMaxLength(16);
  vol->addWidget(Label1);
  vol->addWidget(eVolLabel, 1);
  v->addLayout(vol);

  auto* g = new QGridLayout;
  g->setVerticalSpacing(1);
  cJoliet = Box(this, "cJoliet", "Joliet File System", true);
  cJoliet->setToolTip("Long File Name");
  cRockRidge = Box(this, "cRockRidge", "Rock Ridge", true);
  cRockRidge->setToolTip("Linux names, permissions and links");
  cCloseDisc = Box(this, "cCloseDisc", "Close Disc (Finalize)", true);
  cImportSession = Box(this, "cImportSession", "Import Session", false);
  eSession = Named(new QLineEdit("0", this), "eSession");
  eSession->setMinimumWidth(34);
  // Wide enough for five characters such as "-0000" in the current font, and not below the minimum
  // of 34, so that a small font cannot put the maximum under the minimum.
  eSession->setMaximumWidth(std::max(34, eSession->fontMetrics().horizontalAdvance("-0000") + 12));
  // Matches the unticked cImportSession; from here on cImportSessionClick keeps the two in step.
  eSession->setEnabled(false);
  eSession->setToolTip("Session Number to Import; for Last Session enter -1");
  auto* session = new QHBoxLayout;
  session->addWidget(cImportSession);
  session->addWidget(eSession);
  session->addStretch(1);
  cUnderrunProtection = Box(this, "cUnderrunProtection", "Underrun Protection", true);
  cTestWrite = Box(this, "cTestWrite", "Test Write", false);
  cEject = Box(this, "cEject", "Eject after Write/Erase", false);
  cOPC = Box(this, "cOPC", "Perform OPC", false);
  cQuickSaveISO = Box(this, "cQuickSaveISO", "Quick Save .ISO", false);
  g->addWidget(cJoliet, 0, 0);
  g->addWidget(cCloseDisc, 0, 1);
  g->addLayout(session, 1, 0);
  g->addWidget(cUnderrunProtection, 1, 1);
  g->addWidget(cTestWrite, 2, 0);
  g->addWidget(cEject, 2, 1);
  g->addWidget(cOPC, 3, 0);
  g->addWidget(cQuickSaveISO, 3, 1);
  cVerify = Box(this, "cVerify", "Verify after writing", false);
  cVerify->setToolTip("Read the disc back after a successful write and compare it with the sources");
  g->addWidget(cVerify, 4, 0);
  g->addWidget(cRockRidge, 4, 1);
  v->addLayout(g);

  auto* boot = new QHBoxLayout;
  cBootable = Box(this, "cBootable", "Bootable", false);
  Label2 = Named(new QLabel(this), "Label2");
  Label2->setMinimumWidth(181);
  boot->addWidget(cBootable);
  boot->addWidget(Label2, 1);
  v->addLayout(boot);
  cShowFiles = Box(this, "cShowFiles", "Show files before burning", false);
  // The doubled ampersand shows as one (a single one would mark a shortcut key).
  cArchiveOnly = Box(this, "cArchiveOnly", "Archive files only && Clear Archive Bit", false);
  v->addWidget(cShowFiles);
  v->addWidget(cArchiveOnly);

  auto* cache = new QHBoxLayout;
  Label4 = Named(new QLabel("Cache Size :", this), "Label4");
  sCacheSize = Named(new QSlider(Qt::Horizontal, this), "sCacheSize");
  // Whole megabytes. The slider clamps what it is given, so a cache of 1 MB would show as 2.
  sCacheSize->setRange(2, 64);
  sCacheSize->setTickInterval(4);
  sCacheSize->setTickPosition(QSlider::TicksBelow);
  sCacheSize->setValue(2);
  Label3 = Named(new QLabel(this), "Label3");
  cache->addWidget(Label4);
  cache->addWidget(sCacheSize, 1);
  cache->addWidget(Label3);
  v->addLayout(cache);
  v->addStretch(1);

  auto* buttons = new QHBoxLayout;
  Button1 = Named(new QPushButton("OK", this), "Button1");
  Button1->setDefault(true);
  Button2 = Named(new QPushButton("Cancel", this), "Button2");
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  v->addLayout(buttons);

  // One file dialog serves every click on Bootable; as a child of this window it is deleted with
  // it.
  dlg = Named(new QFileDialog(this), "dlg");
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  dlg->setFileMode(QFileDialog::ExistingFile);
  dlg->setDefaultSuffix("Img");
  dlg->setNameFilters({"All Image Files (*.IMG *.IMA *.BIN *.img *.ima *.bin)", "All Files (*)"});

  connect(Button1, &QPushButton::clicked, this, &TfrmSettings::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  // The toggled signal also follows changes made by code, so the session field is enabled
  // correctly however the box gets its tick.
  connect(cImportSession, &QCheckBox::toggled, this, &TfrmSettings::cImportSessionClick);
  connect(sCacheSize, &QSlider::valueChanged, this, &TfrmSettings::sCacheSizeChange);
  // The clicked signal comes from the user's action, not from setChecked. With toggled, FormShow
  // would open the file dialog whenever it ticked the box for a bootable compilation.
  connect(cBootable, &QCheckBox::clicked, this, &TfrmSettings::cBootableClick);
  // The slider got its value before the connection was made, and setting an equal value later
  // emits nothing; without this call Label3 would stay empty until the slider moved.
  sCacheSizeChange();
  DescribeControls(this, {{"eVolLabel", "Volume Label"},
                          {"eSession", "Session Number to Import"},
                          {"sCacheSize", "Cache Size"},
                          {"Label3", "Cache size in MB"}});
}

void TfrmSettings::showEvent(QShowEvent* e) {
  FitFixed(this, {338, 306});
  FormShow();
  // Centres on the screen area left free by panels. For an area of 1920 by 1040 at the origin and
  // a dialog of 338 by 306, the centres are (959, 519) and (168, 152), which puts the corner at
  // (791, 367).
  if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  QDialog::showEvent(e);
}

void TfrmSettings::FormShow() {
  TVRLBurner& b = FForm->vrlb;
  cJoliet->setChecked(b.JolietFileSystem());
  cRockRidge->setChecked(b.RockRidge());
  cQuickSaveISO->setChecked(FForm->QuickSave);
  cVerify->setChecked(FForm->VerifyAfterWriting);
  cCloseDisc->setChecked(b.FinalizeDisc());
  eVolLabel->setText(QString::fromStdString(b.IdVolume()));
  cTestWrite->setChecked(b.TestWrite());
  cOPC->setChecked(b.PerformOPC());
  cBootable->setChecked(b.Bootable);
  Label2->setText(QString::fromStdString(b.BootImage));
  eSession->setText(QString::number(FForm->SessionNumber));
  cArchiveOnly->setChecked(FForm->ArchiveOnly);
  cUnderrunProtection->setChecked(b.UnderrunProtection());
  // A drive without this capability gets the box greyed, but its tick remains and Button1Click
  // still passes it on.
  cUnderrunProtection->setEnabled(b.Capabilities().Contains(dcUnderrunProtection));
  // The burner counts in bytes and the slider in megabytes: 4194304 becomes 4. The division drops
  // a remainder.
  sCacheSize->setValue(b.CacheSize() / 1048576);
}

void TfrmSettings::sCacheSizeChange() { Label3->setText(QString("%1 MB").arg(sCacheSize->value(), 2)); }

void TfrmSettings::cImportSessionClick() { eSession->setEnabled(cImportSession->isChecked()); }

// Unticking keeps the path in Label2, so ticking again opens the file dialog with that file
// selected. Without a chosen file the tick is taken back, and setChecked does not emit clicked, so
// this handler is not entered again.
void TfrmSettings::cBootableClick() {
  if (!cBootable->isChecked()) return;
  dlg->selectFile(Label2->text());
  if (dlg->exec() == QDialog::Accepted && !dlg->selectedFiles().isEmpty())
    Label2->setText(dlg->selectedFiles().first());
  else cBootable->setChecked(false);
}

void TfrmSettings::Button1Click() {
  TVRLBurner& b = FForm->vrlb;
  b.SetJolietFileSystem(cJoliet->isChecked());
  b.SetRockRidge(cRockRidge->isChecked());
  // Has no box of its own: it follows Rock Ridge, as just set in the burner.
  b.SetKeepSpecialFiles(b.RockRidge());
  b.SetIdVolume(eVolLabel->text().toStdString());
  b.SetFinalizeDisc(cCloseDisc->isChecked());
  b.SetUnderrunProtection(cUnderrunProtection->isChecked());
  b.SetTestWrite(cTestWrite->isChecked());
  b.SetPerformOPC(cOPC->isChecked());
  b.SetCacheSize(sCacheSize->value() * 1048576);
  b.Bootable = cBootable->isChecked();
  b.BootImage = Label2->text().toStdString();
  FForm->ArchiveOnly = cArchiveOnly->isChecked();
  int8_t session = 0;
  if (cImportSession->isChecked() && !eSession->text().trimmed().isEmpty()) {
    // A refused number returns before accept(), so the dialog stays open and the text can be
    // corrected.
    if (!SessionFromText(this, eSession->text().trimmed(), session)) return;
    if (session == 0)
      QMessageBox::information(this, windowTitle(), "Session to import zero means not to import any session");
  }
  if (cImportSession->isChecked()) {
    if (!SessionFromText(this, eSession->text(), session)) return;
  } else {
    // An unticked box means session 0, whatever number the disabled field still shows.
    session = 0;
  }
  FForm->SessionNumber = session;
  FForm->QuickSave = cQuickSaveISO->isChecked();
  FForm->VerifyAfterWriting = cVerify->isChecked();
  // Hides the dialog and sets its result but does not leave this method; the controls still exist
  // and are read below.
  accept();

  TSettingsRecord r;
  r.ArchiveFiles = cArchiveOnly->isChecked();
  r.ImportSession = cImportSession->isChecked();
  r.SavePath = FForm->SavePathState();
  // No control shows this option, so the burner's current value is saved.
  r.CloseTrack = b.FinalizeTrack();
  r.CloseDisc = b.FinalizeDisc();
  r.EjectDisc = cEject->isChecked();
  r.JolietFS = cJoliet->isChecked();
  r.RockRidge = cRockRidge->isChecked();
  r.Bootable = cBootable->isChecked();
  r.TestWrite = cTestWrite->isChecked();
  r.QuickSaveISO = cQuickSaveISO->isChecked();
  r.ShowFiles = cShowFiles->isChecked();
  r.PerformOPC = cOPC->isChecked();
  // Saved as typed, even when the box is unticked and SessionNumber has become 0.
  r.SessionNo = eSession->text().toStdString();
  r.BootImage = Label2->text().toStdString();
  r.VolumeLable = eVolLabel->text().toStdString();
  r.CacheSize = b.CacheSize();
  r.VerifyAfterWriting = cVerify->isChecked();
  const std::string file = SettingsFilePath();
  // Without a settings file path the options still apply to the running program; they are just not
  // saved.
  if (file.empty()) return;
  try {
    TIniFile ini(file);
    SaveSettings(ini, r);
  } catch (const EFileError& e) {
    // The dialog is already hidden here, so the message belongs to the main window. A failed save
    // does not undo the options applied above.
    QMessageBox::critical(FForm, windowTitle(), QString("Unable to write to %1").arg(QString::fromStdString(file)));
  }
}

}  // namespace vrlb
