// vrlb: the desktop program. One main window in which the user picks a drive
// and a speed, puts a compilation together and writes it.
#include <QApplication>

#include "app/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("vrlb");
  QApplication::setApplicationDisplayName(vrlb::kProgramTitle);
  vrlb::TForm1 Form1;
  Form1.show();
  return app.exec();
}
