// Turning the compilation tree into ECMA-119 / Joliet records: identifiers,
// recording dates and the walk that packs one directory's records into
// sectors. Sizing (layout planning) and writing both go through PackDirectory,
// so the planned extent sizes and the written bytes cannot disagree.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/ecma119_records.h"
#include "image/system_use.h"
#include "image/zrISOLib.h"

namespace vrlb {

// Which tree a record belongs to.
enum class TTree { Iso9660, Joliet };

// The name that identifies an entry in one tree: ShortName or LongName.
const std::string& TreeName(const TFEntry& e, TTree tree);

// The name an entry is recorded under in the Joliet tree (without ";1"): the
// long name without a dot that was only added for ISO 9660, the characters
// Joliet forbids (* / : ; ? \) replaced by "_".
std::string JolietName(const std::string& longName, bool dotAdded);
std::string JolietName(const TFEntry& e);

// Identifier bytes of an entry's directory record: ISO 9660 the short name
// (files + ";1"), Joliet the long name (files + ";1") as UCS-2 big-endian;
// an entry named "." gives the byte 0 and ".." the byte 1.
std::string RecordIdentifier(const TFEntry& e, TTree tree);
// Identifier bytes of a directory in the path table (the root: the byte 0).
std::string PathTableIdentifier(const TDEntry& d, TTree tree);

// The recording dates of one plan by the second of local time they stand
// for. Working one out takes several localtime_r calls, and every entry has
// a record in each tree, many of them dated the same second. Kept for one
// planning only: the zone may change between two.
class TRecordDates {
 public:
  TRecordingDate Of(TDateTime LocalTime);

 private:
  std::unordered_map<int64_t, TRecordingDate> FBySecond;
};

// Fills the recording date of R from the entry's local DateTime with the
// offset from UTC of that local time; years past 2155 are clamped. Dates
// (may be null) keeps the dates worked out so far.
void SetDateTime(const TFEntry* F, TDirectoryRecord& R, TRecordDates* Dates = nullptr);

// The directory records of an entry in one tree: one per extent of a file.
int64_t RecordsOf(const TFEntry& e, TTree tree);

// The ISO 9660 tree of a Rock Ridge plan whose folders go deeper than
// ECMA-119 allows (eight levels, the root the first; RRIP 4.1.5): every
// folder that would lie deeper is kept in a folder of the root named
// "rr_moved" (Rock Ridge) / RR_MOVED (ISO 9660), as other writers do, where
// its record carries RE; where it was, a file record with CL points at it,
// and its ".." record carries PL naming the parent it was taken from. The
// Rock Ridge view is the tree; the Joliet tree keeps its folders where they
// are. The moved folders keep their TDEntry (extent, listing); only their
// ISO 9660 parent and path-table place differ, kept here beside the tree.
struct TIsoRelocation {
  static constexpr int kMaxDepth = 8;
  TDEntry MovedDir;    // the folder keeping the moved ones (not in the tables)
  TFEntry MovedEntry;  // its record in the root
  // Where the moved ones are kept: MovedDir, or a folder of the tree that
  // has its name already (it lists its own entries, then the moved ones).
  TDEntry* Keeper = nullptr;
  bool OwnKeeper() const { return Keeper == &MovedDir; }
  // Each moved folder's entry in its parent's listing and its identifier in MovedDir.
  struct TMoved {
    const TFEntry* Entry = nullptr;
    std::string Identifier;
  };
  std::vector<TMoved> Moved;  // MovedDir's listing, by identifier
  std::unordered_map<const TDEntry*, size_t> MovedIndex;
  // The ISO 9660 path table: the root, then by ISO 9660 level, MovedDir included.
  std::vector<TDEntry*> PathTable;
  std::unordered_map<const TDEntry*, int32_t> Number;  // ISO 9660 path-table number
  // The order of the ISO 9660 extents: each folder, then the trees of its
  // subfolders in turn, the folder keeping the moved ones first in the
  // root and the moved ones in it shallowest first (as genisoimage lays them
  // out: readers that go through an image front to back follow them so).
  std::vector<TDEntry*> Extents;

