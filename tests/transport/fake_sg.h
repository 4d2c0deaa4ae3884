// A stand-in kernel for the SG_IO layer: optical drives under
// /sys/class/block, their /dev/srN nodes, the SG_IO and SCSI_IOCTL_GET_IDLUN
// ioctls, with failures chosen per drive or per command. Safe to call from
// several threads; a hook can hold a command inside the kernel.
#pragma once

#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/sg_sys.h"
#include "transport/zrASPI.h"
#include "transport/zrSPTI.h"

namespace vrlb::test {

struct FakeDrive {
  std::optional<std::string> sysfsLink = "../../../0:0:0:0";  // nullopt: no readable link
  std::optional<int> idlun;                                   // dev_id of SCSI_IOCTL_GET_IDLUN
  bool openRw = true, openRo = true;
  bool probeFails = false;  // the enumeration INQUIRY cannot be passed
  std::string inquiry = std::string("\x05\x80\x05\x32\x5b\0\0\0VENDOR  PRODUCT NAME    1.00", 36);
};

// How the next SG_IO command ends.
struct FakeAnswer {
  bool ioctlFails = false;
  uint8_t status = 0;
  uint16_t hostStatus = 0, driverStatus = 0;
  std::vector<uint8_t> sense;
  int resid = 0;
  std::vector<uint8_t> data;  // copied to the data buffer on a read
};

class FakeKernel final : public TSgSystem {
 public:
  std::map<unsigned, FakeDrive> drives;  // N of /dev/srN
  std::vector<std::string> extraBlockNames;
  FakeAnswer answer;
  bool closeFails = false;
  // Runs inside every SG_IO command but the enumeration INQUIRY, with the
  // kernel free for other threads; a descriptor closed meanwhile is counted.
  std::function<void()> duringCommand;
  int closedUnderCommand = 0;

  // What was asked.
  std::vector<std::pair<std::string, int>> opens;
  std::vector<int> closes;
  std::vector<sg_io_hdr_t> requests;
  std::vector<std::vector<uint8_t>> cdbs;
  int listDirCalls = 0;

  FakeKernel() : prev_(SetSgSystem(this)) {}
  ~FakeKernel() override { SetSgSystem(prev_ == this ? nullptr : prev_); }

  std::size_t OpenCount() {
    const std::lock_guard lock(m_);
    return open_.size();
  }

  int Open(const std::string& path, int flags) override {
    const std::lock_guard lock(m_);
    opens.emplace_back(path, flags);
    unsigned n;
    if (path.rfind("/dev/sr", 0) != 0 || !Number(path.substr(7), n) || !drives.count(n)) return -1;
    const FakeDrive& d = drives[n];
    const bool rw = (flags & O_ACCMODE) == O_RDWR;
    if (rw ? !d.openRw : !d.openRo) return -1;
    const int fd = nextFd_++;
    open_[fd] = n;
    return fd;
  }

  int Close(int fd) override {
    const std::lock_guard lock(m_);
    closes.push_back(fd);
    if (closeFails || !open_.count(fd)) return -1;
    open_.erase(fd);
    return 0;
  }

  int Ioctl(int fd, unsigned long request, void* arg) override {
    std::unique_lock lock(m_);
    auto it = open_.find(fd);
    if (it == open_.end()) return -1;
    const FakeDrive& d = drives[it->second];
    if (request == SCSI_IOCTL_GET_IDLUN) {
      if (!d.idlun) return -1;
      static_cast<int*>(arg)[0] = *d.idlun;
      return 0;
    }
    if (request != SG_IO) return -1;
    auto& h = *static_cast<sg_io_hdr_t*>(arg);
    requests.push_back(h);
    cdbs.emplace_back(h.cmdp, h.cmdp + h.cmd_len);
    if (h.cmdp[0] == 0x12 && h.dxfer_len == 96) {  // the enumeration INQUIRY
      if (d.probeFails) return -1;
      std::memcpy(h.dxferp, d.inquiry.data(), std::min<std::size_t>(d.inquiry.size(), h.dxfer_len));
      h.status = 0;
      h.host_status = h.driver_status = 0;
      h.sb_len_wr = 0;
      return 0;
    }
    if (duringCommand) {
      lock.unlock();
      duringCommand();
      lock.lock();
      if (!open_.count(fd)) ++closedUnderCommand;
    }
    if (answer.ioctlFails) return -1;
    h.status = answer.status;
    h.masked_status = answer.status >> 1;
    h.host_status = answer.hostStatus;
    h.driver_status = answer.driverStatus;
    h.resid = answer.resid;
    h.sb_len_wr = static_cast<unsigned char>(std::min<std::size_t>(answer.sense.size(), h.mx_sb_len));
    if (h.sb_len_wr) std::memcpy(h.sbp, answer.sense.data(), h.sb_len_wr);
    if (!answer.data.empty() && h.dxferp)
      std::memcpy(h.dxferp, answer.data.data(), std::min<std::size_t>(answer.data.size(), h.dxfer_len));
    return 0;
  }

  std::vector<std::string> ListDir(const std::string& path) override {
    const std::lock_guard lock(m_);
    ++listDirCalls;
    std::vector<std::string> names;
    if (path != "/sys/class/block") return names;
    for (const auto& [n, d] : drives) names.push_back("sr" + std::to_string(n));
    names.insert(names.end(), extraBlockNames.begin(), extraBlockNames.end());
    return names;
  }

  bool ReadLink(const std::string& path, std::string& target) override {
    const std::lock_guard lock(m_);
    unsigned n;
    const std::string pre = "/sys/class/block/sr", post = "/device";
    if (path.rfind(pre, 0) != 0 || path.size() <= pre.size() + post.size()) return false;
    if (!Number(path.substr(pre.size(), path.size() - pre.size() - post.size()), n) || !drives.count(n)) return false;
    if (!drives[n].sysfsLink) return false;
    target = *drives[n].sysfsLink;
    return true;
  }

 private:
  static bool Number(const std::string& s, unsigned& n) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    n = static_cast<unsigned>(std::stoul(s));
    return true;
  }
  TSgSystem* prev_;
  std::mutex m_;
  std::map<int, unsigned> open_;
  int nextFd_ = 100;
};

// Leaves the layer and the binding as a fresh process has them.
inline void ResetTransport() {
  if (ASPILayerName == kInternalLayerName) ASPIDLLLoaded = false;
  _DeInitializeASPI();
  SPTIDeInit();
  ASPIDLLLoaded = false;
  ASPILayerName.clear();
  SendASPI32Command = nullptr;
  GetASPI32SupportInfo = nullptr;
  CloseFH = false;
}

}  // namespace vrlb::test
