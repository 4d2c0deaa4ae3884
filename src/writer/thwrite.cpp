#include "writer/thwrite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"

namespace vrlb {

namespace {

enum class TCopyEnd { Done, SourceShort, SourceFailed, TargetFailed, Aborted };

// Waits until the image takes bytes again (a pipe whose reader is slow) or
// the write is aborted; false for the abort, whose event wakes the wait at once.
bool WaitForOutput(int fd, const TWriteSession& Session) {
  for (;;) {
    if (Session.AbortRaised()) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {Session.AbortFd(), POLLIN, 0}};
    // Without an event (the system gave none) the abort is looked for every 100 ms.
    const int n = ::poll(fds, 2, Session.AbortFd() >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) return true;  // the write that follows reports the failure
    if (n > 0 && fds[0].revents != 0) return !Session.AbortRaised();
  }
}

// Writes all of the buffer to the image, adding to BytesWritten every byte that
// reached it, also when the rest fails (disk full included).
TCopyEnd WriteAll(int fd, const uint8_t* data, int64_t count, TWriteSession& Session) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(count));
    if (n > 0) {
      data += n;
      count -= n;
      Session.AddBytesWritten(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitForOutput(fd, Session)) return TCopyEnd::Aborted;
    } else {
      return TCopyEnd::TargetFailed;
    }
  }
  return TCopyEnd::Done;
}

