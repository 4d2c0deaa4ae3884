/*
 * Turns the drives' state into text and back, guards it between threads and processes, and stores
 * written blocks beside it. A StateLock takes the file lock, then either reuses the state this
 * process kept or parses the file; the caller edits Data() and calls Save(), which compares fresh
 * text with what was loaded and writes only on a difference. The change token in the lock file and
 * the stat identity together decide whether a kept copy still holds. Sector and image reads work
 * in 2048-byte blocks and do not touch the lock.
 */
#include "vdrive/state.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "vdrive/textfile.h"

namespace vdrive {

std::array<uint8_t, 52> DefaultWritePage() {
  std::array<uint8_t, 52> p{};
  p[0] = 0x05;
  // Page length 32h is 50: the 52 bytes of the array less the two header bytes, so the two must
  // change together.
  p[1] = 0x32;
  p[2] = 0x01;  // write type: track at once
  p[3] = 0x04;  // track mode 4: data, uninterrupted
  p[4] = 0x08;  // data block type 8: mode 1, 2048 bytes
  p[15] = 150;  // audio pause length 150 blocks (bytes 14-15)
  return p;
}

// std::to_string widens the bytes to int, so they come out as decimal numbers: 0, 1, 0 gives
// "0:1:0". The same text heads the drive's section in the state file.
std::string DriveKey(uint8_t ha, uint8_t target, uint8_t lun) {
  return std::to_string(ha) + ":" + std::to_string(target) + ":" + std::to_string(lun);
}

// Save() detects changes by comparing this text, so equal state must give equal text; the ordered
// maps see to that. A field left out here is neither saved nor noticed as changed. The setting
// line has to come before the kind line, because Parse() derives a kind from the setting and then
// lets the kind line override it.
std::string StateFile::Serialize() const {
  std::ostringstream o;
  o << "vdrive-state 1\n";
  for (const auto& [key, d] : drives) {
    const Medium& m = d.medium;
    o << "[drive " << key << "]\n"
      << "setting = " << Escape(m.setting) << "\n"
      << "kind = " << KindName(m.kind) << "\n"
      << "formatted = " << m.formatted << "\nclosed = " << m.closed << "\nrecorded_end = " << m.recordedEnd
      << "\ncapacity = " << m.capacity << "\ndao_only = " << m.daoOnly << "\n";
    // The int cast matters: a uint8_t would go into the stream as a raw character, not as a
    // number.
    for (size_t i = 0; i < m.sessionClosed.size(); ++i) o << "session = " << int(m.sessionClosed[i]) << "\n";
    for (const auto& t : m.tracks)
      o << "track = " << t.number << " " << t.session << " " << t.start << " " << t.written << " " << t.reserved << " "
        << t.complete << " " << int(t.mode) << " " << int(t.runOut) << "\n";
    o << "tray = " << d.trayOpen << "\ntray_cfg = " << d.trayCfg << "\nlocked = " << d.locked
      << "\nstarted = " << d.started << "\nattention = " << int(d.uaAsc) << " " << int(d.uaAscq)
      << "\nwrite_page = " << ToHex(d.writePage.data(), d.writePage.size()) << "\nspeeds = " << d.readSpeed << " "
      << d.writeSpeed << "\nbusy = " << int(d.busyAscq) << " " << d.busyStart << " " << d.busyEnd
      << "\nbuffer = " << d.bufferFill << " " << d.bufferTick << " " << int(d.bufferMode) << " " << d.underruns << " "
      << d.streamLost << "\ntest_written = " << d.testWritten << "\ncue_sheet = " << d.cueSheet << "\n";
    o << "media_event = " << int(d.mediaEvent) << "\n";
    for (const auto& [k, v] : d.faultUse) o << "fault_use = " << k << " " << v << "\n";
    for (const auto& [k, v] : d.faultStart) o << "fault_start = " << k << " " << v << "\n";
  }
  return o.str();
}

// Works line by line, with d pointing at the drive whose section is open; map nodes do not move,
// so the pointer survives later insertions. Lines before the first section, the version line among
// them, and lines without " = " are skipped. Unknown keys are ignored, and a missing key leaves
// the field's default.
StateFile StateFile::Parse(const std::string& text) {
  StateFile sf;
  DriveState* d = nullptr;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[drive ", 0) == 0) {
      // Drops the 7 characters of "[drive " and the closing bracket: "[drive 0:1:0]" has 13
      // characters, so 5 are taken from position 7, giving "0:1:0".
      d = &sf.drives[line.substr(7, line.size() - 8)];
      // Session and track lines append to the medium, so a second section for the same key must
      // start from an empty one or they would pile up.
      d->medium = Medium{};
      continue;
    }
    auto eq = line.find(" = ");
    if (!d || eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 3);
    std::istringstream vs(v);
    Medium& m = d->medium;
    if (k == "setting") {
      std::string setting = Unescape(v);
      try {
        // Only the kind and the image come from the setting, and the image is not written to the
        // file in any other form. Everything else about the medium is read from its own lines.
        Medium fresh = Medium::FromSetting(setting);
        m.kind = fresh.kind;
        m.image = fresh.image;
      } catch (const std::exception&) {
        m.kind = MediumKind::None;
      }
      m.setting = setting;
    } else if (k == "kind") {
      m.kind = KindFromName(v);  // formatting and blanking change a DVD-RW's kind
    } else if (k == "formatted") vs >> m.formatted;
    else if (k == "closed") vs >> m.closed;
    else if (k == "recorded_end") vs >> m.recordedEnd;
    else if (k == "capacity") vs >> m.capacity;
    else if (k == "dao_only") vs >> m.daoOnly;
    else if (k == "session") {
      int c = 0;
      vs >> c;
      m.sessionClosed.push_back(uint8_t(c));
    } else if (k == "track") {
      Track t;
      // Read as int because extracting into a uint8_t would take one character, "4" becoming 34h.
      // A line that ends early leaves these two at their defaults, since extraction at the end of
      // the stream does not touch its target.
      int mode = 4, runOut = 0;
      vs >> t.number >> t.session >> t.start >> t.written >> t.reserved >> t.complete >> mode >> runOut;
      t.mode = uint8_t(mode);
      t.runOut = uint8_t(runOut);
      m.tracks.push_back(t);
    } else if (k == "tray") vs >> d->trayOpen;
    else if (k == "tray_cfg") vs >> d->trayCfg;
    else if (k == "locked") vs >> d->locked;
    else if (k == "media_event") {
      int e = 0;
      vs >> e;
      d->mediaEvent = uint8_t(e);
    } else if (k == "started") vs >> d->started;
    else if (k == "attention") {
      int a = 0, q = 0;
      vs >> a >> q;
      d->uaAsc = uint8_t(a);
      d->uaAscq = uint8_t(q);
    } else if (k == "write_page") {
      auto b = FromHex(v);
      // A page of the wrong length is dropped whole, leaving the bytes as they were.
      if (b.size() == d->writePage.size()) std::memcpy(d->writePage.data(), b.data(), b.size());
    } else if (k == "speeds") vs >> d->readSpeed >> d->writeSpeed;
    else if (k == "busy") {
      int a = 0;
      vs >> a >> d->busyStart >> d->busyEnd;
      d->busyAscq = uint8_t(a);
    } else if (k == "buffer") {
      int mode = 0;
      vs >> d->bufferFill >> d->bufferTick >> mode >> d->underruns >> d->streamLost;
      d->bufferMode = DriveState::Buffer(mode);
    } else if (k == "test_written") vs >> d->testWritten;
    else if (k == "cue_sheet") vs >> d->cueSheet;
    else if (k == "fault_use") {
      // Read up to the first blank, so a fault key must not contain whitespace.
      std::string fk;
      int64_t n = 0;
      vs >> fk >> n;
      d->faultUse[fk] = n;
    } else if (k == "fault_start") {
      std::string fk;
      uint64_t t = 0;
      vs >> fk >> t;
      d->faultStart[fk] = t;
    }
  }
  return sf;
}

