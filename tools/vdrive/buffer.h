// The drive's buffer when the drive records no faster than a set rate (the
// `write_rate` setting or a `slow` fault): writes fill it; once it is full, or
// the host flushes it, the drive records from it at that rate in drive time;
// running empty while a track still expects data is an underrun.
#pragma once

#include <cstdint>

#include "vdrive/drive.h"

namespace vdrive {

uint64_t BufferBytes(const DriveConfig& cfg);
// kB/s (bytes per drive millisecond) the drive records at; 0 when it keeps up with any host.
uint32_t RecordingRate(const Cmd& c);
// Bytes the buffer holds now, after what was recorded since the last look.
uint64_t BufferFill(Cmd& c);
// Takes the data of a write into the buffer: true when accepted (after
// waiting for room when the drive waits), false when the command has been
// answered instead (long write in progress, busy, or a recording lost to an
// underrun).
bool TakeIntoBuffer(Cmd& c, uint64_t bytes);
// No more data for now: the drive records what the buffer holds. With wait,
// returns when it is empty (0); otherwise returns the drive ms it will take.
uint32_t FlushBuffer(Cmd& c, bool wait);
// At the end of a command that began at commandStart (ms): the span the
// emulator spent storing after it took the data into the buffer, beyond a few
// milliseconds, is not drive time (see buffer.cpp); true when it held the clock.
bool HoldForOwnWork(Cmd& c, uint64_t commandStart);

}  // namespace vdrive
