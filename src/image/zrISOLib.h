// The compilation tree: directories (TDEntry) and listing entries (TFEntry),
// registered in tables of fixed capacity, plus the identifier, ordering and
// numeric helpers of the image builder.
//
// The process has one set of tables that every burner component works on
// (ProcessTables, also reachable under the unit-level names Files, Dirs, ...).
// Tables have no lock; a tree must not change while a write runs.
#pragma once

#include "vrlb_export.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FileSearch.h"

namespace vrlb {

struct TFEntry;
struct TListingIndex;

// The look-up index of one listing, built and kept by tree editing. A copy of
// a directory starts without one (it is rebuilt from the listing on demand).
class TListingIndexSlot {
 public:
  TListingIndexSlot() = default;
  TListingIndexSlot(const TListingIndexSlot&) {}
  // Dropping the index is right for a self-assignment too: it is rebuilt on demand.
  TListingIndexSlot& operator=(const TListingIndexSlot&) {  // NOLINT(bugprone-unhandled-self-assignment)
    Index.reset();
    return *this;
  }
  std::shared_ptr<TListingIndex> Index;
};

// One directory.
struct VRLB_EXPORT TDEntry {
  std::string ShortName;            // ISO 9660 name; root "CD_ROOT"
  std::string LongName;             // Joliet and display name; root "CD Root Directory"
  int64_t ExtentSize = 0;           // bytes of the ISO 9660 record extent (multiple of 2048)
  int64_t ExtentSizeJ = 0;          // bytes of the Joliet record extent
  std::string Path;                 // "\" + upper-case long names from the root's child, joined by "\"
  int32_t ExtentSector = 0;         // relative to the ISO 9660 record area
  int32_t ExtentSectorJ = 0;        // relative to the Joliet record area
  uint8_t Level = 0;                // root 1
  int32_t Number = 0;               // path-table number, root 1
  TDEntry* Parent = nullptr;        // the root is its own parent
  TFEntry* Entries = nullptr;       // first entry of the listing
  TListingIndexSlot Lookup;         // names of the listing, for tree editing
  TPosixAttrs Posix;                // the source folder's, for Rock Ridge (Mode 0: none)
  uint32_t Links = 0;               // Rock Ridge link count: 2 and one per subdirectory (set by the plan)
  int32_t ContinuationSectors = 0;  // system use continuation areas after the ISO 9660 extent (set by the plan)
};

// One entry of a listing: a file or a subdirectory.
struct VRLB_EXPORT TFEntry {
  std::string ShortName;   // ISO 9660 name without ";1"
  std::string LongName;    // Joliet name, look-up key (case-insensitive)
  std::string SourcePath;  // local source; empty for directories and imported files
  TDateTime DateTime = 0;  // recording date, local time
  int64_t Size = 0;        // file size; directory entry: ISO 9660 extent size
  int64_t SizeJ = 0;       // file size; directory entry: Joliet extent size
  int32_t Address = 0;     // new file: sector relative to the file area; imported: absolute
  int32_t AddressJ = 0;
  int32_t Attr = 0;  // 16 directory, 2 hidden, 32 archive; other bits kept
  // The flags sit together: one entry per file, and padding after each would
  // cost 16 bytes of every entry.
  bool Imported = false;      // data lies in an earlier session at Address
  bool ResetArchive = false;  // clear the source's archive attribute after a write
  // The file's name had no dot: LongName ends with one added for the ISO 9660
  // identifier (README.;1), which the Joliet identifier leaves out.
  bool DotAdded = false;
  TDEntry* Dir = nullptr;  // a directory entry's own TDEntry
  TFEntry* Next = nullptr;
  // What the source had beyond name, size and date (Mode 0: nothing known);
  // a Rock Ridge image records it.
  TPosixAttrs Posix{};
  // A symbolic link recorded as one (Rock Ridge only: the Joliet tree leaves
  // it out): its target as written. Empty for everything else.
  std::string LinkTarget;
  // The name Rock Ridge records when it differs from LongName (a name longer
  // than Joliet holds, cut there); empty otherwise.
  std::string RockRidgeName;
  // Set by a Rock Ridge plan: an earlier name of the same file (device and
  // inode), whose data this name points at; null for the first.
  const TFEntry* SameData = nullptr;
  // Set by a Rock Ridge plan: the file serial number and link count its
  // records carry (names of one file share both).
  uint32_t Serial = 0, Links = 0;

