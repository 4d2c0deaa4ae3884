// The metadata writers of a plan: they serialise the layout that Build fixed
// into MetaStream, one record type at a time.
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "image/el_torito.h"
#include "image/image_plan.h"
#include "image/layout.h"
#include "platform/FileSearch.h"

namespace vrlb {

namespace {

using TCopiedImports = std::unordered_map<const TFEntry*, int64_t>;

// Identifier of the boot catalog's validation entry.
constexpr const char* kBootCatalogId = "Vorla CD/DVD Burner";

// Sector number of a plan byte address, as the 32-bit fields record it.
uint32_t Sector32(int64_t byteAddressOrSector, bool isByteAddress = true) {
  const int64_t sector = isByteAddress ? byteAddressOrSector / kSectorSize : byteAddressOrSector;
  if (sector < 0 || sector > std::numeric_limits<uint32_t>::max())
    throw ERecordError("sector " + std::to_string(sector) + " does not fit a 32-bit field");
  return static_cast<uint32_t>(sector);
}

void AppendSector(TMemoryStream& out, const std::array<uint8_t, kSectorSize>& sector) {
  out.WriteBuffer(sector.data(), kSectorSize);
}

void AppendZeros(TMemoryStream& out, int64_t count) {
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, kSectorSize);
    out.WriteBuffer(ZeroSector.data(), n);
    count -= n;
  }
}

template <size_t N>
void Text(std::array<uint8_t, N>& field, const std::string& s, bool joliet, int bytes = N) {
  if (joliet) CopyToArrayW(s, field.data(), bytes);
  else CopyToArray(s, field.data(), bytes);
}

TDirectoryRecord DotRecord(const TDEntry& d, TTree tree, int64_t dirBase) {
  TDirectoryRecord r;
  const bool j = tree == TTree::Joliet;
  r.Extent = Sector32(dirBase + (j ? d.ExtentSectorJ : d.ExtentSector), false);
  r.DataLength = static_cast<uint32_t>(j ? d.ExtentSizeJ : d.ExtentSize);
  r.Flags = TDirectoryRecord::kDirectory;
  return r;
}

// The record of extent `part` of entry e. A file of 4 GiB or more lies in
// one run of sectors that its records cut into extents of kExtentBytes, the
// last one holding the rest; each record but the last says more follow.
// Copied: the sectors an image plan gave imported files (null in a disc plan).
TDirectoryRecord EntryRecord(const TFEntry& e, TTree tree, int64_t dirBase, int64_t fileBase, int64_t part,
                             const TCopiedImports* copied, TRecordDates* dates) {
  TDirectoryRecord r;
  const bool j = tree == TTree::Joliet;
  const int64_t offset = part * (TDirectoryRecord::kExtentBytes / kSectorSize);
  const int64_t address = (j ? e.AddressJ : e.Address) + offset;
  int64_t size = j ? e.SizeJ : e.Size;
  if (e.Attr & faDirectory) {
    r.Flags = TDirectoryRecord::kDirectory;
    r.Extent = Sector32(dirBase + address, false);
  } else {
    if (e.Imported && copied != nullptr) {
      // In an image: its copy in the file area; no data, no sector.
      if (const auto it = copied->find(&e); it != copied->end()) r.Extent = Sector32(it->second + offset, false);
    } else if (e.Imported) {
      r.Extent = Sector32(address, false);
    } else if (size > 0) {
      r.Extent = Sector32(fileBase + address, false);
    }
    if (const int64_t parts = TDirectoryRecord::ExtentsFor(size); parts > 1) {
      if (part + 1 < parts) r.Flags |= TDirectoryRecord::kMultiExtent;
      size = std::min(size - part * TDirectoryRecord::kExtentBytes, TDirectoryRecord::kExtentBytes);
    }
  }
  if (e.Attr & faHidden) r.Flags |= TDirectoryRecord::kHidden;
  r.DataLength = static_cast<uint32_t>(size);
  r.VolumeSequence = 1;
  SetDateTime(&e, r, dates);
  // The system use bytes come from the composition PackDirectory asks
  // (image/system_use.h), which sized the record with them.
  return r;
}

