/*
 * Runs CDBs against the emulated drive and decodes what comes back. Exec fills a request block,
 * sends it through SendASPI32Command and copies status, sense and data into a Result, whose
 * accessors decode on demand. A Scratch supplies the folder and configuration, so its Use comes
 * before the first Exec.
 */
#include "vdrive/testing.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "transport/srb.h"

namespace vdrive::testing {

SenseFields SenseFields::Of(const uint8_t* s, size_t n) {
  SenseFields f;
  if (n < 4) return f;
  // Bit 7 is the VALID flag, not part of the format: F0h masks to 70h and is read as fixed. Sense
  // too short for its format leaves the fields zero.
  const uint8_t code = s[0] & 0x7F;
  if (code == 0x72 || code == 0x73) {
    f.key = s[1] & 0x0F;
    f.asc = s[2];
    f.ascq = s[3];
  } else if (n >= 14) {
    f.key = s[2] & 0x0F;
    f.asc = s[12];
    f.ascq = s[13];
  }
  return f;
}

uint32_t Result::U32(size_t at) const {
  // at() throws std::out_of_range when the field runs past the buffer; bytes 00 00 08 00 give
  // 2048.
  return uint32_t(data.at(at)) << 24 | uint32_t(data.at(at + 1)) << 16 | uint32_t(data.at(at + 2)) << 8 |
         data.at(at + 3);
}

uint16_t Result::U16(size_t at) const { return uint16_t(data.at(at) << 8 | data.at(at + 1)); }

Result Exec(Target t, const std::vector<uint8_t>& cdb, uint8_t dir, uint32_t bufLen, const std::vector<uint8_t>& out) {
  vrlb::TSRB_ExecSCSICmd srb{};
  Result r;
  r.data.assign(bufLen, 0);
  if (!out.empty() && bufLen) std::memcpy(r.data.data(), out.data(), std::min<size_t>(out.size(), bufLen));
  srb.SRB_Cmd = vrlb::SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = t.ha;
  srb.SRB_Target = t.target;
  srb.SRB_Lun = t.lun;
  srb.SRB_Flags = dir;
  srb.SRB_BufLen = bufLen;
  srb.SRB_BufPointer = bufLen ? r.data.data() : nullptr;
  srb.SRB_SenseLen = 32;
  srb.SRB_CDBLen = uint8_t(cdb.size());
  std::memcpy(srb.CDBByte, cdb.data(), std::min<size_t>(cdb.size(), 16));
  SendASPI32Command(&srb);
  r.status = srb.SRB_Status;
  r.haStat = srb.SRB_HaStat;
  r.targStat = srb.SRB_TargStat;
  std::memcpy(r.sense.data(), srb.SenseArea, r.sense.size());
  return r;
}

Scratch::Scratch() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vdrive-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Scratch::Use(Config cfg) {
  if (cfg.statePath.empty()) cfg.statePath = File("state");
  // Configure must come first, because ResetForTests removes the state files of the current
  // configuration.
  Configure(File("vdrive.conf"), cfg);
  ResetForTests();
}

}  // namespace vdrive::testing
