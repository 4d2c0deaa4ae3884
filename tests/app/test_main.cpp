#include "app/xvfb_session.h"

int main(int argc, char** argv) { return vrlb::test::RunQtTests(argc, argv); }
