// Layout planning of an image: every address is fixed here before the first
// byte of metadata is written, and the metadata writers only serialise.
#include "image/image_plan.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "image/checksum_entries.h"
#include "image/checksums.h"
#include "image/layout.h"
#include "image/rock_ridge_write.h"
#include "platform/DateTime.h"
#include "platform/Error.h"
#include "platform/FileSearch.h"

namespace vrlb {

namespace {

bool IsDirectory(const TFEntry& e) { return (e.Attr & faDirectory) != 0; }

}  // namespace

TImagePlan::TImagePlan(TCompilationTree& Tree)
    : MetaStream(std::make_unique<TMemoryStream>()),
      FTree(Tree),
      FRockRidgeWriter(std::make_unique<TRockRidgeWriter>()),
      FChecksumEntries(std::make_unique<TChecksumEntries>()) {}

TImagePlan::~TImagePlan() = default;

bool TImagePlan::RockRidgeKeepOwners() const { return FRockRidgeWriter->KeepOwners(); }
void TImagePlan::SetRockRidgeKeepOwners(bool v) { FRockRidgeWriter->SetKeepOwners(v); }

void TImagePlan::CheckBootImage() {
  TSearchRec boot;
  if (BootImage.empty() || !FileExists(BootImage) || (FindPath(BootImage, boot) && boot.Size == 0)) Bootable = false;
}

void TImagePlan::Clear() {
  MetaStream->Clear();
  FileArea.clear();
  FCopiedImports.clear();
}

bool TImagePlan::Build(int32_t Start, bool CopyImported) {
  CheckBootImage();
  StartAddress = Start;
  FCopyImported = CopyImported;
  FTree.ReleaseLookups();
  TCompilationTables& tables = FTree.Tables();
  OrderPathTables(tables);
  MetaStream->Clear();
  FSystemUse.Remove(FRockRidgeWriter.get());
  FMoves.reset();
  if (FRockRidge) {
    FSystemUse.Add(FRockRidgeWriter.get(), true);
    // The root stands for no source: the volume's date, else that of its
    // newest entry (the same tree gives the same image).
    int64_t rootTime = 0;
    TDateTime rootDate = 0;
    for (const TFEntry* e = FTree.RootDir->Entries; e != nullptr; e = e->Next) {
      rootTime = std::max(rootTime, e->Posix.Mode != 0 ? e->Posix.Modified : DateTimeToUnix(e->DateTime));
      rootDate = std::max(rootDate, e->DateTime);
    }
    FRockRidgeWriter->SetDefaultTime(DateCreation() != 0 ? DateTimeToUnix(DateCreation()) : rootTime);
    // Folders deeper than ISO 9660 allows move in its tree (Rock Ridge
    // shows them where they are); without Rock Ridge they stay deep.
    auto moves = std::make_unique<TIsoRelocation>();
    if (PlanRelocation(tables, DateCreation() != 0 ? DateCreation() : rootDate, *moves)) FMoves = std::move(moves);
    NumberForRockRidge();
  }
  // Each file's record names its entry of the checksum array, after Rock Ridge's entries.
  FSystemUse.Remove(FChecksumEntries.get());
  if (FRecordChecksums) {
    FChecksumEntries->Begin(CopyImported, FRockRidge);
    FSystemUse.Add(FChecksumEntries.get());
  }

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
  ChecksumSector = ChecksumSectors = 0;
  if (FRecordChecksums) {
    // One entry for the metadata, one for the boot image, one per file.
    ChecksumSector = EndSector;
    ChecksumSectors = ChecksumAreaSectors(1 + (Bootable ? 1 : 0) + FileArea.size(),
                                          static_cast<uint64_t>(EndSector - static_cast<int64_t>(StartAddress)));
    EndSector += ChecksumSectors;
    // The array's entries follow the stream: the metadata, the boot image, the file area in order.
    std::unordered_map<const TFEntry*, uint32_t> index;
    index.reserve(FileArea.size());
    const uint32_t first = Bootable ? 2 : 1;
    for (size_t i = 0; i < FileArea.size(); ++i) index.emplace(FileArea[i].Entry, first + static_cast<uint32_t>(i));
    FChecksumEntries->SetArray(ChecksumSector, std::move(index));
  }

  // The stream takes its planned size at once: grown write by write it would
  // be copied on every doubling and, for a while, held twice. What the
  // writers leave unwritten is cut off below and caught by the check.
  const int64_t metaEnd = Bootable ? BootImageAddress : FirstFileAddress;
  const int64_t metaBytes = metaEnd - static_cast<int64_t>(StartAddress) * kSectorSize;
  MetaStream->SetSize(metaBytes);
  MetaStream->SetPosition(0);
  FRecordDates = std::make_unique<TRecordDates>();
  struct ForgetDates {
    std::unique_ptr<TRecordDates>& Dates;
    ~ForgetDates() { Dates.reset(); }
  } forgetDates{FRecordDates};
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

int64_t TImagePlan::SetFileAddress() {
  const TCompilationTables& tables = FTree.Tables();
  FileArea.clear();
  FCopiedImports.clear();
  // One item per file with data: sized once instead of grown by doubling.
  size_t items = 0;
  for (int32_t i = 0; i < tables.FileCounter; ++i) {
    const TFEntry* f = tables.Files[static_cast<size_t>(i)];
    if ((!f->Imported || FCopyImported) && !IsDirectory(*f) && f->Size > 0 && (!FRockRidge || f->SameData == nullptr))
      ++items;
  }
  FileArea.reserve(items);
  int64_t next = 0;
  for (int32_t i = 0; i < tables.DirCounter; ++i) next = SetFileAddress_r(tables.Dirs[i], next);
  return next;
}

int64_t TImagePlan::SetFileAddress_r(TDEntry* Dir, int64_t First) {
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
    } else if (FRockRidge && e->SameData != nullptr) {
      // Another name of a file placed already: its data once.
      e->SizeJ = e->Size;
      e->Address = e->AddressJ = e->SameData->Address;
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

// Sets Size to the bytes of one tree's path table; returns them rounded up to whole sectors.
int64_t PathTableWidthOf(const std::vector<TDEntry*>& table, int32_t count, TTree tree, int32_t& Size) {
  int64_t size = 0;
  for (int32_t i = 0; i < count; ++i) size += TPathTableRecord::LengthFor(PathTableIdentifier(*table[i], tree).size());
  if (size > std::numeric_limits<int32_t>::max()) throw ERecordError("path table too large");
  Size = static_cast<int32_t>(size);
  return Sectors(size) * kSectorSize;
}

// Sizes every extent of one tree in Dirs order (with moved folders, in
// the relocation's order) and returns the sum of their sizes; Su (null: none) lays out the
// continuation areas on the way.
int64_t PlaceExtents(const TCompilationTables& tables, TTree tree, TSystemUse* su, TIsoRelocation* moves) {
  int64_t sectors = 0;
  if (su != nullptr) su->BeginPlan();
  const auto place = [&](TDEntry* d) {
    if (su != nullptr) su->BeginDirectory();
    const int64_t n = DirectorySectors(*d, tree, su, moves);
    if (sectors > std::numeric_limits<int32_t>::max()) throw ERecordError("directory area exceeds 2^31 sectors");
    (tree == TTree::Joliet ? d->ExtentSectorJ : d->ExtentSector) = static_cast<int32_t>(sectors);
    (tree == TTree::Joliet ? d->ExtentSizeJ : d->ExtentSize) = n * kSectorSize;
    // The directory's continuation areas follow its extent.
    const int64_t ce = su != nullptr ? su->ContinuationSectors() : 0;
    if (tree == TTree::Iso9660) d->ContinuationSectors = static_cast<int32_t>(ce);
    sectors += n + ce;
  };
  if (moves != nullptr) {
    // Readers that go through an image front to back need each folder's
    // extent after its parent's, the moved ones after the folder keeping
    // them (TIsoRelocation::Extents).
    for (TDEntry* d : moves->Extents) place(d);
    moves->MovedEntry.Address = moves->MovedDir.ExtentSector;
    moves->MovedEntry.Size = moves->MovedDir.ExtentSize;
  } else {
    for (int32_t i = 0; i < tables.DirCounter; ++i) place(tables.Dirs[i]);
  }
  return sectors * kSectorSize;
}

}  // namespace

int64_t TImagePlan::PathTableWidth() {
  const TCompilationTables& t = FTree.Tables();
  if (FMoves) {
    int64_t size = 0;
    for (const TDEntry* d : FMoves->PathTable)
      size += TPathTableRecord::LengthFor(FMoves->PathTableIdentifier(*d).size());
    if (size > std::numeric_limits<int32_t>::max()) throw ERecordError("path table too large");
    PathTableSize = static_cast<int32_t>(size);
    return Sectors(size) * kSectorSize;
  }
  return PathTableWidthOf(t.PathTable, t.DirCounter, TTree::Iso9660, PathTableSize);
}

int64_t TImagePlan::PathTableWidthJ() {
  const TCompilationTables& t = FTree.Tables();
  return PathTableWidthOf(t.PathTableJ, t.DirCounter, TTree::Joliet, PathTableSizeJ);
}

int64_t TImagePlan::FileAndDirDescriptorWidth() {
  return PlaceExtents(FTree.Tables(), TTree::Iso9660, IsoSystemUse(), FMoves.get());
}
int64_t TImagePlan::FileAndDirDescriptorWidthJ() {
  return PlaceExtents(FTree.Tables(), TTree::Joliet, nullptr, nullptr);
}

void TImagePlan::NumberForRockRidge() {
  const TCompilationTables& t = FTree.Tables();
  // Folders: "." and ".." of each, and one ".." in each subfolder. Files
  // are numbered after the folders (whose serial is their path-table number).
  for (int32_t i = 0; i < t.DirCounter; ++i) t.Dirs[static_cast<size_t>(i)]->Links = 2;
  // Names of one file (device and inode) share its serial number and its
  // data; only files with more than one link are looked up.
  struct TFirst {
    TFEntry* Entry;
    uint32_t Names;
  };
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, TFirst>>> same;
  // The folder of moved folders, when there is one, is numbered after the
  // tree's folders.
  uint32_t serial = static_cast<uint32_t>(t.DirCounter);
  if (FMoves && FMoves->OwnKeeper()) {
    TDEntry& moved = FMoves->MovedDir;
    moved.Number = static_cast<int32_t>(++serial);
    moved.Links = 2 + static_cast<uint32_t>(FMoves->Moved.size());
    ++t.Dirs[0]->Links;
  }
  for (int32_t i = 0; i < t.DirCounter; ++i) {
    TDEntry* d = t.Dirs[static_cast<size_t>(i)];
    for (TFEntry* e = d->Entries; e != nullptr; e = e->Next) {
      e->SameData = nullptr;
      if (e->Dir != nullptr) {
        ++d->Links;
        e->Serial = static_cast<uint32_t>(e->Dir->Number);
        e->Links = 0;
        continue;
      }
      e->Links = 1;
      if (e->Posix.Links > 1 && e->LinkTarget.empty() && !e->Imported && e->Posix.Mode != 0) {
        auto& bucket = same[e->Posix.Inode];
        TFirst* first = nullptr;
        for (auto& [device, f] : bucket)
          if (device == e->Posix.Device) first = &f;
        if (first != nullptr) {
          // The source may have changed size between the two listings: one
          // extent can only hold one size.
          if (first->Entry->Size == e->Size) {
            e->SameData = first->Entry;
            e->Serial = first->Entry->Serial;
            ++first->Names;
            continue;
          }
        } else {
          bucket.push_back({e->Posix.Device, TFirst{e, 1}});
        }
      }
      e->Serial = ++serial;
    }
  }
  if (same.empty()) return;
  for (int32_t i = 0; i < t.FileCounter; ++i) {
    TFEntry* e = t.Files[static_cast<size_t>(i)];
    const TFEntry* first = e->SameData != nullptr ? e->SameData : e;
    if (first->Posix.Links <= 1 || e->Dir != nullptr) continue;
    const auto it = same.find(first->Posix.Inode);
    if (it == same.end()) continue;
    for (const auto& [device, f] : it->second)
      if (f.Entry == first) e->Links = f.Names;
  }
}

int64_t TImagePlan::GetImageSize() const {
  constexpr int64_t kMinimumSectors = 300;
  return WritePostGap() && ImageSize < kMinimumSectors ? kMinimumSectors : ImageSize;
}

}  // namespace vrlb
