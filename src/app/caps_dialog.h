// The drive capabilities dialog: what the selected drive reads and writes,
// its underrun protection and maximum speeds, as the burner last read them
// (the write speed as its opener found it for the disc in the drive). It
// only shows values; it sends nothing to the drive.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "device/speed_unit.h"

namespace vrlb {

class TSCSIDevice;

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* Parent = nullptr);
  // The speeds in multiples of Family's single speed (the disc in the drive).
  // MaxWriteSpeed (CD multiples) is the write speed shown; -1 for the
  // capabilities page's (DeviceMaxWriteSpeed).
  void Fill(const TSCSIDevice& Device, TSpeedFamily Family = TSpeedFamily::CD, int32_t MaxWriteSpeed = -1);

  QLabel* Label1;
  QCheckBox *ReadCDR, *ReadCDRW, *ReadDVD, *ReadDVDR, *ReadDVDRAM;
  QCheckBox *WriteCDR, *WriteCDRW, *WriteDVDR, *WriteDVDRAM, *WriteTest;
  QCheckBox* UnderrunProtection;
  QLabel* Label2;
  QLabel* Label3;
  QPushButton* Button1;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};

}  // namespace vrlb
