#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Error.h"

namespace vrlb {

int64_t TStream::Size() {
  const int64_t pos = Position();
  const int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const int64_t n = Read(p + done, count - done);
    if (n <= 0) throw EFileError(Describe(), "read", 0);
    done += n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (Write(buffer, count) != count) throw EFileError(Describe(), "write", errno);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
  int64_t left = count;
  while (left > 0) {
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= n;
  }
  return count;
}

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older C libraries do not name it
#endif

// Faults in the whole huge pages from `from` to `to` (both 2 MiB aligned),
// writable, split among up to three threads. Advice only: a kernel that does
// not know it leaves the pages to their first touch, and a thread that cannot
// be started leaves its part to the calling thread.
void PopulateInParallel(uintptr_t from, uintptr_t to) {
  constexpr size_t kHuge = size_t{2} << 20;
  constexpr size_t kLeast = 4 * kHuge;  // below this, starting a thread costs more than it saves
  const size_t pages = (to - from) / kHuge;
  const size_t parts = std::min<size_t>({3, std::max(1u, std::thread::hardware_concurrency()), pages * kHuge / kLeast});
  const auto populate = [](uintptr_t a, uintptr_t b) {
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
  };
  const auto partBegin = [&](size_t k) { return from + pages * k / std::max<size_t>(parts, 1) * kHuge; };
  std::vector<std::thread> helpers;
  uintptr_t mine = to;  // the calling thread's part ends here
  for (size_t k = parts; k-- > 1;) {
    try {
      helpers.emplace_back(populate, partBegin(k), k + 1 == parts ? to : partBegin(k + 1));
      mine = partBegin(k);
    } catch (const std::system_error&) {
      break;
    }
  }
  populate(from, mine);
  for (std::thread& t : helpers) t.join();
}

}  // namespace

// A stream sized at once to megabytes (the metadata of a large tree) asks
// for huge pages before its bytes are first touched: one fault per 2 MiB
// instead of one per 4 KiB page. Where faults are dear (a virtual machine
// that traps each one) the 8,000 faults of 33 MB of metadata took 0.1 s.
//
// The kernel zeroes each page at its first touch, in the thread that touches
// it, and there that costs about 7 ms per 2 MiB: tens of megabytes are
// faulted in by up to three threads at once before the stream fills them.
void TMemoryStream::SetSize(int64_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  const auto size = static_cast<size_t>(n);
  if (size >= 2 * kHuge && size > FData.capacity()) {
    FData.reserve(size);
    const auto begin = reinterpret_cast<uintptr_t>(FData.data());
    const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (begin + size) & ~(kHuge - 1);
    if (to > from) {
      ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // advice only
      PopulateInParallel(from, to);
    }
  }
  FData.resize(size);
  if (FPos > n) FPos = n;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, Size() - FPos));
  if (n > 0) std::memcpy(buffer, FData.data() + FPos, static_cast<size_t>(n));
  FPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (FPos + count > Size()) FData.resize(static_cast<size_t>(FPos + count));
  std::memcpy(FData.data() + FPos, buffer, static_cast<size_t>(count));
  FPos += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: FPos = offset; break;
    case TSeekOrigin::soCurrent: FPos += offset; break;
    case TSeekOrigin::soEnd: FPos = Size() + offset; break;
  }
  if (FPos < 0) FPos = 0;
  return FPos;
}

void TMemoryStream::SaveToFile(const std::string& file) const {
  TFileStream f(file, fmCreate);
  f.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TMemoryStream::LoadFromFile(const std::string& file) {
  TFileStream f(file, fmOpenRead);
  const int64_t n = f.Size();
  FData.resize(static_cast<size_t>(n));
  if (n) f.ReadBuffer(FData.data(), n);
  FPos = 0;
}

TFileStream::TFileStream(const std::string& file, unsigned mode) : FName(file) {
  int flags = O_CLOEXEC;
  if (mode == fmCreate) flags |= O_RDWR | O_CREAT | O_TRUNC;
  else if ((mode & 3) == fmOpenWrite) flags |= O_WRONLY;
  else if ((mode & 3) == fmOpenReadWrite) flags |= O_RDWR;
  else flags |= O_RDONLY;
  FFd = ::open(file.c_str(), flags, 0666);
  if (FFd < 0) throw EFileError(file, mode == fmCreate ? "create" : "open", errno);
}

TFileStream::~TFileStream() {
  if (FFd >= 0) ::close(FFd);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(FFd, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EFileError(FName, "read", errno);
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(FFd, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EFileError(FName, "write", errno);
    }
    if (n == 0) throw EFileError(FName, "write", ENOSPC);
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  const off_t r = ::lseek(FFd, static_cast<off_t>(offset), whence);
  if (r < 0) throw EFileError(FName, "seek", errno);
  return r;
}

}  // namespace vrlb
