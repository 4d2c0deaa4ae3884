// vrlb: the desktop program. One main window in which the user picks a drive
// and a speed, puts a compilation together and writes it. Files and folders
// named on the command line start the compilation.
#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

#include "app/application.h"
#include "app/command_line.h"
#include "app/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  vrlb::SetUpApplication();

  QCommandLineParser parser;
  parser.setApplicationDescription(vrlb::kProgramTitle);
  parser.addHelpOption();
  parser.addPositionalArgument("paths", "Files and folders to put in the compilation.", "[PATH...]");
  parser.process(app);

  vrlb::TForm1 Form1;
  Form1.show();
  for (const QString& path : vrlb::AddPathArguments(Form1, parser.positionalArguments()))
    std::fprintf(stderr, "vrlb: no such file or folder: %s\n", path.toLocal8Bit().constData());
  return app.exec();
}
