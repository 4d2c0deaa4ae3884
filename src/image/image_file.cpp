#include "image/image_file.h"

#include <algorithm>
#include <vector>

#include "image/ecma119_records.h"
#include "writer/zrCDBC.h"

namespace vrlb {

ESourceFileChanged::ESourceFileChanged(std::vector<std::string> files)
    : EFileError(files.empty() ? std::string() : files.front(), "read: file is shorter than when it was added", 0),
      files_(std::move(files)) {}

namespace {

// Appends exactly `sectors` whole sectors to image: the first `size` bytes of the
// source, then zeros. Returns false when the source ended before `size` bytes.
bool CopyPadded(TStream& image, const std::string& source, int64_t size, int64_t sectors) {
  constexpr int64_t kChunk = 32 * kSectorSize;
  static thread_local std::vector<uint8_t> buffer(kChunk);
  TFileStream in(source, fmOpenRead);
  int64_t remaining = size;
  int64_t left = sectors * kSectorSize;
  bool complete = true;
  while (left > 0) {
    const int64_t chunk = std::min(left, kChunk);
    int64_t got = 0;
    const int64_t want = std::min(remaining, chunk);
    while (complete && got < want) {
      const int64_t n = in.Read(buffer.data() + got, want - got);
      if (n == 0) complete = false;
      got += n;
    }
    std::fill(buffer.begin() + got, buffer.begin() + chunk, 0);
    image.WriteBuffer(buffer.data(), chunk);
    remaining -= got;
    left -= chunk;
  }
  return complete;
}

}  // namespace

int32_t TVRLBurner::SaveToISOFile(const std::string& FileName, bool Sync) {
  if (!Sync) throw EVrlbError("ASYNCHRONOUS IMAGE WRITING IS NOT AVAILABLE IN THIS BUILD");
  if (MetaStream->Size() == 0) throw EVrlbError("THE COMPILATION IS NOT PLANNED");
  MetaStream->SaveToFile(FileName);
  TFileStream image(FileName, fmOpenReadWrite);
  image.Seek(0, TSeekOrigin::soEnd);
  std::vector<std::string> changed;
  if (Bootable && !CopyPadded(image, BootImage, BootImageSize, BootImageSize / kSectorSize))
    changed.push_back(BootImage);
  std::vector<std::string> files = WriteFiles(image);
  changed.insert(changed.end(), files.begin(), files.end());
  if (!changed.empty()) throw ESourceFileChanged(std::move(changed));
  return 1;
}

std::vector<std::string> TVRLBurner::WriteFiles(TStream& Image) {
  std::vector<std::string> changed;
  for (int32_t i = 0; i < DirCounter; ++i) WriteFiles_r(Dirs[i]->Entries, Image, changed);
  return changed;
}

void TVRLBurner::WriteFiles_r(TFEntry* Entry, TStream& Image, std::vector<std::string>& Changed) {
  for (const TFEntry* e = Entry; e; e = e->Next) {
    // The same entries the file area gave sectors to (SetFileAddress).
    if ((e->Attr & faDirectory) || e->Imported || e->SourcePath.empty() || e->Size <= 0) continue;
    if (!CopyPadded(Image, e->SourcePath, e->Size, Sectors(e->Size))) Changed.push_back(e->SourcePath);
  }
}

}  // namespace vrlb
