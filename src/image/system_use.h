// The system use field of directory records (SUSP 1.12): what an image
// records after each record's identifier, composed of parts.
//
// A part contributes whole SUSP entries to the records it cares about. It
// is asked twice per record, by the same directory walk (PackDirectory):
// while the plan sizes the directory extents it says how long each of its
// entries is (Plan), and while the metadata is written it writes those
// entries (Write). TSystemUse, the one object both passes go through, places
// the entries: as many as fit stay in the record, the rest move to
// continuation areas (a CE entry in the record, chained on when one area is
// not enough) in sectors that the plan lays out right after the extent of
// the directory holding the record (readers that read an image front to
// back meet them after the record, as with other writers' images).
// Sizing and writing share its placement code, so the extents, the
// continuation area and every later sector stay where the plan put them;
// an entry written longer or shorter than planned stops the write.
//
// To add entries to the records (beside Rock Ridge's): derive from
// TSystemUsePart, give Plan and Write, and Add the part to the plan's
// SystemUse() before it is built. Parts are asked in the order they were
// added, and their entries are recorded in that order. Plan and Write must
// be cheap: they run for every record of the tree, twice. The SP entry that
// tells readers SUSP entries follow comes with Rock Ridge (RockRidge on the
// plan); without it a part's entries stand alone.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/zrISOLib.h"

namespace vrlb {

// Which record of a directory a visit is about.
enum class TRecordKind { Self, Parent, Entry };

// What a record is in the relocation of folders deeper than the ISO 9660
// tree may go (Rock Ridge, RRIP 4.1.5): the file record that stands where a
// moved folder was (it points at the folder), or the moved folder's own
// record in the folder that keeps the moved ones.
enum class TRelocationRole : uint8_t { None, Placeholder, Moved };

// The record a part is asked about.
struct TSystemUseRecord {
  TRecordKind Kind = TRecordKind::Entry;
  const TDEntry* Dir = nullptr;    // the directory whose extent holds the record
  const TFEntry* Entry = nullptr;  // Kind Entry: the entry; else null
  int64_t Part = 0;                // extent number of a file recorded in several extents
  // Kind Parent: the folder ".." stands for in the ISO 9660 tree when that
  // is not Dir->Parent (Dir was moved); null otherwise.
  const TDEntry* IsoParent = nullptr;
  // Kind Parent of a moved folder: its parent in the tree (null otherwise).
  const TDEntry* OriginalParent = nullptr;
  TRelocationRole Role = TRelocationRole::None;  // Kind Entry
  // The directory the record stands for: Self Dir, Parent Dir's parent in
  // the tree the record is in, Entry its own TDEntry (null for a file).
  const TDEntry* Folder() const {
    if (Kind == TRecordKind::Parent) return IsoParent != nullptr ? IsoParent : Dir->Parent;
    return Kind == TRecordKind::Self ? Dir : Entry->Dir;
  }
  bool IsRootSelf() const { return Kind == TRecordKind::Self && Dir->Parent == Dir; }
};

// Where the layout put things, for entries that point at sectors (known
// only when the metadata is written).
struct TSystemUseSite {
  int64_t DirBase = 0;   // absolute sector of the ISO 9660 directory area
  int64_t FileBase = 0;  // absolute sector of the file area
};

// The lengths of the entries one record gets, in order.
class TSystemUseSizes {
 public:
  static constexpr int kMaxEntries = 48;
  // Adds an entry of Bytes (4 to 255); throws ERecordError beyond kMaxEntries.
  void Add(int Bytes);
  int Count() const { return count_; }
  int operator[](int i) const { return bytes_[static_cast<size_t>(i)]; }
  int Total() const { return total_; }
  void Clear() { count_ = total_ = 0; }

 private:
  std::array<uint8_t, kMaxEntries> bytes_{};
  int count_ = 0;
  int total_ = 0;
};

class TSystemUsePart {
 public:
  virtual ~TSystemUsePart() = default;
  // Adds the length of every entry this part records for R (none: nothing).
  virtual void Plan(const TSystemUseRecord& R, TSystemUseSizes& Sizes) const = 0;
  // Writes those entries back to back from Out, each as long as planned.
  virtual void Write(const TSystemUseRecord& R, const TSystemUseSite& Site, uint8_t* Out) const = 0;
};

// The composition of the parts for every record of one tree, and the
// continuation areas it lays out.
class TSystemUse {
 public:
  // Bytes of a CE entry (SUSP 5.1), and of a continuation area at most (one sector).
  static constexpr int kContinuationEntry = 28;
  static constexpr int kAreaBytes = 2048;

  // Parts are not owned; they must outlive the plan's builds.
  // Front puts the part before those added so far (Rock Ridge's SP entry
  // must open the root's field).
  void Add(const TSystemUsePart* Part, bool Front = false);
  void Remove(const TSystemUsePart* Part);
  bool Empty() const { return parts_.empty(); }

  // Planning: every directory of the tree, in layout order, gets
  // BeginDirectory, then its records go through Compose (Out null);
  // ContinuationSectors then gives the sectors its continuation areas take
  // after its extent.
  void BeginPlan();
  // Writing: the same walk again; Sector is the absolute sector after the
  // directory's extent where its continuation areas go. After the
  // directory's records Continuation holds those sectors' bytes.
  void BeginWrite(const TSystemUseSite& Site);
  void BeginDirectory(int64_t Sector = 0);
  int64_t ContinuationSectors() const { return sectors_; }
  const std::vector<uint8_t>& Continuation() const { return area_; }

  // The system use bytes of R in a record whose identifier leaves Room
  // bytes: returns how many stay in the record (even, so the record stays
  // even); when writing, they are written to Out. Throws ERecordError when
  // a record cannot even hold its CE entry.
  int Compose(const TSystemUseRecord& R, int Room, uint8_t* Out);

 private:
  // Gives Bytes of a continuation area: its sector (relative) and offset.
  void Allocate(int Bytes, int64_t& Sector, int& Offset);
  void PutContinuation(uint8_t* At, int64_t Sector, int Offset, int Bytes) const;

  std::vector<const TSystemUsePart*> parts_;
  bool writing_ = false;
  TSystemUseSite site_;
  int64_t firstSector_ = 0;
  // Continuation areas of the directory so far: sectors and bytes used of the last.
  int64_t sectors_ = 0;
  int used_ = kAreaBytes;
  std::vector<uint8_t> area_;
  TSystemUseSizes sizes_;
  std::vector<int> partEnds_;  // per part: the count of entries up to its last
  std::vector<uint8_t> scratch_;
};

}  // namespace vrlb
