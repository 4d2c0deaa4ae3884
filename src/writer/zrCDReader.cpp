#include "writer/zrCDReader.h"

#include <array>

#include "image/session_import.h"
#include "writer/zrCDBC.h"

namespace vrlb {

void TCDReader::MakeISOImage() {}

TSessionSource DriveSessionSource(TSCSIDevice& Device) {
  TSessionSource s;
  s.SessionsOnDisc = [&Device] { return Device.SessionsOnDisc(); };
  s.SessionStart = [&Device](uint8_t session, uint32_t& start) { return Device.SessionStart(session, start); };
  s.Read = [&Device](uint32_t lba, uint16_t count, uint8_t* buf) {
    return Device.Read10(lba, count, buf, uint32_t{count} * 2048);
  };
  s.DiscSectors = [&Device]() -> uint64_t {
    uint32_t last = 0, length = 0;
    if (!Device.ReadCapacity(last, length) || last == 0) return 0;
    return uint64_t{last} + 1;
  };
  return s;
}

// The burner's session reading goes through its own drive into its compilation.
// The files it imports are read from the same drive when an image file is
// written of the compilation (an image holds their data).

namespace {

TSessionSource ImportFrom(TSCSIDevice& Device, TCompilation& Compilation) {
  TSessionSource source = DriveSessionSource(Device);
  Compilation.SetDiscReader(source.Read);
  return source;
}

}  // namespace

bool TVRLBurner::ImportSession(int8_t Session, TDEntry* ImportInto) {
  return TSessionImport(FCompilation, ImportFrom(*this, FCompilation)).ImportSession(Session, ImportInto);
}

bool TVRLBurner::ImportSessionDirectoryJ(int32_t Sector, int32_t Length, TDEntry* Dir) {
  return TSessionImport(FCompilation, ImportFrom(*this, FCompilation)).ImportSessionDirectoryJ(Sector, Length, Dir);
}

bool TVRLBurner::ImportSessionDirectory(int32_t Sector, int32_t Length, TDEntry* Dir) {
  return TSessionImport(FCompilation, ImportFrom(*this, FCompilation)).ImportSessionDirectory(Sector, Length, Dir);
}

bool TVRLBurner::ExtractFile(const TFEntry* F, const std::string& DestPath) {
  return TSessionImport(FCompilation, DriveSessionSource(*this)).ExtractFile(F, DestPath);
}

bool TVRLBurner::ExtractFile(const TFEntry* F, const std::string& DestFolder, const std::string& RelativePath) {
  return TSessionImport(FCompilation, DriveSessionSource(*this)).ExtractFile(F, DestFolder, RelativePath);
}

}  // namespace vrlb
