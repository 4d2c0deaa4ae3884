#include "app/caps_dialog.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <algorithm>
#include <QVBoxLayout>

#include "app/accessible.h"
#include "app/fit.h"
#include "device/zrDrvLib.h"
#include "program/speeds.h"

namespace vrlb {

namespace {

// A display-only box with its text left of it.
QCheckBox* Box(QWidget* parent, const char* name, const char* caption) {
  // Right-to-left layout is what moves the indicator to the right of its caption.
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  c->setLayoutDirection(Qt::RightToLeft);
  return c;
}

}  // namespace

TForm2::TForm2(QWidget* Parent) : QDialog(Parent) {
  setObjectName("Form2");
  setWindowTitle("Device Capabilities");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Label1->setMinimumHeight(21);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  v->addWidget(Label1);

  auto* panel = new QFrame(this);
  // The design's small dialog font: both speed lines fit side by side.
  QFont small = panel->font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  panel->setFont(small);
  panel->setObjectName("Panel1");
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  auto* g = new QGridLayout(panel);
  g->setContentsMargins(6, 2, 6, 2);
  g->setVerticalSpacing(0);
  ReadCDR = Box(panel, "ReadCDR", "Read CDR");
  ReadCDRW = Box(panel, "ReadCDRW", "Read CDRW");
  ReadDVD = Box(panel, "ReadDVD", "Read DVD");
  ReadDVDR = Box(panel, "ReadDVDR", "Read DVD-R");
  ReadDVDRAM = Box(panel, "ReadDVDRAM", "Read DVD-RAM");
  WriteCDR = Box(panel, "WriteCDR", "Write CDR");
  WriteCDRW = Box(panel, "WriteCDRW", "Write CDRW");
  WriteDVDR = Box(panel, "WriteDVDR", "Write DVD-R");
  WriteDVDRAM = Box(panel, "WriteDVDRAM", "Write DVD-RAM");
  WriteTest = Box(panel, "WriteTest", "Write Test");
  QCheckBox* const left[] = {ReadCDR, ReadCDRW, ReadDVD, ReadDVDR, ReadDVDRAM};
  QCheckBox* const right[] = {WriteCDR, WriteCDRW, WriteDVDR, WriteDVDRAM, WriteTest};
  for (int r = 0; r < 5; ++r) {
    g->addWidget(left[r], r, 0);
    g->addWidget(right[r], r, 1);
  }
  UnderrunProtection = Box(panel, "UnderrunProtection", "Underrun Protection");
  QFont bold = small;
  bold.setBold(true);
  UnderrunProtection->setFont(bold);
  g->addWidget(UnderrunProtection, 5, 0, 1, 2, Qt::AlignHCenter);
  Label2 = new QLabel(panel);
  Label2->setObjectName("Label2");
  Label3 = new QLabel(panel);
  Label3->setObjectName("Label3");
  auto* speeds = new QHBoxLayout;
  speeds->setSpacing(8);
  speeds->addWidget(Label2);
  speeds->addWidget(Label3);
  g->addLayout(speeds, 6, 0, 1, 2);
  // The boxes only show. They stay enabled, drawn in the palette's normal
  // text colour (disabled ones would be grey on grey); they take no clicks
  // and no focus.
  for (QCheckBox* box : panel->findChildren<QCheckBox*>()) {
    box->setFocusPolicy(Qt::NoFocus);
    box->installEventFilter(this);
  }
  v->addWidget(panel, 1);

  // The cancel button lies outside the visible area and out of the tab
  // order: Esc (or the title bar) closes the dialog.
  Button1 = new QPushButton("Close", this);
  Button1->setObjectName("Button1");
  Button1->setFocusPolicy(Qt::NoFocus);
  Button1->setAutoDefault(false);
  Button1->setGeometry(0, 200, 75, 25);
  connect(Button1, &QPushButton::clicked, this, &QDialog::reject);
  setFixedSize(264, 140);
  DescribeControls(this, {{"Label1", "Device"}});
}

bool TForm2::eventFilter(QObject* Watched, QEvent* Event) {
  // The boxes show the drive's capabilities; neither mouse nor keys change them.
  switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      if (qobject_cast<QCheckBox*>(Watched)) return true;
      break;
    default: break;
  }
  return QDialog::eventFilter(Watched, Event);
}

void TForm2::Fill(const TSCSIDevice& Device, TSpeedFamily Family, int32_t MaxWriteSpeed) {
  const TDeviceCapabilities caps = Device.Capabilities();
  const std::pair<QCheckBox*, TScsiDeviceCapabilities> boxes[] = {
      {ReadCDR, dcReadCDR},
      {ReadCDRW, dcReadCDRW},
      {ReadDVD, dcReadDVD},
      {ReadDVDR, dcReadDVDR},
      {ReadDVDRAM, dcReadDVDRAM},
      {WriteCDR, dcWriteCDR},
      {WriteCDRW, dcWriteCDRW},
      {WriteDVDR, dcWriteDVDR},
      {WriteDVDRAM, dcWriteDVDRAM},
      {WriteTest, dcWriteTest},
      {UnderrunProtection, dcUnderrunProtection},
  };
  for (const auto& [box, cap] : boxes) box->setChecked(caps.Contains(cap));
  Label1->setText("  " + QString::fromStdString(Device.DeviceID()));
  const auto maxWrite = static_cast<uint32_t>(MaxWriteSpeed < 0 ? Device.DeviceMaxWriteSpeed() : MaxWriteSpeed);
  Label2->setText(QString::fromStdString("Max Write Speed   :  " + SpeedText(ShownSpeed(maxWrite, Family))));
  Label3->setText(
      QString::fromStdString("Max Read Speed    :  " + SpeedText(ShownSpeed(Device.DeviceMaxReadSpeed(), Family))));
  // 264 × 140 in the design's font; larger where this font needs it.
  FitFixed(this, {264, 140});
}

}  // namespace vrlb