namespace {

// The state each state file held when this process last read or wrote it.
struct KeptState {
  uint64_t token = 0;
  StateLock::FileId id;
  std::string text;
  StateFile data;
};

// Guards the map itself: the file lock is per state path, so threads working on different paths
// can reach the map together.
std::mutex keptMutex;

std::map<std::string, KeptState>& Kept() {
  static auto* kept = new std::map<std::string, KeptState>;  // outlives static destruction
  return *kept;
}

// Returns 0, meaning no known token, when there is no descriptor or fewer than 8 bytes, as with a
// newly created lock file.
uint64_t ReadToken(int fd) {
  uint64_t token = 0;
  if (fd < 0 || ::pread(fd, &token, sizeof token, 0) != ssize_t(sizeof token)) return 0;
  return token;
}

// Unique across processes and time: the process, a counter and the clock.
uint64_t NewToken() {
  static std::atomic<uint64_t> serial{0};
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t t =
      uint64_t(::getpid()) << 40 ^ serial.fetch_add(1) << 20 ^ uint64_t(ts.tv_sec) * 1000000000u ^ uint64_t(ts.tv_nsec);
  // 0 is reserved for "no token", so it is never handed out.
  return t ? t : 1;
}

StateLock::FileId IdOf(const struct stat& st) {
  StateLock::FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = uint64_t(st.st_size);
  id.mtimeNs = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
  id.exists = true;
  return id;
}

// A missing file gives the default FileId with exists false.
StateLock::FileId StatId(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? IdOf(st) : StateLock::FileId{};
}

}  // namespace

