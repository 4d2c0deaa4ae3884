// TImagePlan: the layout of one image of a compilation tree. Building it
// orders and numbers the tree's directories, gives every descriptor, path
// table, directory extent, the boot parts and every file its sector, writes
// all metadata into MetaStream and lists the file area beside it (FileArea).
// It reads the tree and fills only the layout fields of its records (extents,
// numbers, addresses, the path-table order); it never adds or removes one
// (the folder a Rock Ridge plan moves deep folders into is the plan's own).
//
// The plan asks no drive: a disc plan is given its start sector by whoever
// asked the drive (TCompilation's disc planner).
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/compilation_tree.h"
#include "image/system_use.h"
#include "image/zrISOLib.h"
#include "platform/DateTime.h"
#include "platform/Streams.h"

namespace vrlb {

class TRockRidgeWriter;
class TChecksumEntries;
struct TIsoRelocation;

// One entry of the file area, in image order: the entry and the sectors the
// plan gave it. A write copies each entry's SourcePath into its image stream
// when it starts (PlannedImageStream); an entry without one is zero-filled
// where the plan put it.
struct VRLB_EXPORT TFileAreaItem {
  const TFEntry* Entry = nullptr;  // a file of the tree; valid until the tree is edited
  int64_t FirstSector = 0;         // absolute sector of the first byte
  int64_t Bytes = 0;               // bytes of data; the item occupies Sectors(Bytes) sectors
};
using TFileArea = std::vector<TFileAreaItem>;

// Reads Count 2048-byte sectors (at most 31) from the absolute sector Lba of
// a disc into Buffer; false when the drive fails. Where the imported files
// that an image plan copies into its file area are read from.
using TDiscSectorReader = std::function<bool(uint32_t Lba, uint16_t Count, uint8_t* Buffer)>;

class TRecordDates;

class VRLB_EXPORT TImagePlan {
 public:
  // The plan of Tree, which must outlive it.
  explicit TImagePlan(TCompilationTree& Tree);
  ~TImagePlan();
  TImagePlan(const TImagePlan&) = delete;
  TImagePlan& operator=(const TImagePlan&) = delete;

  TCompilationTree& Tree() const { return FTree; }

  // ---- properties: what the descriptors record ----
  const std::string& IdVolume() const { return FIdVolume; }
  void SetIdVolume(const std::string& v) { FIdVolume = v; }
  const std::string& IdSystem() const { return FIdSystem; }
  void SetIdSystem(const std::string& v) { FIdSystem = v; }
  const std::string& IdVolumeSet() const { return FIdVolumeSet; }
  void SetIdVolumeSet(const std::string& v) { FIdVolumeSet = v; }
  const std::string& IdPublisher() const { return FIdPublisher; }
  void SetIdPublisher(const std::string& v) { FIdPublisher = v; }
  const std::string& IdPreparer() const { return FIdPreparer; }
  void SetIdPreparer(const std::string& v) { FIdPreparer = v; }
  const std::string& IdApplication() const { return FIdApplication; }
  void SetIdApplication(const std::string& v) { FIdApplication = v; }
  const std::string& FileCopyright() const { return FFileCopyright; }
  void SetFileCopyright(const std::string& v) { FFileCopyright = v; }
  const std::string& FileAbstract() const { return FFileAbstract; }
  void SetFileAbstract(const std::string& v) { FFileAbstract = v; }
  const std::string& FileBibliographic() const { return FFileBibliographic; }
  void SetFileBibliographic(const std::string& v) { FFileBibliographic = v; }
  TDateTime DateCreation() const { return FDateCreation; }
  void SetDateCreation(TDateTime v) { FDateCreation = v; }
  TDateTime DateModification() const { return FDateModification; }
  void SetDateModification(TDateTime v) { FDateModification = v; }
  TDateTime DateEffective() const { return FDateEffective; }
  void SetDateEffective(TDateTime v) { FDateEffective = v; }
  TDateTime DateExpiration() const { return FDateExpiration; }
  void SetDateExpiration(TDateTime v) { FDateExpiration = v; }
  bool JolietFileSystem() const { return FJolietFileSystem; }
  void SetJolietFileSystem(bool v) { FJolietFileSystem = v; }
  // Rock Ridge entries in the ISO 9660 tree (off: the image has none and
  // its bytes are those of a plan without them).
  bool RockRidge() const { return FRockRidge; }
  void SetRockRidge(bool v) { FRockRidge = v; }
  // Rock Ridge records the sources' owners and modes as they are (see TRockRidgeWriter).
  bool RockRidgeKeepOwners() const;
  void SetRockRidgeKeepOwners(bool v);
  // The system use composition of the ISO 9660 records: other entries are
  // added here as parts (image/system_use.h); Rock Ridge's part comes first
  // when it is on.
  TSystemUse& SystemUse() { return FSystemUse; }
  // Pads a short image to 300 sectors (GetImageSize and the read-ahead cache).
  bool WritePostGap() const { return FWritePostGap; }
  void SetWritePostGap(bool v) { FWritePostGap = v; }
  // Gives the session a checksum area after its file area (image/checksums.h):
  // the digests of its files and of its whole data range, taken as the write
  // passes the bytes. Off, the image is byte for byte what it was without.
  bool RecordChecksums() const { return FRecordChecksums; }
  void SetRecordChecksums(bool v) { FRecordChecksums = v; }

