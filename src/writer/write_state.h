// The lifetime of the one write of the process.
#pragma once

#include "platform/Thread.h"

namespace vrlb {

// How the write's threads are started (the cache and the writer). A test
// stands in for the system to make a thread creation fail; the default resumes it.
using TStartThread = void (*)(TThread& Thread);
extern TStartThread StartWriteThread;

}  // namespace vrlb
