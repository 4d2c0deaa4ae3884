#include "app/application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>

namespace vrlb {

namespace {

// The style's own look, with a focus frame that can be seen: two pixels in
// the palette's highlight colour (the default one is a faint line).
class TFocusStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  void drawPrimitive(PrimitiveElement Element, const QStyleOption* Option, QPainter* Painter,
                     const QWidget* Widget) const override {
    if (Element != PE_FrameFocusRect) return QProxyStyle::drawPrimitive(Element, Option, Painter, Widget);
    Ring(Option->rect, Option->palette, Painter);
  }
  // Buttons and combo boxes draw their focus in their own painting.
  void drawControl(ControlElement Element, const QStyleOption* Option, QPainter* Painter,
                   const QWidget* Widget) const override {
    QProxyStyle::drawControl(Element, Option, Painter, Widget);
    if (Element == CE_PushButtonBevel && (Option->state & State_HasFocus)) Ring(Option->rect, Option->palette, Painter);
  }
  void drawComplexControl(ComplexControl Control, const QStyleOptionComplex* Option, QPainter* Painter,
                          const QWidget* Widget) const override {
    QProxyStyle::drawComplexControl(Control, Option, Painter, Widget);
    if (Control == CC_ComboBox && (Option->state & State_HasFocus)) Ring(Option->rect, Option->palette, Painter);
  }

 private:
  static void Ring(const QRect& Rect, const QPalette& Palette, QPainter* Painter) {
    Painter->save();
    Painter->setRenderHint(QPainter::Antialiasing, false);
    Painter->setPen(QPen(Palette.color(QPalette::Highlight), 2));
    Painter->setBrush(Qt::NoBrush);
    Painter->drawRect(QRectF(Rect).adjusted(1, 1, -1, -1));
    Painter->restore();
  }
};

// The icon the package installs in the icon theme; beside the program
// (installed, or in its build tree) when no theme has it.
QIcon ProgramIcon() {
  QIcon icon = QIcon::fromTheme("vrlb");
  if (!icon.isNull()) return icon;
  const QString here = QCoreApplication::applicationDirPath();
  for (const QString& file :
       {here + "/../share/icons/hicolor/scalable/apps/vrlb.svg", here + "/../share/icons/hicolor/48x48/apps/vrlb.png",
        QString(VRLB_SOURCE_DIR "/packaging/icons/vrlb-48.png")})
    if (QFileInfo::exists(file)) return QIcon(file);
  return {};
}

}  // namespace

void SetUpApplication() {
  QApplication::setApplicationName("vrlb");
  // No display name: Qt would append it to every caption, and the window
  // manager would then cut the captions' own words (the questions, the
  // warning of the complete erase) to make room for it.
  QGuiApplication::setApplicationDisplayName(QString());
  // The desktop entry the windows belong to (vrlb.desktop).
  QGuiApplication::setDesktopFileName("vrlb");
  QApplication::setWindowIcon(ProgramIcon());
  QApplication::setStyle(new TFocusStyle(QApplication::style()->name()));
}

}  // namespace vrlb