// Writes Count bytes that wait in the pipe to the image the ordinary way.
TCopyEnd DrainPipe(int pipe, int image, int64_t Count, uint8_t* Buffer, TWriteSession& Session) {
  while (Count > 0) {
    const ssize_t n = ::read(pipe, Buffer, static_cast<size_t>(std::min<int64_t>(Count, kCacheBlockBytes)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TCopyEnd::TargetFailed;
    if (const TCopyEnd end = WriteAll(image, Buffer, n, Session); end != TCopyEnd::Done) return end;
    Count -= n;
  }
  return TCopyEnd::Done;
}

// Appends Bytes of Source from Offset to the image, adding to BytesWritten what
// reached it however the copy ends. The kernel copies file to file where
// both files allow it (no pass through this process's memory); anything it
// refuses or fails at goes the ordinary way through Copy.Buffer, which also
// tells which side failed. Each kernel way is given up at its first refusal,
// for the rest of the write.
TCopyEnd CopyExtent(int image, const TSourceFile& Source, int64_t Offset, int64_t Bytes, TKernelCopy& Copy,
                    TWriteSession& Session) {
  while (Bytes > 0 && Copy.Pipe[0] >= 0) {
    loff_t from = Offset;
    const ssize_t in =
        ::splice(Source.Fd, &from, Copy.Pipe[1], nullptr, static_cast<size_t>(std::min(Bytes, Copy.PipeChunk)), 0);
    if (in == 0) return TCopyEnd::SourceShort;
    if (in < 0) {
      if (errno == EINTR) continue;
      Copy.ClosePipe();  // the ways below say whether the source failed
      break;
    }
    for (int64_t left = in; left > 0;) {
      const ssize_t out = ::splice(Copy.Pipe[0], nullptr, image, nullptr, static_cast<size_t>(left), 0);
      if (out > 0) {
        left -= out;
        Session.AddBytesWritten(out);
      } else if (out < 0 && errno == EINTR) {
        continue;
      } else {
        if (const TCopyEnd end = DrainPipe(Copy.Pipe[0], image, left, Copy.Buffer.get(), Session);
            end != TCopyEnd::Done)
          return end;
        Copy.ClosePipe();
        left = 0;
      }
    }
    Offset += in;
    Bytes -= in;
  }
  while (Bytes > 0 && Copy.CopyRange) {
    loff_t from = Offset;
    const ssize_t n = ::copy_file_range(Source.Fd, &from, image, nullptr, static_cast<size_t>(Bytes), 0);
    if (n > 0) {
      Offset += n;
      Bytes -= n;
      Session.AddBytesWritten(n);
    } else if (n == 0) {
      return TCopyEnd::SourceShort;
    } else if (errno != EINTR) {
      Copy.CopyRange = false;
    }
  }
  while (Bytes > 0) {
    const auto want = static_cast<size_t>(std::min<int64_t>(Bytes, kCacheBlockBytes));
    const ssize_t n = ::pread(Source.Fd, Copy.Buffer.get(), want, Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TCopyEnd::SourceFailed;
    if (n == 0) return TCopyEnd::SourceShort;
    if (const TCopyEnd end = WriteAll(image, Copy.Buffer.get(), n, Session); end != TCopyEnd::Done) return end;
    Offset += n;
    Bytes -= n;
  }
  return TCopyEnd::Done;
}

// Opens the image without waiting in open() for the reader of a named pipe:
// the wait goes on here, where an abort ends it. -1 with errno set on
// failure; -2 when aborted first. The descriptor stays non-blocking, so that
// no write into a stalled pipe outlives an abort (WaitForOutput).
int OpenImage(const std::string& Name, const TWriteSession& Session) {
  constexpr int kLookMs = 10;
  for (;;) {
    const int fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0 || errno != ENXIO) return fd;  // ENXIO: a named pipe that nobody has opened for reading yet
    if (Session.AbortRaised()) return -2;
    pollfd abort = {Session.AbortFd(), POLLIN, 0};
    ::poll(&abort, 1, kLookMs);
  }
}

}  // namespace

// copy_file_range copies through the kernel's own pipe of 64 KiB, so every
// write into the image is at most 64 KiB. At the image's 2 KiB-aligned
// offsets each such write ends inside a page that the next one completes,
// and the page cache of the image is built of many small folios: a large file
// copied that way took about a third longer than at aligned offsets (ext4,
// kernel 6.18). Writes of about 1 MiB out of a wider pipe of our own build
// larger folios and run at the aligned speed. The splice into the pipe asks a
// page less than it holds, so that a source offset inside a page still fits.
void TKernelCopy::OpenPipe(int Image) {
  constexpr int kPipeBytes = 1 << 20;  // the unprivileged limit by default
  struct stat st {};
  if (::fstat(Image, &st) != 0 || !S_ISREG(st.st_mode) || ::pipe2(Pipe, O_CLOEXEC) != 0) return;
  const int size = ::fcntl(Pipe[1], F_SETPIPE_SZ, kPipeBytes);
  if (size < kPipeBytes / 4) return ClosePipe();  // a narrow pipe is no better than copy_file_range
  PipeChunk = size - 4096;
}

void TKernelCopy::ClosePipe() {
  for (int& fd : Pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

TThWrite::TThWrite(std::shared_ptr<TWriteSession> Session)
    : TThread(true),
      FSession(std::move(Session)),
      ToFile(FSession->Target() == TWriteTarget::ImageFile),
      FImageBurn(FSession->Target() == TWriteTarget::ImageBurn) {
  FreeOnTerminate = true;
}

TThWrite::~TThWrite() {
  // Last act of the writer: from here on nothing of the write is touched.
  if (FEndsWrite) FSession->WriterEnds();
}

void TThWrite::Launch() {
  FEndsWrite = true;
  try {
    StartWriteThread(*this);
  } catch (...) {
    FEndsWrite = false;
    delete this;
    throw;
  }
  // The thread may have ended the write and freed this object already.
}

void TThWrite::Fail(TBlockQueue& Reader, const std::string& Text) { Reader.Fail(Text); }

void TThWrite::Execute() {
  TWriteSession& session = *FSession;
  session.WriterBegins();
  TVRLBurner& burner = session.Burner();
  TBlockQueue& queue = session.Queue();
  FPollCountdown = 5;
  // The queue's ErrorText is left as it is: a source that failed between
  // Ready and this point must still end the write with its text.
  try {
    if (Start(burner, queue)) {
      DataLoop(burner, queue);
      End(burner, queue);
    }
  } catch (const std::exception& e) {
    Fail(queue, e.what());
    End(burner, queue);
  }
  session.Complete();
}

bool TThWrite::Start(TVRLBurner& Burner, TBlockQueue& Reader) {
  if (!ToFile) {
    if (FImageBurn) PrepareDriveForImage(Burner);
    else PrepareDrive(Burner);
    return true;
  }
  FFile = OpenImage(FSession->FileName(), *FSession);
  if (FFile == -2) {
    FFile = -1;
    Fail(Reader, LoadResString(ERR_ABORTED));
    return false;
  }
  if (FFile < 0) {
    Fail(Reader, Format(LoadResString(ERR_CREATEFILE), {FSession->FileName()}));
    return false;
  }
  FKernelCopy.OpenPipe(FFile);
  return true;
}

// The one data loop, to the image file or to the disc, of a compilation or
// an image burn: the reader's blocks are written as they are, without a copy
// of their own, and the writer waits for the next one on the reader's
// signal rather than in sleeps, which on a busy machine last longer than
// asked and let the drive's buffer run down.
void TThWrite::DataLoop(TVRLBurner& Burner, TBlockQueue& Reader) {
  std::unique_ptr<TCacheBlock> block;
  int32_t n = Reader.TakeFirst(block, 0);
  if (!FImageBurn) Burner.SetCloseHandleAfterCommands(false);
  FSectorsWritten = 0;
  while (n != 0) {
    FSession->SetCurrentFile(Reader.CurrentFile());
    if (n != -1) {
      // Only an image file is given blocks that refer to their source file
      // (by the read-ahead cache). The blocks queued behind one that continue
      // the same file go with it in one kernel copy: a call per block costs a
      // large file more than the copying.
      int64_t bytes = n;
      if (ToFile && block->Source) bytes += Reader.TakeFollowing(*block, kCopyBlocks, FFollowing);
      const bool written =
          ToFile ? WriteFileBlock(Reader, *block, bytes) : WriteDiscBlock(Burner, Reader, block->Bytes(), n);
      Reader.GiveBack(std::move(block));
      for (auto& following : FFollowing) Reader.GiveBack(std::move(following));
      FFollowing.clear();
      if (!written) return;
      FSectorsWritten += static_cast<int32_t>(bytes / 2048);
    }
    for (;;) {
      if (FSession->AbortRaised()) {
        Fail(Reader, LoadResString(ERR_ABORTED));
        return;
      }
      // An abort wakes the wait (the session aborts the queue too).
      n = Reader.TakeFirst(block, TBlockQueue::kWaitForever);
      if (!Reader.ErrorText().empty()) return;
      if (n != -1) break;
    }
  }
}

bool TThWrite::WriteFileBlock(TBlockQueue& Cache, const TCacheBlock& Block, int64_t Bytes) {
  // Whatever reached the image counts as it gets there, also when the rest
  // does not: one kernel copy may take megabytes.
  const TCopyEnd end = Block.Source
                           ? CopyExtent(FFile, *Block.Source, Block.SourceOffset, Bytes, FKernelCopy, *FSession)
                           : WriteAll(FFile, Block.Bytes(), Block.Length, *FSession);
  switch (end) {
    case TCopyEnd::Done: return true;
    case TCopyEnd::SourceShort: Fail(Cache, Format(LoadResString(ERR_FILESHRUNK), {Block.Source->Path})); return false;
    case TCopyEnd::SourceFailed: Fail(Cache, Format(LoadResString(ERR_READFILE), {Block.Source->Path})); return false;
    case TCopyEnd::TargetFailed:
      Fail(Cache, Format(LoadResString(ERR_WRITEFILE), {FSession->FileName()}));
      return false;
    case TCopyEnd::Aborted: Fail(Cache, LoadResString(ERR_ABORTED)); return false;
  }
  return false;
}

void TThWrite::End(TVRLBurner& Burner, TBlockQueue& Cache) {
  if (!ToFile) return FinishDisc(Burner, Cache);
  if (FFile < 0) return;
  // close can report what write did not (delayed allocation, network file systems).
  const bool closed = ::close(FFile) == 0;
  FFile = -1;
  FKernelCopy.ClosePipe();
  if (!closed && Cache.ErrorText().empty()) Fail(Cache, Format(LoadResString(ERR_WRITEFILE), {FSession->FileName()}));
}

}  // namespace vrlb
