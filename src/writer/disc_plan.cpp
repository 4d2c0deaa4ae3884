// The disc steps of a disc plan: the drive says what disc it holds and where
// the new session starts, before the compilation gives out its addresses.
#include <algorithm>
#include <cstring>
#include <vector>

#include "catalogue/zrConst.h"
#include "platform/ByteOrder.h"
#include "platform/Error.h"
#include "writer/zrCDBC.h"

namespace vrlb {

namespace {

// Types written from their first sector without asking the drive: DVD-R/RW
// (unless written incrementally) and the random-writable media.
bool SkipsAddressQuery(uint16_t Medium) {
  const TMediumRules& rules = RulesOfCode(Medium);
  return rules.Strategy == TWriteStrategy::DvdMinus || rules.RandomWritable();
}

// An answer above this is negative or nonsensical.
constexpr uint32_t kHighestStart = 0xF0000000u;

}  // namespace

bool TVRLBurner::GetNextWritableAddress() {
  WaitForReady(10000, 500);
  const bool finalize = FinalizeDisc();
  SetFinalizeDisc(true);
  SetWriteParams(TestWrite(), UnderrunProtection(), true, static_cast<int16_t>(MediumIs));
  SetFinalizeDisc(finalize);
  WaitForReady(10000, 500);
  if (ReadTrackInformation(255)) {
    StartAddress = static_cast<int32_t>(TrackInfo().NextWritable);
    return true;
  }
  StartAddress = 0;
  return false;
}

void TVRLBurner::DiscSteps(TCompilation& Plan, TDEntry* ImportInto) {
  // Refused before anything is asked of the disc's contents: a test write
  // the medium cannot simulate would write for real, and a closed disc takes
  // no session (the import would otherwise name a wrong cause).
  const TMediumRules& rules = MediumRules();
  MediumIs = rules.Code;
  if (const std::string refusal = TestWriteRefusal(); !refusal.empty()) throw EVrlbError(refusal);
  if (DiscIsClosed(rules)) throw EVrlbError(LoadResString(ERR_DISCCLOSED));
  // A DVD-R/RW written incrementally takes its next session where the drive says.
  if ((!SkipsAddressQuery(MediumIs) || WritesDVDIncrementally(static_cast<int16_t>(MediumIs))) &&
      !GetNextWritableAddress())
    DebugMsg(">>> " + LoadResString(ERR_NEXTADRESS), 0);
  if (static_cast<uint32_t>(Plan.StartAddress) > kHighestStart) {
    DebugMsg(">>> " + LoadResString(ERR_NEXTADRESS) + " # 2", 0);
    Plan.StartAddress = 0;
  }
  // The new session repeats the chosen one's tree, pointing at the old data.
  // A failed import has logged why; the plan goes on with what it merged.
  if (const auto session = static_cast<int8_t>(Plan.SessionToImport & 0xFF); session != 0)
    (void)ImportSession(session, ImportInto);
  // A random-writable disc whose files the new tree takes over grows in
  // place: the new session goes after the volume, and the descriptors at
  // sector 16 are pointed at its tree once it is written.
  FGrowsVolume = false;
  if (uint32_t end = 0; rules.RandomWritable() && HoldsImportedFiles(Plan) && VolumeEnd(Plan, end)) {
    const uint32_t ecc = std::max<uint32_t>(rules.EccBlock, 1);
    Plan.StartAddress = static_cast<int32_t>((uint64_t{end} + ecc - 1) / ecc * ecc);
    FGrowsVolume = true;
  }
  CheckImportedFiles(Plan);
}

bool TVRLBurner::HoldsImportedFiles(const TCompilation& Plan) {
  const TCompilationTables& t = Plan.Tables();
  for (int32_t i = 0; i < t.FileCounter; ++i)
    if (const TFEntry* f = t.Files[static_cast<size_t>(i)]; f != nullptr && f->Imported) return true;
  return false;
}

bool TVRLBurner::VolumeEnd(const TCompilation& Plan, uint32_t& End) {
  // The volume's size from its primary descriptor at sector 16, and no less
  // than the end of any file the new tree takes over from it.
  std::vector<uint8_t> pvd(2048);
  if (!Read10(16, 1, pvd.data(), 2048) || pvd[0] != 1 || std::memcmp(pvd.data() + 1, "CD001", 5) != 0) return false;
  uint64_t end = GetLE32(pvd.data() + 80);
  const TCompilationTables& t = Plan.Tables();
  for (int32_t i = 0; i < t.FileCounter; ++i) {
    const TFEntry* f = t.Files[static_cast<size_t>(i)];
    if (f == nullptr || !f->Imported || f->Address < 0) continue;
    end = std::max<uint64_t>(end, static_cast<uint64_t>(f->Address) + (static_cast<uint64_t>(f->Size) + 2047) / 2048);
  }
  if (end < 16 || end > kHighestStart) return false;
  End = static_cast<uint32_t>(end);
  return true;
}

void TVRLBurner::CheckImportedFiles(const TCompilation& Plan) const {
  // Media that are written from sector 0 every time (DVD+RW, DVD-RAM, a
  // restricted-overwrite DVD-RW) would receive the new session on top of the
  // imported one, whose files the new tree still points to. A plan that
  // places its session over such a file is refused: the burn would destroy
  // data the new directory claims to hold.
  const TCompilationTables& t = Plan.Tables();
  for (int32_t i = 0; i < t.FileCounter; ++i) {
    const TFEntry* f = t.Files[static_cast<size_t>(i)];
    if (f == nullptr || !f->Imported || f->Size <= 0 || (f->Attr & faDirectory) != 0) continue;
    if (f->Address >= Plan.StartAddress)
      throw EVrlbError(Format(LoadResString(ERR_OVERWRITESESSION), {std::to_string(Plan.StartAddress), f->LongName}));
  }
}

}  // namespace vrlb
