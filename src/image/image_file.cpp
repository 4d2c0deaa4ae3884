#include "image/image_file.h"

#include <algorithm>
#include <set>
#include <vector>

#include "catalogue/zrConst.h"
#include "image/compilation.h"
#include "image/ecma119_records.h"

namespace vrlb {

ESourceFileChanged::ESourceFileChanged(std::vector<std::string> files)
    : EFileError(files.empty() ? std::string() : files.front(), "copy in full (it is shorter than when it was planned)", 0),
      files_(std::move(files)) {}

namespace {

// Appends exactly `sectors` whole sectors to image: the first `size` bytes of the
// source, then zeros. Returns the bytes taken from the source (fewer than size
// when it ended early).
int64_t CopyPadded(TStream& image, const std::string& source, int64_t size, int64_t sectors) {
  constexpr int64_t kChunk = 32 * kSectorSize;
  static thread_local std::vector<uint8_t> buffer(kChunk);
  TFileStream in(source, fmOpenRead);
  int64_t copied = 0;
  bool ended = false;
  for (int64_t left = sectors * kSectorSize; left > 0;) {
    const int64_t chunk = std::min(left, kChunk);
    const int64_t want = std::clamp<int64_t>(size - copied, 0, chunk);
    int64_t got = 0;
    while (!ended && got < want) {
      const int64_t n = in.Read(buffer.data() + got, want - got);
      ended = n == 0;
      got += n;
    }
    std::fill(buffer.begin() + got, buffer.begin() + chunk, 0);
    image.WriteBuffer(buffer.data(), chunk);
    copied += got;
    left -= chunk;
  }
  return copied;
}

// One item of the file area in its planned sectors; an item without a source
// is zero-filled there.
void WriteItem(TStream& image, const TFileAreaItem& item, std::vector<std::string>& changed) {
  const std::string& source = item.Entry->SourcePath;
  const int64_t sectors = Sectors(item.Bytes);
  if (source.empty()) {
    for (int64_t i = 0; i < sectors; ++i) image.WriteBuffer(ZeroSector.data(), kSectorSize);
  } else if (CopyPadded(image, source, item.Bytes, sectors) < item.Bytes) {
    changed.push_back(source);
  }
}

}  // namespace

int32_t TCompilation::SaveToISOFile(const std::string& FileName) {
  if (MetaStream->Size() == 0) throw EVrlbError(LoadResString(ERR_NOTPLANNED));
  MetaStream->SaveToFile(FileName);
  TFileStream image(FileName, fmOpenReadWrite);
  image.Seek(0, TSeekOrigin::soEnd);
  std::vector<std::string> changed;
  // The plan kept only the boot image's size in whole sectors.
  if (Bootable && Sectors(CopyPadded(image, BootImage, BootImageSize, BootImageSize / kSectorSize)) * kSectorSize <
                      BootImageSize)
    changed.push_back(BootImage);
  std::vector<std::string> files = WriteFiles(image);
  changed.insert(changed.end(), files.begin(), files.end());
  if (!changed.empty()) throw ESourceFileChanged(std::move(changed));
  return 1;
}

std::vector<std::string> TCompilation::WriteFiles(TStream& Image) {
  std::vector<std::string> changed;
  for (const TFileAreaItem& item : FileArea) WriteItem(Image, item, changed);
  return changed;
}

void TCompilation::WriteFiles_r(TFEntry* Entry, TStream& Image, std::vector<std::string>& Changed) {
  std::set<const TFEntry*> listing;
  for (const TFEntry* e = Entry; e; e = e->Next) listing.insert(e);
  for (const TFileAreaItem& item : FileArea)
    if (listing.count(item.Entry)) WriteItem(Image, item, Changed);
}

}  // namespace vrlb
