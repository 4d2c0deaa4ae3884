#include "app/xvfb_session.h"

// Qt's accessibility bridge asks the session bus for its address through
// libdbus, which keeps one buffer for the life of the process: not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main(int argc, char** argv) { return vrlb::test::RunQtTests(argc, argv); }
