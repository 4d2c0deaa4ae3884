// A scripted stand-in for the transport: records every request block the
// device layer sends and answers each operation code from a handler, so tests
// can check CDB bytes, directions and lengths exactly. Bound in place of the
// process-wide transport for the life of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/zrDrvLib.h"
#include "transport/zrASPI.h"

namespace vrlb::test {

struct Reply {
  std::vector<uint8_t> data;  // data-in, truncated to the request's length
  bool fail = false;          // CHECK CONDITION with the sense below
  uint8_t key = 0, asc = 0, ascq = 0;
};

inline Reply Ok(std::vector<uint8_t> data = {}) { return Reply{std::move(data)}; }
inline Reply Fail(uint8_t key, uint8_t asc, uint8_t ascq = 0) { return Reply{{}, true, key, asc, ascq}; }

struct Unit {
  uint8_t ha, target, lun;
  std::vector<uint8_t> inquiry;  // 36 bytes or more
  uint8_t diskLetter = 255;      // SC_GET_DISK_INFO answer, 255 = refused
};

// 36-byte INQUIRY data: type, then vendor/product/revision padded with blanks.
inline std::vector<uint8_t> InquiryData(uint8_t type, std::string vendor, std::string product, std::string rev) {
  std::vector<uint8_t> d(36, 0);
  d[0] = type;
  d[4] = 31;
  vendor.resize(8, ' ');
  product.resize(16, ' ');
  rev.resize(4, ' ');
  std::memcpy(&d[8], vendor.data(), 8);
  std::memcpy(&d[16], product.data(), 16);
  std::memcpy(&d[32], rev.data(), 4);
  return d;
}

class ScriptedDrive {
 public:
  struct Call {
    uint8_t ha, target, lun;
    uint8_t flags, cdbLen;
    uint32_t length;
    std::vector<uint8_t> cdb;  // CDBLen bytes
    std::vector<uint8_t> out;  // data-out bytes
  };
  using Handler = std::function<Reply(const Call&)>;

  ScriptedDrive() {
    units.push_back({1, 0, 0, InquiryData(0x05, "VRLB", "SCRIPTED WRITER", "1.00"), 4});
    prev_ = {SendASPI32Command, ASPIDLLLoaded, ASPILayerName};
    current_ = this;
    SendASPI32Command = &Send;
    ASPIDLLLoaded = true;
    ASPILayerName = kASPILibraryName;
  }
  ~ScriptedDrive() {
    current_ = nullptr;
    SendASPI32Command = prev_.send;
    ASPIDLLLoaded = prev_.loaded;
    ASPILayerName = prev_.name;
  }
  ScriptedDrive(const ScriptedDrive&) = delete;
  ScriptedDrive& operator=(const ScriptedDrive&) = delete;

  // Answers by operation code; an operation without handler succeeds without data.
  std::map<uint8_t, Handler> on;
  std::vector<Unit> units;
  uint8_t adapterCount = 2;
  std::string manager = "VRLB SCRIPTED\0\0\0", identifier = "  HOST ADAPTER  ";
  std::vector<Call> calls;
  int haInquiries = 0;

  void Answer(uint8_t op, Reply r) {
    on[op] = [r](const Call&) { return r; };
  }
  // Calls with this operation code, in order.
  std::vector<Call> With(uint8_t op) const {
    std::vector<Call> r;
    for (const auto& c : calls)
      if (c.cdb[0] == op) r.push_back(c);
    return r;
  }
  std::vector<uint8_t> Ops() const {
    std::vector<uint8_t> r;
    for (const auto& c : calls) r.push_back(c.cdb[0]);
    return r;
  }

 private:
  struct Saved {
    TSendASPI32Command send;
    bool loaded;
    std::string name;
  } prev_;
  static inline ScriptedDrive* current_ = nullptr;

  const Unit* Find(uint8_t ha, uint8_t t, uint8_t l) const {
    for (const auto& u : units)
      if (u.ha == ha && u.target == t && u.lun == l) return &u;
    return nullptr;
  }

