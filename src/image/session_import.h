// Reading an earlier session of a disc back into a compilation, and copying
// its files out. The drive is reached through callbacks, so this stays free
// of device code: the burner wires them to READ (10), READ TOC and the
// session count.
//
// A disc is outside input. The importer never follows "..", reads every
// directory extent at most once per import, bounds the depth of the tree and
// the number of directory sectors it reads, keeps every extent inside the
// disc, and turns names into single path components that cannot leave the
// folder they are extracted to.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "image/compilation.h"

namespace vrlb {

// What the importer needs of the drive holding the disc.
struct TSessionSource {
  // Number of the last complete session, 0 when unknown or none.
  std::function<uint32_t()> SessionsOnDisc;
  // The first sector of session `session` (of the track carrying its number),
  // false when the drive cannot say.
  std::function<bool(uint8_t session, uint32_t& start)> SessionStart;
  // `count` 2048-byte sectors (at most 31) from the absolute sector `lba`.
  std::function<bool(uint32_t lba, uint16_t count, uint8_t* buf)> Read;
  // Sectors of the recorded disc (extents must end within them); 0 when
  // unknown, which leaves only the 32-bit bound.
  std::function<uint64_t()> DiscSectors;
};

// Deepest directory level an import descends to (the root of the session is
// level 1). Real discs stay far below.
inline constexpr int kMaxImportDepth = 100;

class TSessionImport {
 public:
  TSessionImport(TCompilation& Compilation, TSessionSource Source);

  // Merges session Session (-1: the last complete one, above the count: the
  // last) below ImportInto (null: the root). True when a directory tree was read.
  bool ImportSession(int8_t Session, TDEntry* ImportInto);
  // The Joliet / ISO 9660 directory at absolute Sector with Length bytes,
  // merged into Dir with its subdirectories. True when an entry was processed.
  bool ImportSessionDirectoryJ(int32_t Sector, int32_t Length, TDEntry* Dir);
  bool ImportSessionDirectory(int32_t Sector, int32_t Length, TDEntry* Dir);
  // Copies the imported file F to RelativePath ("a/b/name", names from the
  // disc) below the folder DestFolder with F's date. DestFolder is taken as
  // the caller gives it; below it every folder is opened without following a
  // symbolic link (missing ones are made) and one that is a link or no folder
  // is refused by name. The file is written to a new temporary file beside its
  // name and renamed over it once complete, so whatever held the name (a file,
  // a link, a hard link to a file elsewhere, a FIFO) is replaced, never written
  // through. False, with a log line naming the file and the reason, when a
  // read fails (nothing is left behind), when F is no imported file or when the
  // file cannot be made.
  bool ExtractFile(const TFEntry* F, const std::string& DestFolder, const std::string& RelativePath);
  // The same for the path DestPath: its folder as given, its last component replaced.
  bool ExtractFile(const TFEntry* F, const std::string& DestPath);
  // The bytes of F written to the open descriptor Fd (a pipe, say), nothing
  // replaced and no date set. False with a log line as above.
  bool ExtractFileTo(const TFEntry* F, int Fd);

 private:
  // One import of a directory tree: fresh loop, budget and disc bounds.
  bool ImportTree(int32_t Sector, int32_t Length, TDEntry* Dir, bool Joliet);
  bool ReadDirectoryTree(uint32_t Sector, uint32_t Length, TDEntry* Dir, bool Joliet, int Depth);
  void Refuse(const std::string& What) const;
  // F's bytes to Fd; false with Failure set.
  bool CopyFileData(const TFEntry* F, int Fd, std::string& Failure);
  bool CanExtract(const TFEntry* F) const;

  TCompilation& FCompilation;
  TSessionSource FSource;
  uint64_t FDiscSectors = 0;
  // Per import: directory extents already read, directory sectors left.
  std::set<uint32_t> FVisited;
  uint64_t FSectorBudget = 0;
};

// A name read from a disc as one local path component: "/", "\", NUL and
// control characters become "_", and "", "." and ".." become "_".
std::string LocalNameOf(const std::string& DiscName);

}  // namespace vrlb
