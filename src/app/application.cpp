#include "app/application.h"

#include <QApplication>
#include <QGuiApplication>

namespace vrlb {

void SetUpApplication() {
  QApplication::setApplicationName("vrlb");
  // No display name: Qt would append it to every caption, and the window
  // manager would then cut the captions' own words (the questions, the
  // warning of the complete erase) to make room for it.
  QGuiApplication::setApplicationDisplayName(QString());
  // The desktop entry the windows belong to (vrlb.desktop).
  QGuiApplication::setDesktopFileName("vrlb");
}

}  // namespace vrlb