  // A device, FIFO or socket recorded as one (Rock Ridge only, like a
  // link: the Joliet tree leaves it out). It has no data and no source to read.
  bool IsSpecial() const {
    const uint32_t type = Posix.Mode & 0170000;
    return type == 0020000 || type == 0060000 || type == 0010000 || type == 0140000;
  }
};

// The operating system's time-zone record, reduced to what the image needs.
struct VRLB_EXPORT TTimeZoneInformation {
  int32_t Bias = 0;  // minutes: UTC = local time + Bias (standard time)
  std::string StandardName;
};

class TCompilationTree;

// The storage of one compilation tree: every record in creation order and the
// same directories in the two path-table orders, with the counters and
// capacities. The tables own the records; slots 0 .. counter - 1 are used, the
// rest are null.
struct VRLB_EXPORT TCompilationTables {
  std::vector<TFEntry*> Files;
  std::vector<TDEntry*> Dirs;        // creation order, slot 0 the root
  std::vector<TDEntry*> PathTable;   // ISO 9660 path-table order after planning
  std::vector<TDEntry*> PathTableJ;  // Joliet path-table order after planning
  int32_t MaxFiles = 0;
  int32_t MaxDirs = 0;
  int32_t FileCounter = 0;
  int32_t DirCounter = 0;
  // The trees working on these tables, in the order they attached.
  std::vector<TCompilationTree*> Attached;

  constexpr TCompilationTables() = default;
  TCompilationTables(const TCompilationTables&) = delete;
  TCompilationTables& operator=(const TCompilationTables&) = delete;
  // Frees every record. Every tree attached must be gone by then.
  ~TCompilationTables();

  // Frees every record and sets the capacities; every slot null.
  void Reset(int32_t maxFiles, int32_t maxDirs);
};

// The tables of the process: every burner works on this one tree. They are
// never destroyed, so that a component that outlives static destruction still
// finds them.
VRLB_EXPORT TCompilationTables& ProcessTables();

// The process tables under their unit-level names.
extern VRLB_EXPORT std::vector<TFEntry*>& Files;
extern VRLB_EXPORT std::vector<TDEntry*>& Dirs;
extern VRLB_EXPORT std::vector<TDEntry*>& PathTable;
extern VRLB_EXPORT std::vector<TDEntry*>& PathTableJ;
extern VRLB_EXPORT int32_t& MaxFiles;
extern VRLB_EXPORT int32_t& MaxDirs;
extern VRLB_EXPORT int32_t& FileCounter;
extern VRLB_EXPORT int32_t& DirCounter;
extern VRLB_EXPORT bool DirectoryFirst;
extern VRLB_EXPORT TTimeZoneInformation TimeZoneInformation;
extern VRLB_EXPORT int16_t TimeZoneDiff;  // -Bias / 15, truncated toward zero
extern VRLB_EXPORT std::array<uint8_t, 2048> ZeroSector;

// Reads the local zone into TimeZoneInformation and sets TimeZoneDiff.
VRLB_EXPORT void ReadTimeZone();

// Fixed-width text fields: the first len characters of s, padded with blanks.
VRLB_EXPORT void CopyToArray(const std::string& s, uint8_t* a, int len);
// The same as 16-bit big-endian characters; len is a byte count (even).
VRLB_EXPORT void CopyToArrayW(const std::string& s, uint8_t* a, int len);

// The short name of a directory created by name or of an entry read from an
// earlier session: the first 13 characters, upper case, every character
// outside "!" .. "z" (codes 33 to 122) replaced by "_".
VRLB_EXPORT std::string ShortNameOf(const std::string& name);

// Orders one listing by insertion into a new list; equal keys end up reversed.
// With DirectoryFirst and flag, directories precede files.
VRLB_EXPORT void SortFiles(TFEntry*& list, bool flag);

// Gap-halving exchange sorts over slots 1 .. n (slot 0, the root, never
// moves); afterwards slot i gets Number i + 1.
VRLB_EXPORT void SortLevel(std::vector<TDEntry*>& a, int n);
VRLB_EXPORT void SortNumber(std::vector<TDEntry*>& a, int n);
VRLB_EXPORT void SortParent(std::vector<TDEntry*>& a, int n);
VRLB_EXPORT void SortLN(std::vector<TDEntry*>& a, int n, bool joliet);
VRLB_EXPORT void SortPN(std::vector<TDEntry*>& a, int n, bool joliet);

// Puts PathTable and PathTableJ into path-table order (root first, then by
// parent number, siblings by short name) and numbers every directory.
VRLB_EXPORT void OrderPathTables(TCompilationTables& Tables = ProcessTables());

// 2048-byte sectors occupied by a byte count, rounded up.
VRLB_EXPORT int64_t Sectors(int64_t bytes);
VRLB_EXPORT int32_t MSF2LBA(uint8_t h, uint8_t m, uint8_t s, uint8_t f);
// Decimal digits of value, preceded by (width - digits) copies of pad.
VRLB_EXPORT std::string IntToDec(int64_t value, int width, const std::string& pad);
// From the last "\" before the final character to the end.
VRLB_EXPORT std::string ExtractLastDir(const std::string& path);

}  // namespace vrlb
