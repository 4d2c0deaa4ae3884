// The in-machine half of the virtual-machine test: runs as the only program of
// a small Linux system booted under qemu, against the kernel's own SG_IO and a
// drive emulated by qemu (IDE/ATAPI or virtio-scsi), with an ISO image as the
// medium. First the device layer as an application uses it (binding,
// discovery, selection, capabilities, disc information, READ (10) of the
// descriptors and of every file, the last session imported and every file
// extracted through the burner), then the transport alone with raw request
// blocks. It prints one "VRLB ..." line per result on the console; the host
// script compares them with what it expects. Other lines are the library's log.
//
// Usage: vm_probe IMAGE MANIFEST SOURCE_ROOT
//   MANIFEST lines: "<start sector> <size in bytes> <path under SOURCE_ROOT>"
#include <fcntl.h>
#include <sys/stat.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "device/zrDrvLib.h"
#include "image/session_import.h"
#include "platform/Clock.h"
#include "platform/StringList.h"
#include "transport/sg_sys.h"
#include "transport/srb.h"
#include "transport/zrASPI.h"
#include "transport/zrSPTI.h"
#include "writer/zrCDBC.h"

using namespace vrlb;

namespace {

constexpr uint32_t kSector = 2048;
constexpr uint16_t kChunk = 31;  // sectors per READ (10), as the library's blocks

void Say(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::printf("VRLB ");
  std::vprintf(fmt, ap);
  std::printf("\n");
  std::fflush(stdout);
  va_end(ap);
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// One command through the bound transport, addressed like the device layer does.
struct Drive {
  uint8_t ha = 0, target = 0, lun = 0;
  TSRB_ExecSCSICmd last{};

  bool Exec(std::initializer_list<uint8_t> cdb, uint8_t flags, uint8_t* buf, uint32_t len) {
    last = {};
    last.SRB_Cmd = SC_EXEC_SCSI_CMD;
    last.SRB_HaId = ha;
    last.SRB_Target = target;
    last.SRB_Lun = lun;
    last.SRB_Flags = flags;
    last.SRB_BufPointer = buf;
    last.SRB_BufLen = len;
    last.SRB_SenseLen = 32;
    last.SRB_CDBLen = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), last.CDBByte);
    SendASPI32Command(&last);
    return last.SRB_Status == SS_COMP;
  }

  // "KEY/ASC/ASCQ resp RC" of the last failure, or its status when it carried no sense.
  std::string Failure() const {
    char s[64];
    const uint8_t* d = last.SenseArea;
    if (d[0] == 0) {
      std::snprintf(s, sizeof s, "status %02X targ %02X ha %02X", last.SRB_Status, last.SRB_TargStat, last.SRB_HaStat);
    } else {
      std::snprintf(s, sizeof s, "%02X/%02X/%02X resp %02X", d[2] & 0x0F, d[12], d[13], d[0]);
    }
    return s;
  }
};

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The kernel with its sysfs links hidden, so the address query must fall back
// to SCSI_IOCTL_GET_IDLUN; with `noIdlun`, that fails too and the drive has no
// address at all.
class TWithoutSysfsLinks final : public TSgSystem {
 public:
  explicit TWithoutSysfsLinks(bool noIdlun = false) : noIdlun_(noIdlun) {}
  int Open(const std::string& path, int flags) override { return RealSgSystem().Open(path, flags); }
  int Close(int fd) override { return RealSgSystem().Close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    if (noIdlun_ && request == SCSI_IOCTL_GET_IDLUN) return -1;
    return RealSgSystem().Ioctl(fd, request, arg);
  }
  std::vector<std::string> ListDir(const std::string& path) override { return RealSgSystem().ListDir(path); }
  bool ReadLink(const std::string&, std::string&) override { return false; }

 private:
  bool noIdlun_;
};

std::string AddressText(uint8_t index, int fd) {
  TSPTIKernelAddress a{};
  if (!SPTIKernelAddress(index, fd, a)) return "none";
  return std::to_string(a.Host) + ":" + std::to_string(a.Target) + ":" + std::to_string(a.Lun);
}