// The lock comes first, so token, identity and text are all taken while other holders are kept
// out. flock belongs to the open file description, and each object opens its own, so threads of
// one process exclude each other too.
StateLock::StateLock(const std::string& statePath) : path_(statePath) {
  fd_ = ::open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  token_ = ReadToken(fd_);
  id_ = StatId(path_);
  if (token_ != 0) {
    std::lock_guard<std::mutex> guard(keptMutex);
    auto it = Kept().find(path_);
    if (it != Kept().end() && it->second.token == token_ && it->second.id == id_) {
      // The kept state is moved out and its entry erased. It returns to the map only through the
      // destructor after a successful Save(); without one, the next lock parses the file again.
      loaded_ = std::move(it->second.text);
      data_ = std::move(it->second.data);
      Kept().erase(it);
      return;
    }
  }
  ReadFile(path_, loaded_);
  data_ = StateFile::Parse(loaded_);
}

StateLock::~StateLock() {
  // Kept only when it is what the file holds: a state changed and not saved
  // is not.
  if (current_ && token_ != 0) {
    // Stored before the descriptor is closed, so the next holder in this process already finds it.
    std::lock_guard<std::mutex> guard(keptMutex);
    Kept()[path_] = KeptState{token_, id_, std::move(loaded_), std::move(data_)};
  }
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

void StateLock::Save() {
  current_ = false;
  std::string text = data_.Serialize();
  if (text == loaded_) {
    current_ = true;
    return;
  }
  // Every reader takes the lock first, so the file is rewritten in place: a
  // new file renamed over the old one makes the file system write its data
  // out at once, which costs milliseconds on every command of a busy disc.
  // The token changes first: a write that fails halfway leaves no process
  // trusting what it read before.
  token_ = NewToken();
  // If the token cannot be stored, 0 keeps the destructor from caching this state.
  if (fd_ < 0 || ::pwrite(fd_, &token_, sizeof token_, 0) != ssize_t(sizeof token_)) token_ = 0;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path_);
  struct stat st {};
  // The size before writing decides whether to cut: 850 bytes over an old 900 need the ftruncate,
  // 950 do not. The second fstat then records the new size and time for id_.
  bool ok = ::fstat(fd, &st) == 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, off_t(off));
    if (n <= 0) break;
    off += size_t(n);
  }
  // Cut only what a shorter text leaves behind.
  ok = ok && off == text.size() && (st.st_size <= off_t(text.size()) || ::ftruncate(fd, off_t(text.size())) == 0) &&
       ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path_);
  loaded_ = std::move(text);
  id_ = IdOf(st);
  current_ = true;
}

