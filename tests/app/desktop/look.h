// What the window manager and the screen show of a widget.
#pragma once

#include <QAbstractItemView>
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
  View->scrollTo(Index);
  QTest::qWait(50);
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
}

}  // namespace vrlb::test
