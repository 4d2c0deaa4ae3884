// Turning the compilation tree into ECMA-119 / Joliet records: identifiers,
// recording dates and the walk that packs one directory's records into
// sectors. Sizing (layout planning) and writing both go through PackDirectory,
// so the planned extent sizes and the written bytes cannot disagree.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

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

// Walks the records of directory D in the order they are recorded: "." and
// ".." unless the listing starts with an entry named ".", then the listing.
// For each calls visit(kind, entry (null for Self/Parent), pad, identifier,
// part, systemUse), where pad is the count of zero bytes that close the
// sector before the record, part numbers the records of a file of 4 GiB or
// more (one per extent, in order, all with the same identifier; 0 for the
// others) and systemUse the bytes of the record's system use field. Those
// come from Su (null: none, as for the Joliet tree), which writes them to
// SuOut when the metadata is written (null while planning). Returns the
// packer: Sectors() is the extent's sector count and Rest() the zero bytes
// that end it. Throws ERecordError naming the entry when a record would not
// fit its length byte.
template <class Visit>
TSectorPacker PackDirectory(const TDEntry& D, TTree tree, TSystemUse* Su, uint8_t* SuOut, Visit&& visit) {
  TSectorPacker packer;
  static const std::string kSelfId(1, '\0'), kParentId(1, '\1');
  constexpr int kDotLength = TDirectoryRecord::LengthFor(1);
  TSystemUseRecord r;
  r.Dir = &D;
  if (!D.Entries || TreeName(*D.Entries, tree) != ".") {
    r.Kind = TRecordKind::Self;
    int su = Su != nullptr ? Su->Compose(r, TDirectoryRecord::kMaxLength - kDotLength, SuOut) : 0;
    visit(TRecordKind::Self, nullptr, packer.Place(kDotLength + su), kSelfId, 0, su);
    r.Kind = TRecordKind::Parent;
    su = Su != nullptr ? Su->Compose(r, TDirectoryRecord::kMaxLength - kDotLength, SuOut) : 0;
    visit(TRecordKind::Parent, nullptr, packer.Place(kDotLength + su), kParentId, 0, su);
  }
  r.Kind = TRecordKind::Entry;
  for (const TFEntry* e = D.Entries; e; e = e->Next) {
    // A link recorded as one lives in the Rock Ridge view of the ISO 9660 tree alone.
    if (tree == TTree::Joliet && !e->LinkTarget.empty()) continue;
    const std::string id = RecordIdentifier(*e, tree);
    // The one length of the record for sizing and writing: the identifier's
    // and what the system use composition keeps in the record.
    const int length = TDirectoryRecord::LengthFor(id.size());
    if (length > TDirectoryRecord::kMaxLength)
      throw ERecordError("name too long for a directory record: " + D.Path + "\\" + e->LongName);
    r.Entry = e;
    const int64_t parts = RecordsOf(*e, tree);
    for (int64_t part = 0; part < parts; ++part) {
      r.Part = part;
      const int su = Su != nullptr ? Su->Compose(r, TDirectoryRecord::kMaxLength - length, SuOut) : 0;
      visit(TRecordKind::Entry, e, packer.Place(length + su), id, part, su);
    }
  }
  return packer;
}

// The sector counts of a directory's extent in one tree, its system use
// composed by Su (null: none).
int64_t DirectorySectors(const TDEntry& D, TTree tree, TSystemUse* Su = nullptr);

}  // namespace vrlb