// Clearing current_ stops the destructor from keeping this state, and the new token makes copies
// kept by other processes fail their comparison.
void StateLock::Removed() {
  current_ = false;
  const uint64_t token = NewToken();
  if (fd_ >= 0) (void)!::pwrite(fd_, &token, sizeof token, 0);
}

SectorStore::SectorStore(const std::string& statePath, const std::string& driveKey) {
  std::string k = driveKey;
  for (char& c : k)
    if (c == ':') c = '_';
  path_ = statePath + "." + k + ".sectors";
}

bool SectorStore::Read(uint32_t lba, uint32_t count, uint8_t* out) const {
  const size_t len = size_t(count) * 2048;
  std::memset(out, 0, len);
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // nothing written yet: all zeros
  ssize_t n = ::pread(fd, out, len, off_t(lba) * 2048);
  ::close(fd);
  return n >= 0;  // a short read ends in the unwritten, zero tail
}

namespace {

// Comparing the block with itself shifted by one byte shows that each byte equals the next; with
// the first one zero, all are.
bool AllZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

bool WriteAll(int fd, const uint8_t* data, size_t len, off_t at) {
  for (size_t done = 0; done < len;) {
    const ssize_t n = ::pwrite(fd, data + done, len - done, at + off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Blocks of zeros become a hole: a disc of gigabytes that are mostly empty
// (a large sparse image burned for a test) costs no space and little time.
bool WriteZeros(int fd, off_t at, off_t len, off_t& size) {
  // Splits the range at the end of the file. With size 4096, at 2048 and len 6144, the first 2048
  // bytes are punched out and the file then grows to 8192.
  if (at < size) {
    const off_t inside = std::min(len, size - at);
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, inside) != 0) {
      // Where the file system cannot punch holes, the zeros are written out in 64 KiB pieces.
      static const uint8_t zeros[65536] = {};
      for (off_t done = 0; done < inside;) {
        const size_t n = size_t(std::min<off_t>(inside - done, sizeof zeros));
        if (!WriteAll(fd, zeros, n, at + done)) return false;
        done += off_t(n);
      }
    }
  }
  // Growing with ftruncate leaves a hole that reads as zeros. The caller's size is updated for its
  // later runs.
  if (at + len > size) {
    if (::ftruncate(fd, at + len) != 0) return false;
    size = at + len;
  }
  return true;
}

}  // namespace

// Splits the blocks into runs, so two zero blocks, two data blocks and one zero block make three
// calls. Data runs do not advance size; as runs go upward, a later zero run still ends past
// everything written, and its ftruncate only grows the file.
bool SectorStore::Write(uint32_t lba, uint32_t count, const uint8_t* data) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok;) {
    // A run of blocks that are all zeros, or all not.
    const bool zero = AllZero(data + size_t(i) * 2048, 2048);
    uint32_t j = i + 1;
    while (j < count && AllZero(data + size_t(j) * 2048, 2048) == zero) ++j;
    const off_t at = off_t(lba + i) * 2048, len = off_t(j - i) * 2048;
    ok = zero ? WriteZeros(fd, at, len, size) : WriteAll(fd, data + size_t(i) * 2048, size_t(len), at);
    i = j;
  }
  ::close(fd);
  return ok;
}

// With the file gone, Read() takes the ENOENT path and returns zeros for every block.
void SectorStore::Clear() { ::unlink(path_.c_str()); }

bool ReadImage(const std::string& image, uint32_t lba, uint32_t count, uint8_t* out) {
  // Cleared first because ReadImageChunk stores only the bytes it gets from the file.
  std::memset(out, 0, size_t(count) * 2048);
  return ReadImageChunk(image, lba, out, count) >= 0;  // the last block of an image may be short
}

}  // namespace vdrive

namespace vdrive {

int64_t ReadImageChunk(const std::string& image, uint32_t lba, uint8_t* out, uint32_t max) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const size_t len = size_t(max) * 2048;
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out + got, len - got, off_t(lba) * 2048 + off_t(got));
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // Rounds up so that a partial last block counts: 5000 bytes give 7047 / 2048 = 3 blocks, and 0
  // bytes give 0.
  return int64_t((got + 2047) / 2048);
}

}  // namespace vdrive