// The transport alone: binding, table, adapter inquiry, and raw commands.
bool TransportChecks(Drive& d) {
  int used = 0, first = -1;
  for (int i = 0; i < int(kSPTIDriveCount); ++i) {
    if (!SPTIDrives[i].Used) continue;
    ++used;
    if (first < 0) first = i;
    const TSPTIDrive& e = SPTIDrives[i];
    Say("drive %c: %u:%u:%u %s", 'A' + i, e.HaId, e.Target, e.Lun, Text(e.InquiryData + 8, 28).c_str());
  }
  Say("drives %d adapters %u support %04X", used, SPTIAdapterCount, __GetASPI32SupportInfo());
  if (first < 0) return false;
  d.ha = SPTIDrives[first].HaId;
  d.target = SPTIDrives[first].Target;
  d.lun = SPTIDrives[first].Lun;

  {
    const int fd = OpenDrive(static_cast<uint8_t>(first));
    const std::string sysfs = AddressText(static_cast<uint8_t>(first), fd);
    TWithoutSysfsLinks hidden;
    TSgSystem* kernel = SetSgSystem(&hidden);
    const std::string idlun = AddressText(static_cast<uint8_t>(first), fd);
    SetSgSystem(kernel == &RealSgSystem() ? nullptr : kernel);
    if (fd >= 0) RealSgSystem().Close(fd);
    Say("address sysfs %s idlun %s", sysfs.c_str(), idlun.c_str());
  }

  SRB_HAInquiry ha{};
  ha.SRB_Cmd = SC_HA_INQUIRY;
  ha.SRB_HaId = d.ha;
  SendASPI32Command(&ha);
  Say("ha %u status %02X identifier %s", d.ha, ha.SRB_Status,
      Text(reinterpret_cast<uint8_t*>(ha.HA_Identifier), 6).c_str());
  SRB_GDEVBlock gd{};
  gd.SRB_Cmd = SC_GET_DEV_TYPE;
  gd.SRB_HaId = d.ha, gd.SRB_Target = d.target, gd.SRB_Lun = d.lun;
  SendASPI32Command(&gd);
  Say("devtype %02X", gd.SRB_DeviceType);

  uint8_t buf[256] = {};
  d.Exec({0x12, 0, 0, 0, 96, 0}, SRB_EVENT_NOTIFY | SRB_DIR_IN, buf, 96);
  Say("inquiry type %02X %s", buf[0], Text(buf + 8, 8).c_str());

  // The first commands after boot may meet a pending UNIT ATTENTION.
  bool ready = false;
  std::string why;
  int tries = 0;
  while (tries < 3 && !ready) {
    ++tries;
    ready = d.Exec({0x00, 0, 0, 0, 0, 0}, SRB_EVENT_NOTIFY, nullptr, 0);
    if (!ready) why = d.Failure();
  }
  if (ready) Say("ready yes");
  else Say("ready no %s", why.c_str());
  if (ready && tries > 1) Say("ready after %s", why.c_str());

  // The capabilities page (2Ah): current values, then default values.
  for (auto [name, pc] : {std::tuple{"current", 0x00}, std::tuple{"default", 0x80}}) {
    std::memset(buf, 0, sizeof buf);
    if (d.Exec({0x5A, 0x08, uint8_t(pc | 0x2A), 0, 0, 0, 0, 0, 128, 0}, SRB_EVENT_NOTIFY | SRB_DIR_IN, buf, 128))
      Say("modesense 2A %s page %02X bytes2-3 %02X %02X", name, buf[8] & 0x3F, buf[10], buf[11]);
    else Say("modesense 2A %s fail %s", name, d.Failure().c_str());
  }

  if (d.Exec({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_EVENT_NOTIFY | SRB_DIR_IN, buf, 8))
    Say("capacity %u %u", BE32(buf) + 1, BE32(buf + 4));
  else Say("capacity fail %s", d.Failure().c_str());

  // READ TOC: format 0, then format 1 asked the MMC way (byte 2) and the old
  // ATAPI way (byte 9 bits 7-6).
  std::memset(buf, 0, sizeof buf);
  if (d.Exec({0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0}, SRB_EVENT_NOTIFY | SRB_DIR_IN, buf, 0xFF))
    Say("toc first %u last %u track1 %u leadout %u", buf[2], buf[3], BE32(buf + 8), BE32(buf + 16));
  else Say("toc fail %s", d.Failure().c_str());
  for (auto [name, b2, b9] : {std::tuple{"byte2", 1, 0}, std::tuple{"byte9", 0, 0x40}}) {
    std::memset(buf, 0, sizeof buf);
    if (d.Exec({0x43, 0, uint8_t(b2), 0, 0, 0, 0, 0, 0xFF, uint8_t(b9)}, SRB_EVENT_NOTIFY | SRB_DIR_IN, buf, 0xFF))
      Say("toc session via %s length %u", name, BE16(buf));
    else Say("toc session via %s fail %s", name, d.Failure().c_str());
  }
  // How large one READ (10) may be through SG_IO here (the kernel's queue
  // limit, not the adapter's advertised maximum). Printed for the record.
  if (ready) {
    std::vector<uint8_t> big(256 * kSector);
    std::string sizes;
    for (uint16_t n : {32, 64, 128, 256}) {
      const bool ok = d.Exec({0x28, 0, 0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n), 0}, SRB_EVENT_NOTIFY | SRB_DIR_IN,
                             big.data(), n * kSector);
      sizes += " " + std::to_string(n) + (ok ? ":ok" : ":fail");
    }
    std::string limit = "?";
    std::ifstream("/sys/class/block/sr0/queue/max_hw_sectors_kb") >> limit;
    Say("read10 sectors%s (queue limit %s KiB)", sizes.c_str(), limit.c_str());
  }
  if (d.Exec({0x52, 1, 0, 0, 0, 1, 0, 0, 36, 0}, SRB_EVENT_NOTIFY | SRB_DIR_IN, buf, 36)) Say("trackinfo ok");
  else Say("trackinfo fail %s", d.Failure().c_str());
  if (d.Exec({0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}, SRB_EVENT_NOTIFY | SRB_DIR_IN, buf, 252)) Say("formatcapacities ok");
  else Say("formatcapacities fail %s", d.Failure().c_str());

  // Closing the handle after every command, then rebinding as the writer
  // threads do: the drive must answer the same through a reopened handle.
  auto answer = [&] {
    d.Exec({0x00, 0, 0, 0, 0, 0}, SRB_EVENT_NOTIFY, nullptr, 0);
    return d.last.SRB_Status == SS_COMP ? std::string("ok") : d.Failure();
  };
  const std::string before = answer();
  CloseFH = true;
  const std::string closing = answer();
  const bool closed = SPTIDrives[first].Handle == -1;
  const std::string reopened = answer();
  CloseFH = false;
  Say("closefh closed %s same %s", closed ? "yes" : "no", closing == before && reopened == before ? "yes" : "no");
  _ReInitializeASPI();
  Say("rebind %s %s same %s", ASPILayerName.c_str(), SPTIDrives[first].Used ? "drive kept" : "drive lost",
      answer() == before ? "yes" : "no");

  // A drive whose address cannot be read goes to the extra adapter; the
  // handle alone still reaches it.
  {
    TWithoutSysfsLinks hidden(true);
    SetSgSystem(&hidden);
    _ReInitializeASPI();
    const TSPTIDrive& e = SPTIDrives[first];
    d.ha = e.HaId, d.target = e.Target, d.lun = e.Lun;
    Say("no address %c: %u:%u:%u adapters %u same %s", 'A' + first, e.HaId, e.Target, e.Lun, SPTIAdapterCount,
        e.Used && answer() == before ? "yes" : "no");
    SetSgSystem(nullptr);
    _ReInitializeASPI();
  }
  return true;
}

