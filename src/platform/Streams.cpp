/*
 * Implements byte streams over memory and over file descriptors behind one Read, Write and Seek
 * interface. The exact-count and copy helpers rest on those calls alone, so data can pass between
 * the two kinds in either direction. Each transfer starts at the stream's current position and
 * advances it. A memory stream loads or saves its whole contents through a temporary file stream.
 */
#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Error.h"

namespace vrlb {

// Finds the length by seeking to the end and back, so the position is unchanged afterwards; the
// stream must be seekable. TFileStream uses this version, while TMemoryStream overrides it.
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
    // No progress means the data ended before count was reached. The end of data sets no errno, so
    // code 0 is passed and the message gives no system reason.
    if (n <= 0) throw EFileError(Describe(), "read", 0);
    done += n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (Write(buffer, count) != count) throw EFileError(Describe(), "write", errno);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of 0 rewinds source and takes its full length; any other count starts at the current
  // position of source.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // At most 1 MiB is held at a time: 2.5 MiB goes as 1, 1 and 0.5 MiB.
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

// A stream sized at once to megabytes (the metadata of a large tree) asks
// for huge pages before its bytes are first touched: one fault per 2 MiB
// instead of one per 4 KiB page. Where faults are dear (a virtual machine
// that traps each one) the 8,000 faults of 33 MB of metadata took 0.1 s.
void TMemoryStream::SetSize(int64_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  const auto size = static_cast<size_t>(n);
  if (size >= 2 * kHuge && size > FData.capacity()) {
    FData.reserve(size);
    const auto begin = reinterpret_cast<uintptr_t>(FData.data());
    // Only whole 2 MiB pages inside the buffer are advised, so the start rounds up and the end
    // down: a buffer from 3 to 9 MiB gives 4 to 8 MiB.
    const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (begin + size) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // advice only
  }
  FData.resize(size);
  if (FPos > n) FPos = n;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // After a seek past the end the difference is negative; the clamp turns that into a read of 0
  // bytes.
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, Size() - FPos));
  if (n > 0) std::memcpy(buffer, FData.data() + FPos, static_cast<size_t>(n));
  FPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Writing past the end fills the gap with zeros: 10 bytes, position 15 and count 5 give 20
  // bytes, of which 10 to 14 are zero.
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
  // fmCreate must be compared whole and first: its low two bits are 0, so the masked tests below
  // would take it for fmOpenRead.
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
    // A write that makes no progress is reported as a full disk, since retrying it could loop
    // forever.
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