void WriteDirectory(TMemoryStream& out, const TDEntry& d, TTree tree, int64_t dirBase, int64_t fileBase,
                    const TCopiedImports* copied, TRecordDates* dates, TSystemUse* su, const TIsoRelocation* moves) {
  uint8_t bytes[TDirectoryRecord::kMaxLength];
  uint8_t systemUse[TDirectoryRecord::kMaxLength];
  if (su != nullptr) su->BeginDirectory(dirBase + d.ExtentSector + d.ExtentSize / kSectorSize);
  const TDEntry& parent = moves != nullptr ? moves->ParentOf(d) : *d.Parent;
  const TSectorPacker packer = PackDirectory(
      d, tree, su, systemUse,
      [&](TRecordKind kind, const TFEntry* e, int pad, const std::string& id, int64_t part, int systemUseBytes,
          TRelocationRole role) {
        AppendZeros(out, pad);
        TDirectoryRecord r;
        if (kind == TRecordKind::Entry) {
          r = EntryRecord(*e, tree, dirBase, fileBase, part, copied, dates);
          // Where a moved folder was: a file of no bytes whose CL entry
          // points at the folder (its extent, which it names as well).
          if (role == TRelocationRole::Placeholder) {
            r.Flags &= static_cast<uint8_t>(~TDirectoryRecord::kDirectory);
            r.DataLength = 0;
          }
        } else {
          // "." and ".." carry no date; their volume sequence number is 1
          // like that of every other record.
          r = DotRecord(kind == TRecordKind::Self ? d : parent, tree, dirBase);
          r.VolumeSequence = 1;
        }
        r.Identifier = id;
        r.Write(bytes, systemUse, systemUseBytes);
        out.WriteBuffer(bytes, TDirectoryRecord::LengthFor(id.size()) + systemUseBytes);
      },
      moves);
  AppendZeros(out, packer.Rest());
  if (su != nullptr) {
    // The continuation areas follow the extent, as the plan placed them.
    if (su->ContinuationSectors() != d.ContinuationSectors) throw EAssertionFailed("system use", __LINE__);
    const std::vector<uint8_t>& area = su->Continuation();
    if (!area.empty()) out.WriteBuffer(area.data(), static_cast<int64_t>(area.size()));
  }
}

// One tree's path table; Moves (null: none) gives the ISO 9660 tree's
// parents, numbers and identifiers when folders moved.
void WritePathTableOf(TMemoryStream& out, const std::vector<TDEntry*>& table, int32_t count, TTree tree, int64_t base,
                      bool bigEndian, const TIsoRelocation* moves) {
  uint8_t bytes[TPathTableRecord::kMaxLength];
  int64_t written = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TDEntry& d = *table[i];
    TPathTableRecord r;
    r.Extent = Sector32(base + (tree == TTree::Joliet ? d.ExtentSectorJ : d.ExtentSector), false);
    const int32_t parent = moves != nullptr ? moves->NumberOf(moves->ParentOf(d)) : d.Parent->Number;
    if (parent < 1 || parent > std::numeric_limits<uint16_t>::max())
      throw ERecordError("directory number " + std::to_string(parent) + " does not fit a path table");
    r.Parent = static_cast<uint16_t>(parent);
    r.Identifier = moves != nullptr ? moves->PathTableIdentifier(d) : PathTableIdentifier(d, tree);
    r.Write(bytes, bigEndian);
    out.WriteBuffer(bytes, r.Length());
    written += r.Length();
  }
  AppendZeros(out, Sectors(written) * kSectorSize - written);
}

}  // namespace

namespace {

// The primary descriptor, or the Joliet one: the same layout with 16-bit text,
// the Joliet tables and extents, and the escape sequence always present.
TVolumeDescriptor VolumeDescriptorOf(const TImagePlan& b, TTree tree) {
  const bool joliet = tree == TTree::Joliet;
  TVolumeDescriptor vd;
  vd.Type = joliet ? TVolumeDescriptor::kSupplementary : TVolumeDescriptor::kPrimary;
  Text(vd.SystemId, b.IdSystem(), joliet);
  Text(vd.VolumeId, b.IdVolume(), joliet);
  // Bytes 72 to 79 stay zero (ECMA-119 8.4.7): readers that check the unused
  // fields refuse a descriptor with anything there and see an empty disc.
  // The size of the session being planned (ImageSize is only set once planning ends).
  vd.VolumeSpaceSize = Sector32(b.EndSector - b.StartAddress, false);
  // Only the supplementary descriptor carries the escape sequence: readers take
  // any descriptor that has one for the Joliet descriptor, and in the primary
  // these bytes are unused and zero (ECMA-119 8.4.8).
  if (joliet) std::copy(kJolietLevel1Escape.begin(), kJolietLevel1Escape.end(), vd.EscapeSequences.begin());
  vd.PathTableSize = static_cast<uint32_t>(joliet ? b.PathTableSizeJ : b.PathTableSize);
  vd.PathTableL = Sector32(joliet ? b.PathTableLAddressJ : b.PathTableLAddress);
  vd.PathTableM = Sector32(joliet ? b.PathTableMAddressJ : b.PathTableMAddress);
  vd.Root = DotRecord(*b.Tree().RootDir, tree, Sector32(joliet ? b.DirRecordsAddressJ : b.DirRecordsAddress));
  vd.Root.Identifier.assign(1, '\0');
  Text(vd.VolumeSetId, b.IdVolumeSet(), joliet);
  Text(vd.PublisherId, b.IdPublisher(), joliet);
  Text(vd.PreparerId, b.IdPreparer(), joliet);
  Text(vd.ApplicationId, b.IdApplication(), joliet);
  // Joliet: 18 characters of 16-bit text; the 37th byte of the field stays 0.
  const int fileIdBytes = joliet ? 36 : 37;
  Text(vd.CopyrightFileId, b.FileCopyright(), joliet, fileIdBytes);
  Text(vd.AbstractFileId, b.FileAbstract(), joliet, fileIdBytes);
  Text(vd.BibliographicFileId, b.FileBibliographic(), joliet, fileIdBytes);
  vd.Creation = EncodeVolumeDate(b.DateCreation());
  vd.Modification = EncodeVolumeDate(b.DateModification());
  vd.Expiration = EncodeVolumeDate(std::nullopt);
  vd.Effective = EncodeVolumeDate(std::nullopt);
  return vd;
}

void AppendDescriptor(TMemoryStream& out, const TVolumeDescriptor& vd) {
  std::array<uint8_t, kSectorSize> sector;
  vd.Write(sector.data());
  AppendSector(out, sector);
}

}  // namespace