// Reads `count` sectors from `lba` through the device layer, in the library's chunk size.
bool ReadSectors(TSCSIDevice& dev, uint32_t lba, uint32_t count, std::vector<uint8_t>& out) {
  out.assign(size_t(count) * kSector, 0);
  for (uint32_t done = 0; done < count;) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(kChunk, count - done));
    if (!dev.Read10(lba + done, n, out.data() + size_t(done) * kSector, n * kSector)) return false;
    done += n;
  }
  return true;
}

// The library as an application uses it.
void DeviceChecks(const std::vector<uint8_t>& image, const std::string& manifest, const std::string& root) {
  TSCSIDevice dev;
  dev.OnDebugMessage = [](TObject*, const std::string& text, uint8_t level) {
    std::printf("log %u: %s\n", level, text.c_str());
  };
  const bool bound = dev.InitializeASPI(true);
  Say("bind %s", bound ? ASPILayerName.c_str() : "none");
  if (!bound) return;
  const TStringList& devices = dev.Devices();
  Say("devices %d", devices.Count());
  for (int i = 0; i < devices.Count(); ++i) Say("device %s", devices[i].c_str());
  if (devices.Count() == 0) return;

  dev.SetDeviceID(devices[0]);
  const char letter = dev.GetDriveLetter();
  Say("selected %u:%u:%u letter %c", dev.HaId(), dev.Target(), dev.Lun(), letter ? letter : '?');
  Say("by letter %s %s", dev.SetDeviceByDriveLetter(letter) ? "yes" : "no", dev.DeviceID().c_str());

  const bool caps = dev.GetDeviceCapabilities();
  std::string names;
  static const char* const kCaps[] = {"ReadCDR",     "ReadCDRW",  "ReadMethod2",       "ReadDVD",   "ReadDVDR",
                                      "ReadDVDRAM",  "WriteCDR",  "WriteCDRW",         "WriteTest", "WriteDVDR",
                                      "WriteDVDRAM", "WriteISRC", "UnderrunProtection"};
  for (int c = 0; c <= dcUnderrunProtection; ++c)
    if (dev.Capabilities().Contains(static_cast<TScsiDeviceCapabilities>(c))) names += std::string(" ") + kCaps[c];
  Say("capabilities %s%s", caps ? "read" : "fail", names.c_str());
  Say("speeds read max %u current %u write max %u current %u", dev.MaxReadSpeed(), dev.CurrentReadSpeed(),
      dev.MaxWriteSpeed(), dev.CurrentWriteSpeed());

  const TDisc disc = dev.GetDiscInformation();
  Say("disc ready %d name %s profile %04X capacity %u blocks %u length %u sessions %u-%u status %u state %u "
      "rewritable %d",
      disc.Ready, disc.DiscName.c_str(), disc.Profile, disc.Capacity, disc.Blocks, disc.BlockLength, disc.FirstSession,
      disc.LastSession, disc.DiscStatus, disc.SessionState, disc.Rewritable);
  const uint8_t type = dev.DiscType();
  Say("disctype %u %s", type, DiscTypeString[type].c_str());
  Say("sessions %u used %u", dev.SessionsOnDisc(), dev.UsedBlocksOnDisc());
  Say("total %u", dev.TotalBlocksOnDisc());

  uint8_t toc[114] = {};
  if (dev.ReadTOC(0, toc, sizeof toc, 0, false, 0))
    Say("readtoc tracks %u-%u track1 %u leadout %u", toc[2], toc[3], BE32(toc + 8), BE32(toc + 16));
  else Say("readtoc fail %s", dev.LastError().c_str());
  if (!disc.Ready || image.empty()) return;

  // Volume descriptors from sector 16 up to the terminator, against the image.
  int descriptors = 0, equal = 0;
  std::vector<uint8_t> got;
  for (uint32_t s = 16; (s + 1) * kSector <= image.size(); ++s) {
    ++descriptors;
    if (ReadSectors(dev, s, 1, got) && std::memcmp(got.data(), image.data() + size_t(s) * kSector, kSector) == 0)
      ++equal;
    if (image[size_t(s) * kSector] == 0xFF) break;
  }
  Say("descriptors %d equal %d", descriptors, equal);

  // Every file's sectors against its source.
  std::ifstream list(manifest);
  std::string line;
  int files = 0, same = 0;
  while (std::getline(list, line)) {
    std::istringstream in(line);
    uint32_t lba, size;
    std::string path;
    if (!(in >> lba >> size) || !std::getline(in >> std::ws, path)) continue;
    ++files;
    const std::vector<uint8_t> src = ReadWhole(root + "/" + path);
    if (src.size() != size) {
      Say("file %s source size %zu, manifest %u", path.c_str(), src.size(), size);
    } else if (!ReadSectors(dev, lba, (size + kSector - 1) / kSector, got)) {
      Say("file %s read fail %s", path.c_str(), dev.LastError().c_str());
    } else if (size && std::memcmp(got.data(), src.data(), size) != 0) {
      Say("file %s differs", path.c_str());
    } else {
      ++same;
    }
  }
  Say("files %d equal %d", files, same);
}

