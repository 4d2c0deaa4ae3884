// Shared helpers of the pipeline tests: a compilation built entry by entry
// (for the cache, which reads the planned file area) or through the burner
// (for whole image writes), and a consumer that drains a cache as a writer
// would.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/image_checks.h"
#include "platform/Clock.h"
#include "writer/zrCache.h"
#include "writer/zrCDBC.h"

namespace vrlb::test {

// What a writer received from a cache.
struct Drained {
  std::vector<int32_t> lengths;
  std::string bytes;
};

// Takes blocks until GetFirst says the data ended.
inline Drained DrainCache(TCacheThread& cache) {
  Drained out;
  static uint8_t buffer[kCacheBlockBytes];
  for (;;) {
    const int32_t n = cache.Queue().GetFirst(buffer);
    if (n == 0) return out;
    if (n < 0) {
      std::this_thread::yield();
      continue;
    }
    out.lengths.push_back(n);
    out.bytes.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
}

inline std::string SectorPadded(const std::string& data) {
  return data + std::string(static_cast<size_t>(Sectors(static_cast<int64_t>(data.size())) * 2048) - data.size(), '\0');
}

// A compilation made of hand-built entries in the root listing, with the
// metadata stream and the byte stream a cache must deliver for it.
class CacheCompilation : public ::testing::Test {
 public:
  void SetUp() override { burner.ClearAll(65535, 8191); }

  void SetMetadata(size_t bytes) {
    std::string m(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) m[i] = static_cast<char>('A' + i % 23);
    meta.Clear();
    meta.WriteBuffer(m.data(), static_cast<int64_t>(m.size()));
    metaPart = m;
  }

  // A boot image of `actual` bytes that the plan gave `planned` bytes (whole sectors).
  void AddBoot(int64_t actual, int64_t planned) {
    boot = tmp / "boot.img";
    WriteFile(boot, Content("boot", actual));
    bootPlanned = planned;
    bootPart = Content("boot", std::min(actual, planned));
    bootPart.resize(static_cast<size_t>(planned), '\0');
  }

  // Plans the file area of the entries added and starts a cache on it.
  // `extents`: whole blocks of regular files go by reference (image files).
  std::unique_ptr<TCacheThread> Start(int32_t cacheSize = kDefaultCacheSize, bool pad = false, int64_t total = -1,
                                      bool extents = false) {
    burner.SetFileAddress();
    const auto metadata = std::shared_ptr<const TMemoryStream>(&meta, [](const TMemoryStream*) {});
    TImageStream stream = PlannedImageStream(metadata, boot, bootPlanned, burner.Compilation().FileArea,
                                             total < 0 ? Total() : total, pad ? kMinimumTrackBytes : 0);
    auto queue = std::make_shared<TBlockQueue>(cacheSize, stream.Bytes());
    return std::make_unique<TCacheThread>(std::move(queue), std::move(stream), extents);
  }

  // A file entry whose recorded size is `recorded`; the file on disk holds
  // `actual` bytes (recorded when negative).
  TFEntry* AddFile(const std::string& name, int64_t recorded, int64_t actual = -1, int32_t attr = faArchive) {
    const std::string content = Content(name, actual < 0 ? recorded : actual);
    const std::string path = tmp / name;
    WriteFile(path, content);
    TFEntry* e = AddEntry(name, recorded, path, attr);
    if ((attr & faDirectory) == 0 && recorded > 0) {
      std::string delivered = content.substr(0, static_cast<size_t>(recorded));
      delivered.resize(static_cast<size_t>(recorded), '\0');
      filePart += SectorPadded(delivered);
    }
    return e;
  }

  TFEntry* AddEntry(const std::string& name, int64_t size, const std::string& source, int32_t attr) {
    TFEntry* e = nullptr;
    burner.New_F(e);
    e->LongName = e->ShortName = name;
    e->Size = size;
    e->SourcePath = source;
    e->Attr = attr;
    TFEntry** tail = &burner.RootDir->Entries;
    while (*tail) tail = &(*tail)->Next;
    *tail = e;
    return e;
  }

  static std::string Content(const std::string& name, int64_t bytes) {
    std::string c(static_cast<size_t>(bytes), '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(name[0] + i % 7);
    return c;
  }

  // Metadata, boot image and files as the writer must receive them.
  std::string Expected() const { return metaPart + bootPart + filePart; }
  int64_t Total() const { return static_cast<int64_t>(Expected().size()); }

  TempDir tmp;
  TVRLBurner burner;
  TMemoryStream meta;
  std::string boot;
  int64_t bootPlanned = -1;
  std::string metaPart, bootPart, filePart;
};

inline bool IsOpenInThisProcess(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0 && st.st_ino == target.st_ino && st.st_dev == target.st_dev) return true;
  }
  return false;
}

}  // namespace vrlb::test
