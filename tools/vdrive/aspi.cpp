// The ASPI request-block contract: blocks are filled in place; SRB_Status stays
// 0 while a request runs and is written last, after data, sense and adapter and
// target status; with SRB_EVENT_NOTIFY the eventfd in SRB_PostProc is then
// signalled. Requests may complete later from the completion thread; once a
// request is aborted the drive never touches its block again.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/Sync.h"
#include "transport/srb.h"
#include "vdrive/config.h"
#include "vdrive/drive.h"
#include "vdrive/vdrive.h"

namespace vdrive {

using namespace vrlb;

namespace {

void SetStatus(uint8_t* status, uint8_t value) {
  std::atomic_ref<uint8_t>(*status).store(value, std::memory_order_release);
}

void SignalFd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

// Fills the caller's block from a reply; the status goes in last.
void Apply(TSRB_ExecSCSICmd* srb, uint8_t* buf, uint32_t bufLen, const Reply& r) {
  uint8_t status = r.status, haStat = r.haStat;
  if (!r.dataIn.empty() && buf) {
    std::memcpy(buf, r.dataIn.data(), std::min<size_t>(r.dataIn.size(), bufLen));
    if (r.dataIn.size() > bufLen) {
      status = SS_ERR;
      haStat = HASTAT_DO_DU;  // the drive had more data than the buffer holds
    }
  }
  if (r.hasSense) {
    size_t n = std::min<size_t>({size_t(srb->SRB_SenseLen), SENSE_LEN, size_t(kSenseBytes)});
    std::memcpy(srb->SenseArea, r.sense, n);
  }
  srb->SRB_HaStat = haStat;
  srb->SRB_TargStat = r.targStat;
  SetStatus(&srb->SRB_Status, status);
}

// Requests that complete later, owned by one completion thread. The object is
// never destroyed: the thread may outlive static destruction at exit.
class Pending {
 public:
  static Pending& Get() {
    static Pending* p = new Pending;
    return *p;
  }

  void Submit(TSRB_ExecSCSICmd* srb, Reply reply, bool never) {
    Job j;
    j.srb = srb;
    j.buf = srb->SRB_BufPointer;
    j.bufLen = srb->SRB_BufLen;
    // Our own descriptor for the event: the caller may close its copy before
    // it aborts, and the number could be reused by then.
    j.fd = (srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc ? ::dup(event::FromHandle(srb->SRB_PostProc)) : -1;
    j.due = never ? UINT64_MAX : GetTickCount64() + ScaledMs(reply.delayMs);
    j.reply = std::move(reply);
    std::lock_guard<std::mutex> lock(m_);
    jobs_.push_back(std::move(j));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_all();
  }

  bool Abort(void* srb) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.srb == srb; });
    if (it == jobs_.end()) return false;
    if (it->fd >= 0) ::close(it->fd);
    jobs_.erase(it);
    return true;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& j : jobs_)
      if (j.fd >= 0) ::close(j.fd);
    jobs_.clear();
  }

 private:
  struct Job {
    TSRB_ExecSCSICmd* srb = nullptr;
    uint8_t* buf = nullptr;
    uint32_t bufLen = 0;
    int fd = -1;
    uint64_t due = 0;
    Reply reply;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      uint64_t next = UINT64_MAX;
      for (const auto& j : jobs_) next = std::min(next, j.due);
      if (next == UINT64_MAX) {
        cv_.wait(lock);
        continue;
      }
      uint64_t now = GetTickCount64();
      if (now < next) {
        cv_.wait_for(lock, std::chrono::milliseconds(next - now));
        continue;
      }
      // Completed under the lock, so an abort either removed the job first or
      // waits until the block is final.
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->due <= now) {
          Apply(it->srb, it->buf, it->bufLen, it->reply);
          SignalFd(it->fd);
          if (it->fd >= 0) ::close(it->fd);
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;
  bool started_ = false;
};

void CopyName(char* dst, const std::string& s) {
  std::memset(dst, 0, 16);
  std::memcpy(dst, s.data(), std::min<size_t>(16, s.size()));
}

uint8_t HaInquiry(const LoadedConfig& lc, SRB_HAInquiry* srb) {
  if (!lc.HasAdapter(srb->SRB_HaId)) return SS_INVALID_HA;
  const AdapterConfig* a = lc.Adapter(srb->SRB_HaId);
  AdapterConfig def;
  if (!a) a = &def;
  srb->HA_Count = lc.AdapterCount();
  srb->HA_SCSI_ID = a->scsiId;
  CopyName(srb->HA_ManagerId, a->manager);
  CopyName(srb->HA_Identifier, a->identifier.empty() ? "VIRTUAL HA " + std::to_string(srb->SRB_HaId) : a->identifier);
  std::memset(srb->HA_Unique, 0, sizeof srb->HA_Unique);
  srb->HA_Unique[3] = 8;  // targets per adapter
  uint32_t maxTransfer = lc.cfg.maxTransfer;
  std::memcpy(srb->HA_Unique + 4, &maxTransfer, 4);  // little-endian, as ASPI fields are
  return SS_COMP;
}