// Extracts every file below Dir into Dest through the library and compares
// each with its source under Root.
void ExtractTree(TVRLBurner& B, TDEntry* Dir, const std::string& Rel, const std::string& Dest, const std::string& Root,
                 int& Files, int& Same) {
  ::mkdir((Dest + Rel).c_str(), 0755);
  for (TFEntry* e = Dir->Entries; e != nullptr; e = e->Next) {
    const std::string rel = Rel + "/" + LocalNameOf(e->LongName);
    if (e->Dir != nullptr) {
      ExtractTree(B, e->Dir, rel, Dest, Root, Files, Same);
      continue;
    }
    ++Files;
    if (!B.ExtractFile(e, Dest + rel)) Say("import extract %s fail %s", rel.c_str(), B.LastError().c_str());
    else if (ReadWhole(Dest + rel) != ReadWhole(Root + rel) || ReadWhole(Root + rel).size() != size_t(e->Size))
      Say("import file %s differs", rel.c_str());
    else ++Same;
  }
}

// The last session imported by the burner as an application does before it
// adds a session, then every file extracted and compared with its source.
void ImportChecks(const std::string& root) {
  TVRLBurner burner;
  if (burner.Devices().Count() == 0 || !burner.SelectDevice(burner.Devices()[0])) {
    Say("import no drive");
    return;
  }
  burner.ClearAll(65535, 8191);
  if (!burner.ImportSession(-1, nullptr)) {
    Say("import fail %s", burner.LastError().c_str());
    return;
  }
  int files = 0, same = 0;
  ExtractTree(burner, burner.RootDir, "", "/extracted", root, files, same);
  Say("import files %d equal %d", files, same);
}

