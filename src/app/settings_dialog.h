// The settings dialog ("Advanced options"): the burner's write and image
// options and the program's own settings. OK applies them and writes the
// settings file; Cancel applies nothing.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

namespace vrlb {

class TForm1;

class TfrmSettings : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmSettings(TForm1* Form);

  QLabel* Label1;
  QLineEdit* eVolLabel;
  QCheckBox* cJoliet;
  QCheckBox* cRockRidge;
  QCheckBox* cCloseDisc;
  QCheckBox* cImportSession;
  QLineEdit* eSession;
  QCheckBox* cUnderrunProtection;
  QCheckBox* cTestWrite;
  QCheckBox* cEject;
  QCheckBox* cOPC;
  QCheckBox* cQuickSaveISO;
  QCheckBox* cVerify;
  QCheckBox* cBootable;
  QLabel* Label2;
  QCheckBox* cShowFiles;
  QCheckBox* cArchiveOnly;
  QLabel* Label4;
  QSlider* sCacheSize;
  QLabel* Label3;
  QPushButton* Button1;
  QPushButton* Button2;
  QFileDialog* dlg;

  void FormShow();
  void Button1Click();
  void cImportSessionClick();
  void sCacheSizeChange();
  void cBootableClick();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  TForm1* FForm;
};

}  // namespace vrlb
