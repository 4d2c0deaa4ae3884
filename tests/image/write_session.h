// Writing one session of a recordable disc in the drive through the device
// layer, as another burner would have: for tests that read later sessions back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "device/zrDrvLib.h"

namespace vrlb::test {

// Writes image (made for the next writable address) as one session left open
// for another: track at once on a CD, incremental recording on a DVD-R/RW.
inline void WriteSession(TSCSIDevice& dev, const std::string& image) {
  dev.SetFinalizeDisc(false);
  dev.SetIncrementalDVD(true);
  ASSERT_TRUE(dev.SetWriteParams(false, true, false, dev.DiscType())) << dev.LastError();
  ASSERT_TRUE(dev.ReadTrackInformation(255)) << dev.LastError();
  uint32_t at = dev.TrackInfo().NextWritable;
  const uint32_t blocks = static_cast<uint32_t>(image.size() / 2048);
  for (uint32_t done = 0; done < blocks;) {
    // 16 blocks, a fixed packet of incremental DVD recording.
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(16, blocks - done));
    ASSERT_TRUE(
        dev.Write10(at, n, reinterpret_cast<const uint8_t*>(image.data()) + size_t{done} * 2048, n * 2048u, 0x50))
        << dev.LastError();
    at += n;
    done += n;
  }
  ASSERT_TRUE(dev.FlushCache(60000, false)) << dev.LastError();
  ASSERT_TRUE(dev.CloseTrack(false, false)) << dev.LastError();
  ASSERT_TRUE(dev.WaitForReady(60000, 100));
}

}  // namespace vrlb::test