// What the kernel reports in sg_io_hdr beyond the status: the residual count
// of an INQUIRY that asks for more than the drive has.
void KernelFacts(int index) {
  const int fd = OpenDrive(static_cast<uint8_t>(index));
  if (fd < 0) return;
  uint8_t data[255] = {}, sense[32] = {};
  uint8_t cdb[6] = {0x12, 0, 0, 0, 255, 0};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.cmd_len = 6;
  h.cmdp = cdb;
  h.dxferp = data;
  h.dxfer_len = sizeof data;
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  h.timeout = 10000;
  if (ioctl(fd, SG_IO, &h) == 0) Say("inquiry255 additional %u resid %d", data[4] + 5u, h.resid);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IMAGE MANIFEST SOURCE_ROOT\n", argv[0]);
    return 2;
  }
  // Library waits (readiness polls of an empty drive) at a tenth: the emulated
  // drives answer at once, and the machine's time is the test's time.
  SetTimeScale(0.1);
  const std::vector<uint8_t> image = ReadWhole(argv[1]);
  DeviceChecks(image, argv[2], argv[3]);
  if (!image.empty()) ImportChecks(argv[3]);
  Drive d;
  const bool found = TransportChecks(d);
  if (found)
    for (int i = 0; i < int(kSPTIDriveCount); ++i)
      if (SPTIDrives[i].Used) {
        KernelFacts(i);
        break;
      }
  Say("end");
  return 0;
}