uint8_t ExecScsi(const LoadedConfig& lc, TSRB_ExecSCSICmd* srb) {
  if (!lc.HasAdapter(srb->SRB_HaId)) return SS_INVALID_HA;
  const DriveSetup* d = lc.Find(srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun);
  if (!d) return SS_NO_DEVICE;
  if (srb->SRB_CDBLen == 0 || srb->SRB_CDBLen > 16 || (srb->SRB_BufLen && !srb->SRB_BufPointer)) return SS_INVALID_SRB;
  if (srb->SRB_BufLen > lc.cfg.maxTransfer) return SS_BUFFER_TO_BIG;

  Request rq{};
  rq.ha = srb->SRB_HaId;
  rq.target = srb->SRB_Target;
  rq.lun = srb->SRB_Lun;
  rq.flags = srb->SRB_Flags;
  rq.cdbLen = srb->SRB_CDBLen;
  std::memcpy(rq.cdb, srb->CDBByte, srb->SRB_CDBLen);
  rq.bufLen = srb->SRB_BufLen;
  // Without a direction bit the command decides; data-out must then be at hand too.
  if (srb->SRB_BufLen && !(srb->SRB_Flags & SRB_DIR_IN))
    rq.out.assign(srb->SRB_BufPointer, srb->SRB_BufPointer + srb->SRB_BufLen);

  Reply r = Execute(lc, *d, rq);
  if (r.timing != Reply::Timing::Now) {
    bool never = r.timing == Reply::Timing::Never;
    Pending::Get().Submit(srb, std::move(r), never);
    return SS_PENDING;
  }
  Apply(srb, srb->SRB_BufPointer, srb->SRB_BufLen, r);
  if ((srb->SRB_Flags & SRB_EVENT_NOTIFY) && srb->SRB_PostProc) SignalFd(event::FromHandle(srb->SRB_PostProc));
  return srb->SRB_Status;
}

}  // namespace

uint32_t SendASPI32Command(void* p) {
  if (!p) return SS_INVALID_SRB;
  auto* hdr = static_cast<SRB_Header*>(p);
  auto lc = CurrentConfig();
  uint8_t status = SS_INVALID_CMD;
  switch (hdr->SRB_Cmd) {
    case SC_HA_INQUIRY: status = HaInquiry(*lc, static_cast<SRB_HAInquiry*>(p)); break;
    case SC_GET_DEV_TYPE: {
      auto* b = static_cast<SRB_GDEVBlock*>(p);
      const DriveSetup* d = lc->Find(b->SRB_HaId, b->SRB_Target, b->SRB_Lun);
      status = !lc->HasAdapter(b->SRB_HaId) ? SS_INVALID_HA : d ? SS_COMP : SS_NO_DEVICE;
      if (d) b->SRB_DeviceType = d->cfg.deviceType;
      break;
    }
    case SC_EXEC_SCSI_CMD: {
      auto* srb = static_cast<TSRB_ExecSCSICmd*>(p);
      try {
        status = ExecScsi(*lc, srb);
      } catch (const std::exception& e) {
        // The state file could not be read or written: a drive fault, not a crash.
        std::fprintf(stderr, "vdrive: %s\n", e.what());
        Reply r;
        r.status = SS_ERR;
        r.targStat = STATUS_CHKCOND;
        r.hasSense = true;
        Sense::Of(kHardwareError, 0x44, 0x00).Build(r.sense);  // INTERNAL TARGET FAILURE
        Apply(srb, nullptr, 0, r);
        return SS_ERR;
      }
      if (status != SS_PENDING && status != srb->SRB_Status) SetStatus(&srb->SRB_Status, status);
      return status;
    }
    case SC_ABORT_SRB: {
      auto* b = static_cast<SRB_Abort*>(p);
      status = Pending::Get().Abort(b->SRB_ToAbort) ? SS_COMP : SS_ABORT_FAIL;
      break;
    }
    case SC_RESET_DEV: {
      auto* b = static_cast<SRB_BusDeviceReset*>(p);
      const DriveSetup* d = lc->Find(b->SRB_HaId, b->SRB_Target, b->SRB_Lun);
      status = !lc->HasAdapter(b->SRB_HaId) ? SS_INVALID_HA : d ? SS_COMP : SS_NO_DEVICE;
      if (d) RaiseAttention(*lc, *d, 0x29, 0x00);  // POWER ON, RESET, OR BUS DEVICE RESET OCCURRED
      break;
    }
    case SC_GET_DISK_INFO: {
      auto* b = static_cast<SRB_GetDiskInfo*>(p);
      const DriveSetup* d = lc->Find(b->SRB_HaId, b->SRB_Target, b->SRB_Lun);
      status = !lc->HasAdapter(b->SRB_HaId) ? SS_INVALID_HA : d ? SS_COMP : SS_NO_DEVICE;
      if (d) {
        char l = d->cfg.letter;
        b->SRB_Int13HDriveInfo = (l >= 'A' && l <= 'Z')   ? uint8_t(l - 'A')
                                 : (l >= 'a' && l <= 'z') ? uint8_t(l - 'a')
                                                          : 0xFF;
      }
      break;
    }
    default: break;
  }
  SetStatus(&hdr->SRB_Status, status);
  return status;
}

uint32_t GetASPI32SupportInfo() {
  uint8_t n = CurrentConfig()->AdapterCount();
  return n ? 0x0100u | n : 0xE800u;  // E8h: no host adapters
}

void ResetForTests() {
  Pending::Get().Clear();
  RemoveState(*CurrentConfig());
}

}  // namespace vdrive
