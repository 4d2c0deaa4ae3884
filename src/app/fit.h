// Designed sizes as minimums: a control or a dialog keeps its design size at
// the design's font and grows where a larger font or its texts need more.
#pragma once

#include <QDialog>
#include <QLayout>
#include <QWidget>

namespace vrlb {

// A fixed-size dialog: the design size, or what its layout needs at the
// current font when that is more. Call when it is shown (the font may have
// changed since it was built).
inline void FitFixed(QDialog* Dialog, QSize Designed) {
  QSize need = Designed;
  if (QLayout* l = Dialog->layout()) {
    l->activate();
    need = need.expandedTo(l->minimumSize());
  }
  Dialog->setFixedSize(need);
}

}  // namespace vrlb
