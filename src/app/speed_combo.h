// The write-speed chooser of the main window.
#pragma once

#include <QComboBox>
#include <functional>

namespace vrlb {

// The speed list: the window rebuilds it each time it is opened.
class TSpeedCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> OnDropDown;
  void showPopup() override;
};

}  // namespace vrlb
