// Layout planning of an image: every address is fixed here before the first
// byte of metadata is written, and the metadata writers only serialise.
#include "image/layout.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "image/compilation.h"
#include "platform/FileSearch.h"
#include "platform/Unicode.h"

namespace vrlb {

const std::string& TreeName(const TFEntry& e, TTree tree) {
  return tree == TTree::Joliet ? e.LongName : e.ShortName;
}

namespace {

bool IsDirectory(const TFEntry& e) { return (e.Attr & faDirectory) != 0; }

std::string JolietBytes(const std::string& text) {
  const std::vector<uint8_t> ucs2 = Ucs2BE(text);
  return std::string(ucs2.begin(), ucs2.end());
}

// The zone's offset from UTC in seconds at instant t; false when unknown.
bool OffsetAtInstant(time_t t, long& offset) {
  struct tm lt {};
  if (localtime_r(&t, &lt) == nullptr) return false;
  offset = lt.tm_gmtoff;
  return true;
}

// The offset from UTC in minutes that the local zone had at local time dt,
// daylight saving included. Worked out with localtime_r alone: mktime reads
// the zone file again on every call, a file-system look-up per record.
// An offset o fits when the instant dt - o has offset o. Of the offsets in
// force a day around dt, the largest that fits is taken (a local time that
// occurs twice is read as daylight time), and for a local time that the
// change to daylight time skipped, the largest of them: the same choice as
// mktime with the daylight flag left open.
int32_t UtcOffsetMinutesAt(TDateTime dt) {
  struct tm fields = CalendarFields(dt);
  const time_t local = timegm(&fields);  // the local fields read as UTC
  long candidates[3];
  if (!OffsetAtInstant(local - 86400, candidates[0]) || !OffsetAtInstant(local, candidates[1]) ||
      !OffsetAtInstant(local + 86400, candidates[2]))
    return StandardUtcOffsetMinutes();
  long largest = candidates[0];
  long fitting = 0;
  bool fits = false;
  for (const long o : candidates) {
    largest = std::max(largest, o);
    long there = 0;
    if (OffsetAtInstant(local - o, there) && there == o && (!fits || o > fitting)) {
      fitting = o;
      fits = true;
    }
  }
  return static_cast<int32_t>((fits ? fitting : largest) / 60);
}

std::string NameBytes(const std::string& name, TTree tree) {
  return tree == TTree::Joliet ? JolietBytes(name) : name;
}

}  // namespace

std::string JolietName(const std::string& longName, bool dotAdded) {
  std::string name = longName;
  if (dotAdded && !name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c == '*' || c == '/' || c == ':' || c == ';' || c == '?' || c == '\\') c = '_';
  return name;
}

std::string JolietName(const TFEntry& e) { return JolietName(e.LongName, e.DotAdded && !IsDirectory(e)); }

std::string RecordIdentifier(const TFEntry& e, TTree tree) {
  const std::string& name = TreeName(e, tree);
  if (name == ".") return std::string(1, '\0');
  if (name == "..") return std::string(1, '\1');
  if (tree == TTree::Joliet) {
    const std::string joliet = JolietName(e);
    return NameBytes(IsDirectory(e) ? joliet : joliet + ";1", tree);
  }
  return NameBytes(IsDirectory(e) ? name : name + ";1", tree);
}

std::string PathTableIdentifier(const TDEntry& d, TTree tree) {
  if (d.Parent == &d) return std::string(1, '\0');
  return NameBytes(tree == TTree::Joliet ? JolietName(d.LongName, false) : d.ShortName, tree);
}

void SetDateTime(const TFEntry* F, TDirectoryRecord& R) {
  // The offset that belonged to this local time (summer or winter), not the
  // zone's standard offset; the year field ends with 2155.
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(F->DateTime, y, mo, d, h, mi, s, ms);
  TDateTime dt = F->DateTime;
  if (y > 2155) dt = EncodeDateTime(2155, 12, 31, 23, 59, 59);
  if (y < 1900) dt = EncodeDateTime(1900, 1, 1, 0, 0, 0);
  R.Date = EncodeRecordingDate(dt, static_cast<int8_t>(UtcOffsetMinutesAt(dt) / 15));
}

int64_t RecordsOf(const TFEntry& e, TTree tree) {
  if (IsDirectory(e)) return 1;
  return TDirectoryRecord::ExtentsFor(tree == TTree::Joliet ? e.SizeJ : e.Size);
}

int64_t DirectorySectors(const TDEntry& D, TTree tree) {
  return PackDirectory(D, tree, [](TRecordKind, const TFEntry*, int, const std::string&, int64_t) {}).Sectors();
}

bool TCompilation::PrepareISO() { return Prepare(true, nullptr); }

bool TCompilation::Prepare(bool ForImage, TDEntry* ImportInto) {
  // A boot image with no bytes counts as missing: a catalogue would point at
  // the sector of whatever follows it.
  TSearchRec boot;
  if (BootImage.empty() || !FileExists(BootImage) || (FindPath(BootImage, boot) && boot.Size == 0)) Bootable = false;
  StartAddress = 0;
  FCopyImported = ForImage;
  if (!ForImage) {
    // Without a drive a disc plan is refused rather than planned as if the
    // disc were blank.
    if (FDiscPlanner == nullptr) throw EVrlbError("DISC PLANS ARE NOT AVAILABLE WITHOUT A DRIVE");
    FDiscPlanner->DiscSteps(*this, ImportInto);
  }
  // The look-up indexes of the listings serve tree editing; planning and the
  // write do without them, and an edit after this rebuilds the one it needs.
  for (int32_t i = 0; i < FTables.DirCounter; ++i) FTables.Dirs[static_cast<size_t>(i)]->Lookup.Index.reset();
  OrderPathTables(FTables);
  MetaStream->Clear();

  const bool joliet = JolietFileSystem();
  int64_t pos = (static_cast<int64_t>(StartAddress) + kSystemAreaSectors) * kSectorSize;
  PVDAddress = pos;
  if (Bootable) {
    pos += kSectorSize;
    BootRecordAddress = pos;
  }
  pos += kSectorSize;
  PVDCopyAddress = pos;
  if (joliet) {
    pos += kSectorSize;
    JolietVDAddress = pos;
  }
  pos += kSectorSize;
  TerminatorAddress = pos;
  pos += kSectorSize;
  PathTableLAddress = pos;
  const int64_t pathTableBytes = PathTableWidth();
  pos += pathTableBytes;
  PathTableMAddress = pos;
  pos += pathTableBytes;
  PathTableLAddressJ = pos;
  if (joliet) {
    const int64_t pathTableBytesJ = PathTableWidthJ();
    pos += pathTableBytesJ;
    PathTableMAddressJ = pos;
    pos += pathTableBytesJ;
  }
  DirRecordsAddress = pos;
  DirRecordsSize = FileAndDirDescriptorWidth();
  pos += DirRecordsSize;
  if (joliet) {
    DirRecordsAddressJ = pos;
    DirRecordsSizeJ = FileAndDirDescriptorWidthJ();
    pos += DirRecordsSizeJ;
  }
  if (Bootable) {
    TFileStream bootFile(BootImage, fmOpenRead);
    BootCatalogAddress = pos;
    pos += kSectorSize;
    BootImageAddress = pos;
    BootImageSize = Sectors(bootFile.Size()) * kSectorSize;
    pos += BootImageSize;
  }
  FirstFileAddress = pos;
  FileSectors = SetFileAddress();
  EndSector = Sectors(FileSectors * kSectorSize + pos);

  // The stream takes its planned size at once: grown write by write it would
  // be copied on every doubling and, for a while, held twice. What the
  // writers leave unwritten is cut off below and caught by the check.
  const int64_t metaEnd = Bootable ? BootImageAddress : FirstFileAddress;
  const int64_t metaBytes = metaEnd - static_cast<int64_t>(StartAddress) * kSectorSize;
  MetaStream->SetSize(metaBytes);
  MetaStream->SetPosition(0);
  for (int i = 0; i < kSystemAreaSectors; ++i) MetaStream->WriteBuffer(ZeroSector.data(), kSectorSize);
  WritePVD();
  if (Bootable) WriteBVD();
  WritePVD();
  if (joliet) WriteJVD();
  WriteTVD();
  WritePathTable(DirRecordsAddress / kSectorSize, false);
  WritePathTable(DirRecordsAddress / kSectorSize, true);
  if (joliet) {
    WritePathTableJ(DirRecordsAddressJ / kSectorSize, false);
    WritePathTableJ(DirRecordsAddressJ / kSectorSize, true);
  }
  WriteFileAndDirDescriptor(DirRecordsAddress / kSectorSize, FirstFileAddress / kSectorSize);
  if (joliet) WriteFileAndDirDescriptorJ(DirRecordsAddressJ / kSectorSize, FirstFileAddress / kSectorSize);
  if (Bootable) WriteBootCatalog();

  // The writers follow the plan byte for byte; a difference here is a defect
  // that would put every later sector at the wrong address.
  if (MetaStream->Position() < MetaStream->Size()) MetaStream->SetSize(MetaStream->Position());
  if (MetaStream->Size() != metaBytes) throw EAssertionFailed("layout", __LINE__);

  ImageSize = EndSector - StartAddress;
  return true;
}

int64_t TCompilation::SetFileAddress() {
  FileArea.clear();
  FCopiedImports.clear();
  // One item per file with data: sized once instead of grown by doubling.
  size_t items = 0;
  for (int32_t i = 0; i < FTables.FileCounter; ++i) {
    const TFEntry* f = FTables.Files[static_cast<size_t>(i)];
    if ((!f->Imported || FCopyImported) && !IsDirectory(*f) && f->Size > 0) ++items;
  }
  FileArea.reserve(items);
  int64_t next = 0;
  for (int32_t i = 0; i < FTables.DirCounter; ++i) next = SetFileAddress_r(FTables.Dirs[i], next);
  return next;
}

int64_t TCompilation::SetFileAddress_r(TDEntry* Dir, int64_t First) {
  for (TFEntry* e = Dir->Entries; e; e = e->Next) {
    if (e->Imported) {
      // An image cannot point at the disc: the file's data are copied into
      // the file area. Its Address stays the disc's sector, where they are
      // read from, and where a later disc plan points again.
      if (FCopyImported && !IsDirectory(*e) && e->Size > 0) {
        if (First > std::numeric_limits<int32_t>::max()) throw ERecordError("file area exceeds 2^31 sectors");
        const int64_t sector = FirstFileAddress / kSectorSize + First;
        FileArea.push_back({e, sector, e->Size});
        FCopiedImports[e] = sector;
        First += Sectors(e->Size);
      }
      continue;
    }
    if (IsDirectory(*e)) {
      if (e->Dir) {
        e->Address = e->Dir->ExtentSector;
        e->AddressJ = e->Dir->ExtentSectorJ;
        e->Size = e->Dir->ExtentSize;
        e->SizeJ = e->Dir->ExtentSizeJ;
      }
    } else if (e->Size > 0) {
      if (First > std::numeric_limits<int32_t>::max()) throw ERecordError("file area exceeds 2^31 sectors");
      e->SizeJ = e->Size;
      e->Address = e->AddressJ = static_cast<int32_t>(First);
      FileArea.push_back({e, FirstFileAddress / kSectorSize + First, e->Size});
      First += Sectors(e->Size);
    } else {
      e->SizeJ = 0;
      e->Address = e->AddressJ = 0;
    }
  }
  return First;
}

namespace {

int64_t PathTableBytes(const std::vector<TDEntry*>& table, int32_t count, TTree tree) {
  int64_t size = 0;
  for (int32_t i = 0; i < count; ++i)
    size += TPathTableRecord::LengthFor(PathTableIdentifier(*table[i], tree).size());
  return size;
}

// Sizes every extent of one tree in Dirs order and returns the sum of their sizes.
int64_t PlaceExtents(const TCompilationTables& tables, TTree tree) {
  int64_t sectors = 0;
  for (int32_t i = 0; i < tables.DirCounter; ++i) {
    TDEntry* d = tables.Dirs[i];
    const int64_t n = DirectorySectors(*d, tree);
    if (sectors > std::numeric_limits<int32_t>::max()) throw ERecordError("directory area exceeds 2^31 sectors");
    (tree == TTree::Joliet ? d->ExtentSectorJ : d->ExtentSector) = static_cast<int32_t>(sectors);
    (tree == TTree::Joliet ? d->ExtentSizeJ : d->ExtentSize) = n * kSectorSize;
    sectors += n;
  }
  return sectors * kSectorSize;
}

}  // namespace

int64_t TCompilation::PathTableWidth() {
  const int64_t size = PathTableBytes(FTables.PathTable, FTables.DirCounter, TTree::Iso9660);
  if (size > std::numeric_limits<int32_t>::max()) throw ERecordError("path table too large");
  PathTableSize = static_cast<int32_t>(size);
  return Sectors(size) * kSectorSize;
}

int64_t TCompilation::PathTableWidthJ() {
  const int64_t size = PathTableBytes(FTables.PathTableJ, FTables.DirCounter, TTree::Joliet);
  if (size > std::numeric_limits<int32_t>::max()) throw ERecordError("path table too large");
  PathTableSizeJ = static_cast<int32_t>(size);
  return Sectors(size) * kSectorSize;
}

int64_t TCompilation::FileAndDirDescriptorWidth() { return PlaceExtents(FTables, TTree::Iso9660); }
int64_t TCompilation::FileAndDirDescriptorWidthJ() { return PlaceExtents(FTables, TTree::Joliet); }

int64_t TCompilation::GetImageSize() const {
  constexpr int64_t kMinimumSectors = 300;
  return WritePostGap() && ImageSize < kMinimumSectors ? kMinimumSectors : ImageSize;
}

namespace {

// The first 40 characters of a name, padded with blanks.
std::string Column40(const std::string& name) {
  constexpr size_t kWidth = 40;
  const size_t len = Utf8Length(name);
  return len >= kWidth ? Utf8Left(name, kWidth) : name + std::string(kWidth - len, ' ');
}

}  // namespace

void TCompilation::Print_D1() {
  for (int32_t i = 0; i < FTables.DirCounter; ++i) {
    const TDEntry* d = FTables.Dirs[i];
    Log("(" + IntToDec(i + 1, 2, " ") + ") " + d->Path, 1);
    Log(std::string(102, '-'), 1);
    if (d->Entries) Print_Files(d->Entries);
  }
  Log(" ", 1);
}

void TCompilation::Print_Files(TFEntry* List) {
  int k = 1;
  for (const TFEntry* e = List; e; e = e->Next, ++k) {
    const std::string head = IntToDec(k, 3, " ") + " " + Column40(e->LongName);
    if (e->Attr == faDirectory)
      Log(head + "  <<dir>> ", 1);
    else
      Log(head + " " + IntToDec(e->Size, 8, " ") + "   " + e->SourcePath, 1);
  }
  Log(" ", 1);
}

}  // namespace vrlb
