/*
 * Fills in the missing accessible names of a window and the widgets under it, trying the caller's
 * table first, then a button's or label's caption, then the tool tip of a widget that takes focus.
 */
#include "app/accessible.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

namespace vrlb {

QString CaptionText(QString Text) {
  // Doubled ampersands are parked as character 1, so that removing the single ones spares them:
  // "R&&D &Now" becomes "R&D Now".
  Text.replace("&&", QString(QChar(1)));
  Text.remove('&');
  Text.replace(QChar(1), "&");
  return Text;
}

namespace {

QString CaptionOf(const QWidget* W) {
  if (const auto* b = qobject_cast<const QAbstractButton*>(W)) return CaptionText(b->text());
  if (const auto* l = qobject_cast<const QLabel*>(W)) return CaptionText(l->text());
  return {};
}

}  // namespace

void DescribeControls(QWidget* Window, const QHash<QString, QString>& Names) {
  QList<QWidget*> widgets = Window->findChildren<QWidget*>();
  widgets.prepend(Window);
  for (QWidget* w : widgets) {
    if (w->accessibleName().isEmpty()) {
      QString name = Names.value(w->objectName());
      // A caption of punctuation alone ("...") names nothing.
      const QString caption = CaptionOf(w).trimmed();
      if (name.isEmpty() && caption.contains(QRegularExpression("\\w"))) name = caption;
      if (name.isEmpty() && w->focusPolicy() != Qt::NoFocus) name = w->toolTip();
      if (!name.isEmpty()) w->setAccessibleName(name);
    }
    if (w->accessibleDescription().isEmpty() && !w->toolTip().isEmpty()) w->setAccessibleDescription(w->toolTip());
  }
}

}  // namespace vrlb
