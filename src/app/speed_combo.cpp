/*
 * Calls OnDropDown, if set, before Qt opens the list, so its changes show at once.
 */
#include "app/speed_combo.h"

namespace vrlb {

void TSpeedCombo::showPopup() {
  if (OnDropDown) OnDropDown();
  QComboBox::showPopup();
}

}  // namespace vrlb
