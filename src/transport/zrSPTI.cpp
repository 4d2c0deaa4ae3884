#include "transport/zrSPTI.h"

#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/sg_sys.h"
#include "transport/srb.h"

namespace vrlb {

uint8_t SPTIAdapterCount = 0;
TSPTIDrive SPTIDrives[kSPTIDriveCount] = {};
uint8_t tgn = 0;
std::atomic<bool> CloseFH{false};
bool SPTIAvailable = false;

namespace {

constexpr const char* kSysBlock = "/sys/class/block";
constexpr const char* kDevPrefix = "/dev/sr";

// Commands share the table; building and clearing it take it alone. Each
// drive's descriptor is opened, used and closed under that drive's lock.
// Declared before the unit end below, so they outlive it.
std::shared_mutex g_table;
std::mutex g_driveLock[kSPTIDriveCount];

// Linux driver_status of sg_io_hdr: a code in bits 2-0 beside DRIVER_SENSE
// (sense data was written) and the mid-level's suggestions in bits 7-4.
constexpr uint16_t DRIVER_CODE_MASK = 0x07;

struct TSgResult {
  bool passed = false;  // the kernel took the request and the adapter delivered it
  bool ok = false;      // the command completed without any error
  uint8_t status = 0;   // SCSI status byte
  uint8_t haStat = HASTAT_ADAPTER_ERROR;
  uint8_t senseLen = 0;
  uint8_t sense[kSPTISenseSpace] = {};
};

// Every Linux host_status (DID_* of the SCSI mid-level), as the adapter
// status that names it; a code beyond the table is an adapter error.
constexpr uint8_t kHostStatus[] = {
    HASTAT_OK,               // 00 DID_OK
    HASTAT_SEL_TO,           // 01 DID_NO_CONNECT: no connection before the time-out
    HASTAT_ADAPTER_BUSY,     // 02 DID_BUS_BUSY: the bus stayed busy through the time-out
    HASTAT_COMMAND_TIMEOUT,  // 03 DID_TIME_OUT
    HASTAT_SEL_TO,           // 04 DID_BAD_TARGET
    HASTAT_ADAPTER_ABORTED,  // 05 DID_ABORT
    HASTAT_PARITY_ERROR,     // 06 DID_PARITY
    HASTAT_ADAPTER_ERROR,    // 07 DID_ERROR: internal error of the adapter driver
    HASTAT_BUS_RESET,        // 08 DID_RESET
    HASTAT_ADAPTER_ERROR,    // 09 DID_BAD_INTR: an interrupt nobody expected
    HASTAT_ADAPTER_ERROR,    // 0A DID_PASSTHROUGH
    HASTAT_ADAPTER_ERROR,    // 0B DID_SOFT_ERROR: the low-level driver asks for a retry
    HASTAT_ADAPTER_BUSY,     // 0C DID_IMM_RETRY
    HASTAT_ADAPTER_BUSY,     // 0D DID_REQUEUE
    HASTAT_BUS_FREE,         // 0E DID_TRANSPORT_DISRUPTED: the connection to the target was lost
    HASTAT_BUS_FREE,         // 0F DID_TRANSPORT_FAILFAST
    HASTAT_TARGET_FAILURE,   // 10 DID_TARGET_FAILURE
    HASTAT_NEXUS_FAILURE,    // 11 DID_NEXUS_FAILURE: reservation conflict on the path
    HASTAT_TARGET_FAILURE,   // 12 DID_ALLOC_FAILURE: the target could not allocate space
    HASTAT_MEDIUM_ERROR,     // 13 DID_MEDIUM_ERROR
    HASTAT_BUS_FREE,         // 14 DID_TRANSPORT_MARGINAL
};

// Every driver code of driver_status, the same way.
constexpr uint8_t kDriverStatus[] = {
    HASTAT_OK,               // 0 DRIVER_OK
    HASTAT_ADAPTER_BUSY,     // 1 DRIVER_BUSY
    HASTAT_ADAPTER_ERROR,    // 2 DRIVER_SOFT
    HASTAT_MEDIUM_ERROR,     // 3 DRIVER_MEDIA
    HASTAT_ADAPTER_ERROR,    // 4 DRIVER_ERROR
    HASTAT_ADAPTER_ERROR,    // 5 DRIVER_INVALID
    HASTAT_COMMAND_TIMEOUT,  // 6 DRIVER_TIMEOUT
    HASTAT_ADAPTER_ERROR,    // 7 DRIVER_HARD
};
static_assert(std::size(kDriverStatus) == DRIVER_CODE_MASK + 1);

// The adapter-side failure of a request as an adapter status; HASTAT_OK
// when the adapter delivered the command and its answer.
uint8_t HaStatFor(const sg_io_hdr_t& h) {
  if (h.host_status != 0)
    return h.host_status < std::size(kHostStatus) ? kHostStatus[h.host_status] : HASTAT_ADAPTER_ERROR;
  return kDriverStatus[h.driver_status & DRIVER_CODE_MASK];
}

// One SG_IO request. Success is read from the SCSI status, the host and
// driver status and the sense length; the residual count is not used at all,
// because some drives report 0 whatever they transferred. A request the
// kernel refuses (no descriptor, SG_IO failing) is an adapter error.
TSgResult SgRequest(int fd, const uint8_t* cdb, uint8_t cdbLen, int direction, void* buf, uint32_t len,
                    uint8_t senseLen) {
  TSgResult r;
  if (fd < 0 || cdbLen == 0 || cdbLen > 16) return r;
  uint8_t cmd[16] = {};
  std::memcpy(cmd, cdb, cdbLen);
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = direction;
  h.cmd_len = cdbLen;
  h.mx_sb_len = std::min(senseLen, kSPTISenseSpace);
  h.dxfer_len = len;
  h.dxferp = buf;
  h.cmdp = cmd;
  h.sbp = r.sense;
  h.timeout = kSPTITimeoutSeconds * 1000;  // milliseconds
  if (SgSystem().Ioctl(fd, SG_IO, &h) < 0) return r;
  r.status = h.status;
  r.senseLen = std::min<uint8_t>(h.sb_len_wr, h.mx_sb_len);
  r.haStat = HaStatFor(h);
  r.passed = h.host_status == 0;
  r.ok = r.haStat == HASTAT_OK && h.status == STATUS_GOOD && r.senseLen == 0;
  return r;
}

// The direction of a request block: in, out, or unknown (none without data).
int DirectionOf(const TSRB_ExecSCSICmd& b) {
  if (b.SRB_Flags & SRB_DIR_IN) return SG_DXFER_FROM_DEV;
  if (b.SRB_Flags & SRB_DIR_OUT) return SG_DXFER_TO_DEV;
  return b.SRB_BufLen ? SG_DXFER_TO_FROM_DEV : SG_DXFER_NONE;
}

bool ParseUnsigned(std::string_view s, unsigned& v) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The N of a block device named "srN".
bool SrNumber(const std::string& name, unsigned& n) {
  return name.size() > 2 && name.compare(0, 2, "sr") == 0 && ParseUnsigned(std::string_view(name).substr(2), n);
}

// The "H:C:T:L" name that /sys/class/block/srN/device links to.
bool SysfsAddress(unsigned n, TSPTIKernelAddress& a) {
  std::string link;
  if (!SgSystem().ReadLink(std::string(kSysBlock) + "/sr" + std::to_string(n) + "/device", link)) return false;
  const std::string_view name = std::string_view(link).substr(link.find_last_of('/') + 1);
  unsigned f[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t end = i < 3 ? name.find(':', pos) : name.size();
    if (end == std::string_view::npos || !ParseUnsigned(name.substr(pos, end - pos), f[i])) return false;
    pos = end + 1;
  }
  a = {f[0], f[2], f[3]};
  return true;
}

bool IoctlAddress(int fd, TSPTIKernelAddress& a) {
  struct {
    int dev_id;
    int host_unique_id;
  } idlun{};
  if (SgSystem().Ioctl(fd, SCSI_IOCTL_GET_IDLUN, &idlun) < 0) return false;
  const auto id = static_cast<unsigned>(idlun.dev_id);
  a = {(id >> 24) & 0xFF, id & 0xFF, (id >> 8) & 0xFF};
  return true;
}

// A drive table as one enumeration builds it.
struct TEnumeration {
  TSPTIDrive drives[kSPTIDriveCount] = {};
  uint8_t adapterCount = 0;
  uint8_t found = 0;
  uint8_t noAddress = 0;  // drives without a SCSI address (tgn)
};

// Probe /dev/srN into entry `index`: the 96-byte INQUIRY, then the address.
// False when the drive cannot be opened or does not answer; `addressed` says
// whether `kernel` holds its SCSI address.
bool Probe(uint8_t index, TSPTIDrive& e, TSPTIKernelAddress& kernel, bool& addressed) {
  const int h = OpenDrive(index);
  if (h < 0) return false;
  uint8_t inqData[1025] = {};
  static constexpr uint8_t kInquiry[6] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
  if (!SgRequest(h, kInquiry, 6, SG_DXFER_FROM_DEV, inqData, 96, 24).passed) {
    SgSystem().Close(h);
    return false;
  }
  std::memcpy(e.InquiryData, inqData, sizeof e.InquiryData);
  // Target and LUN must fit the request block's bytes; a drive whose do not
  // is addressed on the extra adapter.
  addressed = SPTIKernelAddress(index, h, kernel) && kernel.Target <= 0xFF && kernel.Lun <= 0xFF;
  e.DriveIndex = index;
  e.Used = true;
  e.Handle = -1;
  SgSystem().Close(h);
  return true;
}

uint8_t AdapterCountOf(const TSPTIDrive (&drives)[kSPTIDriveCount]) {
  unsigned top = 0;
  for (std::size_t i = 1; i < kSPTIDriveCount; ++i) top = std::max<unsigned>(top, drives[i].HaId);
  return static_cast<uint8_t>(top + 1);
}

TEnumeration Enumerate() {
  TEnumeration t;
  for (std::size_t i = kSPTIFirstDrive; i < kSPTIDriveCount; ++i) t.drives[i].Handle = -1;

  std::vector<unsigned> numbers;
  for (const std::string& name : SgSystem().ListDir(kSysBlock)) {
    unsigned n;
    if (SrNumber(name, n) && n <= unsigned(kSPTILastDrive - kSPTIFirstDrive)) numbers.push_back(n);
  }
  // Drive-letter order, so targets on the extra adapter follow the letters.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  std::vector<std::pair<uint8_t, TSPTIKernelAddress>> addressed;
  for (unsigned n : numbers) {
    const auto index = static_cast<uint8_t>(kSPTIFirstDrive + n);
    TSPTIDrive& e = t.drives[index];
    TSPTIKernelAddress a{};
    bool hasAddress = false;
    if (!Probe(index, e, a, hasAddress)) continue;
    ++t.found;
    if (hasAddress) {
      addressed.emplace_back(index, a);
    } else {
      e.HaId = 0;
      e.Target = t.noAddress++;
      e.Lun = kSPTINoAddressLun;
    }
  }

  // The hosts that hold a drive, in ascending order, are adapters 0, 1, 2, ...
  std::vector<unsigned> hosts;
  hosts.reserve(addressed.size());
  for (const auto& [index, a] : addressed) hosts.push_back(a.Host);
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  for (const auto& [index, a] : addressed) {
    TSPTIDrive& e = t.drives[index];
    e.HaId = static_cast<uint8_t>(std::lower_bound(hosts.begin(), hosts.end(), a.Host) - hosts.begin());
    e.Target = static_cast<uint8_t>(a.Target);
    e.Lun = static_cast<uint8_t>(a.Lun);
  }

  t.adapterCount = AdapterCountOf(t.drives);
  if (t.noAddress != 0) {
    for (TSPTIDrive& d : t.drives) {
      if (d.Used && d.Lun == kSPTINoAddressLun) {
        d.Lun = 0;
        d.HaId = t.adapterCount;
      }
    }
    t.adapterCount = AdapterCountOf(t.drives);
  }
  return t;
}

void ClearTable() {
  SPTIAdapterCount = 0;
  for (TSPTIDrive& d : SPTIDrives) d = TSPTIDrive{};
}

// The lowest used entry addressed as ha:target:lun, 0 when none.
uint8_t FindEntry(const TSPTIDrive (&drives)[kSPTIDriveCount], uint8_t ha, uint8_t target, uint8_t lun) {
  for (uint8_t i = kSPTIFirstDrive; i < kSPTIDriveCount; ++i) {
    const TSPTIDrive& d = drives[i];
    if (d.Used && d.HaId == ha && d.Target == target && d.Lun == lun) return i;
  }
  return 0;
}

uint8_t FindEntry(uint8_t ha, uint8_t target, uint8_t lun) { return FindEntry(SPTIDrives, ha, target, lun); }

// Runs `f` on the built table, or, while none is built, on a fresh
// enumeration, so letters are the same whichever transport is bound.
template <class F>
auto WithDriveTable(F f) {
  std::shared_lock lock(g_table);
  if (SPTIAvailable) return f(SPTIDrives);
  lock.unlock();
  const TEnumeration t = Enumerate();
  return f(t.drives);
}

void HostAdapterInquiry(SRB_HAInquiry& b) {
  b.HA_Count = SPTIAdapterCount;
  if (b.SRB_HaId >= SPTIAdapterCount) {
    b.SRB_Status = SS_INVALID_HA;
    return;
  }
  static constexpr char kManager[16] = {'V', 'R', 'L', 'B', ' ', 'S', 'G', '_', 'I', 'O', ' ', 'L', 'A', 'Y', 'E', 'R'};
  b.HA_SCSI_ID = 7;
  std::memcpy(b.HA_ManagerId, kManager, sizeof b.HA_ManagerId);
  std::memset(b.HA_Identifier, 0, sizeof b.HA_Identifier);
  std::memcpy(b.HA_Identifier, "SPTI ", 5);
  b.HA_Identifier[5] = static_cast<char>('0' + b.SRB_HaId);
  // Alignment mask 0007h, 8 targets, maximum transfer 00FF0000h (little-endian).
  static constexpr uint8_t kUnique[16] = {0x07, 0x00, 0x00, 0x08, 0x00, 0x00, 0xFF, 0x00};
  std::memcpy(b.HA_Unique, kUnique, sizeof b.HA_Unique);
  b.SRB_Status = SS_COMP;
}

void GetDeviceType(SRB_GDEVBlock& b) {
  b.SRB_Status = FindEntry(b.SRB_HaId, b.SRB_Target, b.SRB_Lun) ? SS_COMP : SS_NO_DEVICE;
  b.SRB_DeviceType = b.SRB_Status == SS_COMP ? 0x05 : 0x1F;
}

void Execute(TSRB_ExecSCSICmd& b) {
  const uint8_t i = FindEntry(b.SRB_HaId, b.SRB_Target, b.SRB_Lun);
  if (!i) {
    b.SRB_Status = SS_NO_DEVICE;
    return;
  }
  TSPTIDrive& d = SPTIDrives[i];
  const std::lock_guard driveLock(g_driveLock[i]);
  // INQUIRY is answered from the enumeration's copy, so it works with the
  // tray open or the drive busy.
  if (b.CDBByte[0] == 0x12) {
    if (b.SRB_HaId >= SPTIAdapterCount) {
      b.SRB_Status = SS_INVALID_HA;
      return;
    }
    if (b.SRB_BufPointer) std::memcpy(b.SRB_BufPointer, d.InquiryData, std::min<uint32_t>(36, b.SRB_BufLen));
    b.SRB_Status = SS_COMP;
    return;
  }
  if (d.Handle < 0) d.Handle = OpenDrive(i);
  const TSgResult r =
      SgRequest(d.Handle, b.CDBByte, b.SRB_CDBLen, DirectionOf(b), b.SRB_BufPointer, b.SRB_BufLen, b.SRB_SenseLen);
  if (r.ok) {
    b.SRB_Status = SS_COMP;
  } else {
    b.SRB_Status = SS_ERR;
    std::memcpy(b.SenseArea, r.sense, std::min<std::size_t>(r.senseLen, sizeof b.SenseArea));
    b.SRB_TargStat = r.status;
    if (r.haStat != HASTAT_OK) b.SRB_HaStat = r.haStat;
  }
  if (CloseFH && d.Handle >= 0 && SgSystem().Close(d.Handle) == 0) d.Handle = -1;
}

struct UnitEnd {
  ~UnitEnd() {
    if (SPTIAvailable) SPTIDeInit();
  }
} g_unitEnd;

}  // namespace

int OpenDrive(uint8_t index) {
  if (index < kSPTIFirstDrive || index > kSPTILastDrive) return -1;
  const std::string path = kDevPrefix + std::to_string(index - kSPTIFirstDrive);
  // Non-blocking, so a drive without a medium opens too.
  int fd = SgSystem().Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = SgSystem().Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd;
}

bool SPTIKernelAddress(uint8_t index, int fd, TSPTIKernelAddress& address) {
  if (index < kSPTIFirstDrive || index > kSPTILastDrive) return false;
  return SysfsAddress(index - kSPTIFirstDrive, address) || IoctlAddress(fd, address);
}

char SPTIDriveLetter(const TSPTIAddress& address) {
  return WithDriveTable([&](const TSPTIDrive(&drives)[kSPTIDriveCount]) {
    const uint8_t i = FindEntry(drives, address.HaId, address.Target, address.Lun);
    return i ? static_cast<char>('A' + i) : '\0';
  });
}

bool SPTIDriveAt(char letter, TSPTIAddress& address) {
  const int up = std::toupper(static_cast<unsigned char>(letter));
  if (up < 'A' + kSPTIFirstDrive || up > 'A' + kSPTILastDrive) return false;
  const auto index = static_cast<std::size_t>(up - 'A');
  return WithDriveTable([&](const TSPTIDrive(&drives)[kSPTIDriveCount]) {
    const TSPTIDrive& d = drives[index];
    if (d.Used) address = {d.HaId, d.Target, d.Lun};
    return d.Used;
  });
}

uint8_t SPTIInit() {
  const std::unique_lock lock(g_table);
  if (SPTIAvailable) return 0;
  const TEnumeration t = Enumerate();
  std::copy(std::begin(t.drives), std::end(t.drives), SPTIDrives);
  SPTIAdapterCount = t.adapterCount;
  tgn = t.noAddress;
  SPTIAvailable = true;
  return t.found;
}

bool SPTIDeInit() {
  const std::unique_lock lock(g_table);
  if (!SPTIAvailable) return false;
  for (std::size_t i = kSPTIFirstDrive; i < kSPTIDriveCount; ++i) {
    TSPTIDrive& d = SPTIDrives[i];
    if (d.Used && d.Handle >= 0) SgSystem().Close(d.Handle);
  }
  ClearTable();
  SPTIAvailable = false;
  return true;
}

uint32_t __SendASPI32Command(void* srb) {
  if (!srb) return SS_ERR;
  const std::shared_lock lock(g_table);
  auto* hdr = static_cast<SRB_Header*>(srb);
  switch (hdr->SRB_Cmd) {
    case SC_HA_INQUIRY: HostAdapterInquiry(*static_cast<SRB_HAInquiry*>(srb)); break;
    case SC_GET_DEV_TYPE: GetDeviceType(*static_cast<SRB_GDEVBlock*>(srb)); break;
    case SC_EXEC_SCSI_CMD: Execute(*static_cast<TSRB_ExecSCSICmd*>(srb)); break;
    case SC_GET_DISK_INFO:
      // Never completed: the request stays pending.
      hdr->SRB_Status = SS_PENDING;
      return SS_ERR;
    default: hdr->SRB_Status = SS_ERR; return SS_ERR;
  }
  return hdr->SRB_Status;
}

uint32_t __GetASPI32SupportInfo() {
  const std::shared_lock lock(g_table);
  return SPTIAdapterCount == 0 ? 0xE800u : 0x0100u + SPTIAdapterCount;
}

}  // namespace vrlb
