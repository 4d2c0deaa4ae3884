// What the window manager and the screen show of a widget.
#pragma once

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QHash>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/image_checks.h"

namespace vrlb::test {

// The caption the window manager reads from Window's top-level X window
// (_NET_WM_NAME), once it is there.
inline QString WindowManagerName(QWidget* Window) {
  QString name;
  char command[96];
  std::snprintf(command, sizeof command, "xprop -id %llu _NET_WM_NAME 2>/dev/null",
                static_cast<unsigned long long>(Window->window()->winId()));
  (void)QTest::qWaitFor(
      [&] {
        // _NET_WM_NAME(UTF8_STRING) = "the caption"
        const QString out = QString::fromStdString(Run(command)).trimmed();
        const qsizetype first = out.indexOf('"');
        if (first < 0 || !out.endsWith('"')) return false;
        name = out.mid(first + 1, out.size() - first - 2);
        return true;
      },
      3000);
  return name;
}

// Enough pixels of text to read a short name.
inline constexpr int kReadableInk = 20;

// Selects the row of Index in View (which gets the focus, as when the user
// clicks it) and counts the pixels of the cell of Index that stand out
// clearly from its most common colour, the background: its text.
inline int SelectedRowInk(QAbstractItemView* View, const QModelIndex& Index) {
  if (!Index.isValid()) return -1;
  View->setFocus(Qt::MouseFocusReason);
  View->setCurrentIndex(Index);
  View->selectionModel()->select(Index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // A file system model names its rows and the view lays them out and
  // scrolls to them a little later, more so on a busy machine: look once the
  // row is named and inside the viewport.
  (void)QTest::qWaitFor(
      [&] {
        View->scrollTo(Index);
        const QRect shown = View->visualRect(Index);
        return !shown.isEmpty() && View->viewport()->rect().intersects(shown) &&
               !Index.data(Qt::DisplayRole).toString().isEmpty();
      },
      5000);
  const auto inkNow = [&] {
    // The grid line below a row is no text.
    const QRect cell = View->visualRect(Index).adjusted(0, 2, 0, -2);
    const QImage image = View->viewport()->grab(cell).toImage();
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto i = counts.cbegin(); i != counts.cend(); ++i)
      if (i.value() > most) most = i.value(), background = i.key();
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (std::abs(qGray(image.pixel(x, y)) - qGray(background)) > 64) ++ink;
    return ink;
  };
  // A view that paints over its selected row shows no ink however long it is
  // given; one that is still settling shows its text within a few seconds.
  int ink = 0;
  (void)QTest::qWaitFor(
      [&] {
        ink = inkNow();
        return ink > kReadableInk;
      },
      3000);
  return ink;
}

// A control's text as it shows: "&&" is one "&", a single "&" marks the mnemonic.
inline QString Shown(QString Text) {
  Text.replace("&&", QString(QChar(1)));
  Text.remove('&');
  Text.replace(QChar(1), "&");
  return Text;
}

// The visible controls of Window whose text does not fit the room their
// style gives it, as "name: text (needs W x H, has W x H)". Controls laid
// outside their parent on purpose (the hidden default buttons) are not shown.
inline QStringList ClippedTexts(QWidget* Window) {
  QStringList clipped;
  for (QWidget* w : Window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(Window) || !w->parentWidget() || !w->parentWidget()->rect().intersects(w->geometry())) continue;
    QString text;
    QRect room;
    QStyle* style = w->style();
    if (auto* c = qobject_cast<QCheckBox*>(w)) {
      QStyleOptionButton o;
      o.initFrom(c);
      o.text = c->text();
      text = c->text();
      room = style->subElementRect(QStyle::SE_CheckBoxContents, &o, c);
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      QStyleOptionButton o;
      o.initFrom(b);
      o.text = b->text();
      o.features = b->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
      text = b->text();
      room = style->subElementRect(QStyle::SE_PushButtonContents, &o, b);
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->wordWrap() || l->textFormat() == Qt::RichText) continue;
      text = l->text();
      room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    } else if (auto* cb = qobject_cast<QComboBox*>(w)) {
      QStyleOptionComboBox o;
      o.initFrom(cb);
      text = cb->currentText();
      room = style->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, cb);
    } else {
      continue;
    }
    text = Shown(text);
    if (text.trimmed().isEmpty()) continue;
    const QFontMetrics fm(w->font());
    const QStringList lines = text.split('\n');
    int width = 0;
    for (const QString& line : lines) width = std::max(width, fm.horizontalAdvance(line));
    const int height = fm.height() * static_cast<int>(lines.size());
    if (width > room.width() || height > room.height() + 1)
      clipped << QString("%1: \"%2\" (needs %3 x %4, has %5 x %6)")
                     .arg(w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName(), text)
                     .arg(width)
                     .arg(height)
                     .arg(room.width())
                     .arg(room.height());
  }
  return clipped;
}

}  // namespace vrlb::test