  // Planning inputs.
  bool Bootable = false;
  std::string BootImage;

  // ---- the plan ----
  std::unique_ptr<TMemoryStream> MetaStream;  // every sector before the boot image and the files
  // The file area in image order, planned beside MetaStream: every entry that
  // the plan gave sectors to, and nothing else.
  TFileArea FileArea;

  // Plan values. Byte addresses are absolute on the medium and 64-bit, so that
  // a session starting beyond 2 GiB does not wrap.
  int32_t StartAddress = 0;  // first sector of the session
  int64_t PVDAddress = 0;
  int64_t BootRecordAddress = 0;
  int64_t PVDCopyAddress = 0;
  int64_t JolietVDAddress = 0;
  int64_t TerminatorAddress = 0;
  int64_t PathTableLAddress = 0;
  int64_t PathTableMAddress = 0;
  int64_t PathTableLAddressJ = 0;
  int64_t PathTableMAddressJ = 0;
  int32_t PathTableSize = 0;
  int32_t PathTableSizeJ = 0;
  int64_t DirRecordsAddress = 0;
  int64_t DirRecordsAddressJ = 0;
  int64_t DirRecordsSize = 0;
  int64_t DirRecordsSizeJ = 0;
  int64_t BootCatalogAddress = 0;
  int64_t BootImageAddress = 0;
  int64_t BootImageSize = 0;
  int64_t FirstFileAddress = 0;
  int64_t FileSectors = 0;
  int64_t ChecksumSector = 0;   // first sector of the checksum area (RecordChecksums)
  int64_t ChecksumSectors = 0;  // its sectors, 0 without
  int64_t EndSector = 0;
  int64_t ImageSize = 0;  // sectors to write: EndSector - StartAddress

  // ---- layout planning ----
  // Plans the tree as a session that starts at sector Start. CopyImported
  // (an image file) gives imported files sectors of the file area like local
  // files (their Address keeps the disc's sector, where their data are read
  // from); without it (a disc) they keep the sectors of the earlier session.
  // A missing or empty boot image turns Bootable off. Failures throw.
  bool Build(int32_t Start, bool CopyImported);
  // Bootable off when BootImage is empty, missing or holds no bytes: a
  // catalogue would point at the sector of whatever follows it.
  void CheckBootImage();
  // Forgets the metadata and the file area (the tree was emptied).
  void Clear();
  // The file area: fills FileArea and returns FileSectors; _r does one
  // directory from relative sector First and returns the next free one.
  int64_t SetFileAddress();
  int64_t SetFileAddress_r(TDEntry* Dir, int64_t First);
  // Set PathTableSize / PathTableSizeJ; return it rounded up to whole sectors, in bytes.
  int64_t PathTableWidth();
  int64_t PathTableWidthJ();
  // Size and place every directory extent; return the sum of the extent sizes.
  int64_t FileAndDirDescriptorWidth();
  int64_t FileAndDirDescriptorWidthJ();
  // ImageSize, or 300 when WritePostGap is on and the image is shorter.
  int64_t GetImageSize() const;

  // ---- metadata writers: each appends to MetaStream ----
  void WritePVD();
  void WriteJVD();
  void WriteBVD();
  void WriteTVD();
  void WriteBootCatalog();
  void WritePathTable(int64_t Base, bool BigEndian);
  void WritePathTableJ(int64_t Base, bool BigEndian);
  void WriteFileAndDirDescriptor(int64_t DirBase, int64_t FileBase);
  void WriteFileAndDirDescriptor_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase);
  void WriteFileAndDirDescriptorJ(int64_t DirBase, int64_t FileBase);
  void WriteFileAndDirDescriptorJ_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase);

 private:
  // The composition when the ISO 9660 records carry system use entries, else null.
  TSystemUse* IsoSystemUse() { return FSystemUse.Empty() ? nullptr : &FSystemUse; }
  // Rock Ridge: link counts of folders, serial numbers and link counts of files.
  void NumberForRockRidge();
  // Rock Ridge: the relocation of folders deeper than ISO 9660 allows, else null.
  const TIsoRelocation* Moves() const { return FMoves.get(); }

  TCompilationTree& FTree;
  // Set by Build: the plan copies imported files into the file area; their
  // planned absolute sectors (the records point there instead of the disc).
  bool FCopyImported = false;
  std::unordered_map<const TFEntry*, int64_t> FCopiedImports;
  // The recording dates worked out while Build writes the directory records.
  std::unique_ptr<TRecordDates> FRecordDates;
  std::string FIdVolume, FIdSystem, FIdVolumeSet, FIdPublisher, FIdPreparer, FIdApplication;
  std::string FFileCopyright, FFileAbstract, FFileBibliographic;
  TDateTime FDateCreation = 0, FDateModification = 0, FDateEffective = 0, FDateExpiration = 0;
  bool FJolietFileSystem = true;
  bool FWritePostGap = true;
  bool FRecordChecksums = false;
  bool FRockRidge = false;
  std::unique_ptr<TRockRidgeWriter> FRockRidgeWriter;
  std::unique_ptr<TChecksumEntries> FChecksumEntries;
  // Set by Build when Rock Ridge moves folders in the ISO 9660 tree.
  std::unique_ptr<TIsoRelocation> FMoves;
  TSystemUse FSystemUse;
};

}  // namespace vrlb