void TImagePlan::WritePVD() { AppendDescriptor(*MetaStream, VolumeDescriptorOf(*this, TTree::Iso9660)); }

void TImagePlan::WriteJVD() { AppendDescriptor(*MetaStream, VolumeDescriptorOf(*this, TTree::Joliet)); }

void TImagePlan::WriteBVD() {
  std::array<uint8_t, kSectorSize> sector;
  TBootRecord{Sector32(BootCatalogAddress)}.Write(sector.data());
  AppendSector(*MetaStream, sector);
}

void TImagePlan::WriteTVD() {
  std::array<uint8_t, kSectorSize> sector;
  WriteTerminator(sector.data());
  AppendSector(*MetaStream, sector);
}

void TImagePlan::WriteBootCatalog() {
  TBootCatalog catalog;
  catalog.IdString = kBootCatalogId;
  catalog.MediaType = BootMediaType(BootImageSize);
  catalog.ImageSector = Sector32(BootImageAddress);
  std::array<uint8_t, kSectorSize> sector;
  catalog.Write(sector.data());
  AppendSector(*MetaStream, sector);
}

void TImagePlan::WritePathTable(int64_t Base, bool BigEndian) {
  const TCompilationTables& t = FTree.Tables();
  if (FMoves)
    WritePathTableOf(*MetaStream, FMoves->PathTable, static_cast<int32_t>(FMoves->PathTable.size()), TTree::Iso9660,
                     Base, BigEndian, FMoves.get());
  else WritePathTableOf(*MetaStream, t.PathTable, t.DirCounter, TTree::Iso9660, Base, BigEndian, nullptr);
}

void TImagePlan::WritePathTableJ(int64_t Base, bool BigEndian) {
  const TCompilationTables& t = FTree.Tables();
  WritePathTableOf(*MetaStream, t.PathTableJ, t.DirCounter, TTree::Joliet, Base, BigEndian, nullptr);
}

void TImagePlan::WriteFileAndDirDescriptor(int64_t DirBase, int64_t FileBase) {
  const TCompilationTables& t = FTree.Tables();
  if (TSystemUse* su = IsoSystemUse()) su->BeginWrite(TSystemUseSite{DirBase, FileBase});
  // In the order the plan placed the extents.
  if (FMoves) {
    for (TDEntry* d : FMoves->Extents) WriteFileAndDirDescriptor_r(d, DirBase, FileBase);
  } else {
    for (int32_t i = 0; i < t.DirCounter; ++i) WriteFileAndDirDescriptor_r(t.Dirs[i], DirBase, FileBase);
  }
}

void TImagePlan::WriteFileAndDirDescriptor_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase) {
  WriteDirectory(*MetaStream, *Dir, TTree::Iso9660, DirBase, FileBase, FCopyImported ? &FCopiedImports : nullptr,
                 FRecordDates.get(), IsoSystemUse(), FMoves.get());
}

void TImagePlan::WriteFileAndDirDescriptorJ(int64_t DirBase, int64_t FileBase) {
  const TCompilationTables& t = FTree.Tables();
  for (int32_t i = 0; i < t.DirCounter; ++i) WriteFileAndDirDescriptorJ_r(t.Dirs[i], DirBase, FileBase);
}

void TImagePlan::WriteFileAndDirDescriptorJ_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase) {
  WriteDirectory(*MetaStream, *Dir, TTree::Joliet, DirBase, FileBase, FCopyImported ? &FCopiedImports : nullptr,
                 FRecordDates.get(), nullptr, nullptr);
}

}  // namespace vrlb
