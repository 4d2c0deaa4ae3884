// Designed sizes as minimums: a control or a dialog keeps its design size at
// the design's font and grows where a larger font or its texts need more.
#pragma once

#include <QDialog>
#include <QLayout>
#include <QWidget>
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>
#include <type_traits>
#include <utility>

namespace vrlb {

// A control whose design size is its least: it never gets less than Design,
// and never less than its text needs (a minimum width set on the control
// itself would let a layout cut the text). With Whole, the whole contents
// (a combo box's longest entry) count as what it needs.
template <class W>
class TAtLeast : public W {
 public:
  template <class... A>
  explicit TAtLeast(QSize Design, bool Whole, A&&... Args)
      : W(std::forward<A>(Args)...), FDesign(Design), FWhole(Whole) {}
  QSize minimumSizeHint() const override { return (FWhole ? Whole() : W::minimumSizeHint()).expandedTo(FDesign); }
  QSize sizeHint() const override { return W::sizeHint().expandedTo(FDesign); }

 private:
  // The room of the whole contents. A combo box's own hint may leave the
  // end of its longest entry under the frame: its edit field is made as
  // wide as that entry.
  QSize Whole() const {
    QSize hint = W::sizeHint();
    if constexpr (std::is_base_of_v<QComboBox, W>) {
      int text = 0;
      for (int i = 0; i < this->count(); ++i)
        text = std::max(text, this->fontMetrics().horizontalAdvance(this->itemText(i)));
      QStyleOptionComboBox option;
      this->initStyleOption(&option);
      option.rect = QRect(QPoint(), hint);
      const QRect field =
          this->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
      hint.rwidth() += std::max(0, text - field.width());
    }
    return hint;
  }
  QSize FDesign;
  bool FWhole;
};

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