  static uint32_t Send(void* p) {
    ScriptedDrive& d = *current_;
    auto* hdr = static_cast<SRB_Header*>(p);
    switch (hdr->SRB_Cmd) {
      case SC_HA_INQUIRY: {
        auto* s = static_cast<SRB_HAInquiry*>(p);
        ++d.haInquiries;
        s->HA_Count = d.adapterCount;
        std::memcpy(s->HA_ManagerId, d.manager.data(), std::min<size_t>(16, d.manager.size()));
        std::memcpy(s->HA_Identifier, d.identifier.data(), std::min<size_t>(16, d.identifier.size()));
        return s->SRB_Status = SS_COMP;
      }
      case SC_GET_DISK_INFO: {
        auto* s = static_cast<SRB_GetDiskInfo*>(p);
        const Unit* u = d.Find(s->SRB_HaId, s->SRB_Target, s->SRB_Lun);
        if (!u || u->diskLetter == 255) return s->SRB_Status = SS_NO_DEVICE;
        s->SRB_Int13HDriveInfo = u->diskLetter;
        return s->SRB_Status = SS_COMP;
      }
      case SC_EXEC_SCSI_CMD: return d.Exec(*static_cast<TSRB_ExecSCSICmd*>(p));
      default: return hdr->SRB_Status = SS_INVALID_CMD;
    }
  }

  uint32_t Exec(TSRB_ExecSCSICmd& s) {
    Call c{s.SRB_HaId,
           s.SRB_Target,
           s.SRB_Lun,
           s.SRB_Flags,
           s.SRB_CDBLen,
           s.SRB_BufLen,
           std::vector<uint8_t>(s.CDBByte, s.CDBByte + s.SRB_CDBLen),
           {}};
    if ((s.SRB_Flags & SRB_DIR_OUT) && s.SRB_BufPointer)
      c.out.assign(s.SRB_BufPointer, s.SRB_BufPointer + s.SRB_BufLen);
    calls.push_back(c);
    const Unit* u = Find(s.SRB_HaId, s.SRB_Target, s.SRB_Lun);
    if (!u) return s.SRB_Status = SS_NO_DEVICE;
    Reply r;
    if (c.cdb[0] == 0x12) r = Ok(u->inquiry);
    if (auto it = on.find(c.cdb[0]); it != on.end()) r = it->second(c);
    if (r.fail) {
      s.SRB_TargStat = STATUS_CHKCOND;
      s.SenseArea[0] = 0x70;
      s.SenseArea[2] = r.key;
      s.SenseArea[7] = 10;
      s.SenseArea[12] = r.asc;
      s.SenseArea[13] = r.ascq;
      return s.SRB_Status = SS_ERR;
    }
    if ((s.SRB_Flags & SRB_DIR_IN) && s.SRB_BufPointer && !r.data.empty())
      std::memcpy(s.SRB_BufPointer, r.data.data(), std::min<size_t>(r.data.size(), s.SRB_BufLen));
    return s.SRB_Status = SS_COMP;
  }
};

// A device selected on the scripted drive's first unit, calls forgotten.
inline void SelectFirst(TSCSIDevice& dev, ScriptedDrive& drive) {
  dev.SelectDevice("1:0:0");
  drive.calls.clear();
}

// GET CONFIGURATION answer with a current profile (bytes 6-7).
inline Reply Profile(uint16_t p) {
  std::vector<uint8_t> d(114, 0);
  d[3] = 0x6E;
  d[6] = static_cast<uint8_t>(p >> 8);
  d[7] = static_cast<uint8_t>(p);
  return Ok(d);
}

// A test with a device selected on the scripted drive.
struct OnScript : ::testing::Test {
  ScriptedDrive drive;
  TSCSIDevice dev;
  void SetUp() override { SelectFirst(dev, drive); }
};

}  // namespace vrlb::test
