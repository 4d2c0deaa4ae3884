#include <QApplication>

#include "app/application.h"
#include "app/desktop/desktop_session.h"
#include "platform/Clock.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

// The tests of the program on a desktop: one X server with a window manager
// and one session bus for the whole run, the application set up as the
// program sets it up.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  vrlb::SetTimeScale(0.001);
  vrlb::test::DesktopSession desktop;
  QApplication app(argc, argv);
  vrlb::SetUpApplication();
  return RUN_ALL_TESTS();
}
