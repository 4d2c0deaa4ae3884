#include "writer/write_state.h"

namespace vrlb {

TStartThread StartWriteThread = [](TThread& Thread) { Thread.Resume(); };

}  // namespace vrlb