  bool IsMoved(const TDEntry& d) const { return MovedIndex.count(&d) != 0; }
  // D's parent in the ISO 9660 tree.
  const TDEntry& ParentOf(const TDEntry& d) const { return IsMoved(d) ? *Keeper : *d.Parent; }
  int32_t NumberOf(const TDEntry& d) const;
  // D's identifier in the ISO 9660 path table.
  std::string PathTableIdentifier(const TDEntry& d) const;
};

// Works out the relocation of the tree in Tables (after OrderPathTables),
// with the date Date for the folder of moved ones; false, Out left as it
// is, when no folder lies deeper than kMaxDepth.
bool PlanRelocation(const TCompilationTables& Tables, TDateTime Date, TIsoRelocation& Out);

// Walks the records of directory D in the order they are recorded: "." and
// ".." unless the listing starts with an entry named ".", then the listing.
// For each calls visit(kind, entry (null for Self/Parent), pad, identifier,
// part, systemUse, role), where pad is the count of zero bytes that close
// the sector before the record, part numbers the records of a file of 4 GiB
// or more (one per extent, in order, all with the same identifier; 0 for the
// others), systemUse the bytes of the record's system use field and role its
// part in a relocation. Those come from Su (null: none, as for the Joliet
// tree), which writes them to SuOut when the metadata is written (null while
// planning). With Moves (ISO 9660 tree only) the walk follows the relocated
// tree: the root lists the folder of moved ones, a moved folder's record in
// its parent is a placeholder, and Moves->MovedDir lists them. Returns the
// packer: Sectors() is the extent's sector count and Rest() the zero bytes
// that end it. Throws ERecordError naming the entry when a record would not
// fit its length byte.
template <class Visit>
TSectorPacker PackDirectory(const TDEntry& D, TTree tree, TSystemUse* Su, uint8_t* SuOut, Visit&& visit,
                            const TIsoRelocation* Moves = nullptr) {
  TSectorPacker packer;
  static const std::string kSelfId(1, '\0'), kParentId(1, '\1');
  constexpr int kDotLength = TDirectoryRecord::LengthFor(1);
  const TIsoRelocation* moves = tree == TTree::Iso9660 ? Moves : nullptr;
  TSystemUseRecord r;
  r.Dir = &D;
  if (!D.Entries || TreeName(*D.Entries, tree) != ".") {
    r.Kind = TRecordKind::Self;
    int su = Su != nullptr ? Su->Compose(r, TDirectoryRecord::kMaxLength - kDotLength, SuOut) : 0;
    visit(TRecordKind::Self, nullptr, packer.Place(kDotLength + su), kSelfId, 0, su, TRelocationRole::None);
    r.Kind = TRecordKind::Parent;
    if (moves != nullptr && moves->IsMoved(D)) {
      r.IsoParent = moves->Keeper;
      r.OriginalParent = D.Parent;
    }
    su = Su != nullptr ? Su->Compose(r, TDirectoryRecord::kMaxLength - kDotLength, SuOut) : 0;
    visit(TRecordKind::Parent, nullptr, packer.Place(kDotLength + su), kParentId, 0, su, TRelocationRole::None);
    r.IsoParent = r.OriginalParent = nullptr;
  }
  r.Kind = TRecordKind::Entry;
  const auto record = [&](const TFEntry* e, const std::string& id, TRelocationRole role) {
    // The one length of the record for sizing and writing: the identifier's
    // and what the system use composition keeps in the record.
    const int length = TDirectoryRecord::LengthFor(id.size());
    if (length > TDirectoryRecord::kMaxLength)
      throw ERecordError("name too long for a directory record: " + D.Path + "\\" + e->LongName);
    r.Entry = e;
    r.Role = role;
    const int64_t parts = role == TRelocationRole::Placeholder ? 1 : RecordsOf(*e, tree);
    for (int64_t part = 0; part < parts; ++part) {
      r.Part = part;
      const int su = Su != nullptr ? Su->Compose(r, TDirectoryRecord::kMaxLength - length, SuOut) : 0;
      visit(TRecordKind::Entry, e, packer.Place(length + su), id, part, su, role);
    }
  };
  const auto movedOnes = [&] {
    for (const TIsoRelocation::TMoved& m : moves->Moved) record(m.Entry, m.Identifier, TRelocationRole::Moved);
  };
  if (moves != nullptr && &D == &moves->MovedDir) {
    movedOnes();
    return packer;
  }
  // The folder of moved ones sits among the root's records by its identifier.
  const bool root = moves != nullptr && D.Parent == &D && moves->OwnKeeper();
  const std::string movedId = root ? RecordIdentifier(moves->MovedEntry, tree) : std::string();
  bool movedDone = !root;
  for (const TFEntry* e = D.Entries; e; e = e->Next) {
    // A link, device, FIFO or socket recorded as one lives in the Rock Ridge
    // view of the ISO 9660 tree alone.
    if (tree == TTree::Joliet && (!e->LinkTarget.empty() || e->IsSpecial())) continue;
    const std::string id = RecordIdentifier(*e, tree);
    if (!movedDone && movedId < id) {
      record(&moves->MovedEntry, movedId, TRelocationRole::None);
      movedDone = true;
    }
    const bool moved = moves != nullptr && e->Dir != nullptr && moves->IsMoved(*e->Dir);
    record(e, id, moved ? TRelocationRole::Placeholder : TRelocationRole::None);
  }
  if (!movedDone) record(&moves->MovedEntry, movedId, TRelocationRole::None);
  if (moves != nullptr && &D == moves->Keeper) movedOnes();
  return packer;
}

// The sector counts of a directory's extent in one tree, its system use
// composed by Su (null: none), Moves the relocation of the ISO 9660 tree
// (null: none).
int64_t DirectorySectors(const TDEntry& D, TTree tree, TSystemUse* Su = nullptr, const TIsoRelocation* Moves = nullptr);

}  // namespace vrlb
