#include "writer/zrCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"
#include "writer/write_session.h"

namespace vrlb {

namespace {

int64_t RoundToSectors(int64_t bytes) { return Sectors(bytes) * 2048; }

// Reads until count bytes arrived, the file ended or it failed; returns the
// bytes read, or -1 on a read error.
int64_t ReadFull(int fd, uint8_t* buffer, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(count - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Reads a file planned to hold Bytes into Buffer, which has room for one
// byte more, asking for Bytes + 1; returns the bytes it gave (Bytes + 1: the
// file holds more than planned), or -1 on a read error. A regular file gives
// what is asked for up to its end, so a read that stops at Bytes is its end;
// one that stops earlier is asked again until the file ends.
int64_t ReadWhole(int fd, uint8_t* Buffer, int64_t Bytes) {
  int64_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, Buffer + got, static_cast<size_t>(Bytes + 1 - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    got += n;
    if (n == 0 || got >= Bytes) return got;
  }
}

// A file read in one piece gains nothing from read-ahead advice: the call is
// left out for those, many small files cost one system call less each.
// `dir` (-1 for none) is the open folder of path, whose name follows its
// last "/": opened relative to it, the path is not walked again.
int OpenSource(const std::string& path, int64_t bytes, int dir = -1) {
  const int fd = dir >= 0 ? ::openat(dir, path.c_str() + path.rfind('/') + 1, O_RDONLY | O_CLOEXEC)
                          : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && bytes > kCacheBlockBytes) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace

TCacheThread::TCacheThread(std::shared_ptr<TBlockQueue> Queue, TImageStream Stream, bool SourceExtents)
    : TThread(true), FQueue(std::move(Queue)), FStream(std::move(Stream)) {
  SetPriority(TThreadPriority::tpLower);
  FPriorityLevel = 2;
  FPadToMinimum = std::any_of(FStream.Pieces.begin(), FStream.Pieces.end(),
                              [](const TImagePiece& p) { return p.Kind == TPieceKind::Fill; });
  // A block that refers to its source file is hashed from the file by the
  // recorder's threads, beside the writer's copy.
  if (FStream.RecordsChecksums()) FRecorder.emplace(FStream);
  FSourceExtents = SourceExtents;
  StartWriteThread(*this);
}

TCacheThread::~TCacheThread() {
  FQueue->Close();
  Terminate();
  WaitFor();
  On_Terminate();
}

void TCacheThread::On_Terminate() {
  FQueue->ReleaseAll();
  FCurrent.reset();
  CloseFile();
  CloseReadFiles();
  CloseFolder();
}

void TCacheThread::CloseFile() {
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
}

void TCacheThread::DeferClose(int fd) {
  constexpr size_t kMostOpen = 64;
  if (!FReadFiles.empty() && (fd != FReadFiles.back() + 1 || FReadFiles.size() >= kMostOpen)) CloseReadFiles();
  FReadFiles.push_back(fd);
}

void TCacheThread::CloseReadFiles() {
  if (FReadFiles.empty()) return;
  // Every descriptor of the run is open and this thread's, so no other
  // thread holds a number in it: the range closes these files and no other.
  const auto first = static_cast<unsigned>(FReadFiles.front());
  const auto last = static_cast<unsigned>(FReadFiles.back());
  if (FReadFiles.size() == 1 || (::close_range(first, last, 0) != 0 && errno == ENOSYS))
    for (const int fd : FReadFiles) ::close(fd);
  FReadFiles.clear();
}

// Files of one folder follow one another in the file area: the folder is
// kept open while they do.
int TCacheThread::FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return -1;
  if (FFolderFd >= 0 && path.compare(0, slash, FFolder) == 0 && FFolder.size() == slash) return FFolderFd;
  CloseFolder();
  FFolder = path.substr(0, slash);
  FFolderFd = ::open(FFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return FFolderFd;
}

void TCacheThread::CloseFolder() {
  if (FFolderFd >= 0) ::close(FFolderFd);
  FFolderFd = -1;
  FFolder.clear();
}

// The producer blocks while it waits (reading file data it drops to idle
// priority first); once the queue was full it waits until the writer has
// taken half of it, so that one wake-up refills many blocks. It reads on at
// the priority that the queue's length then calls for: at idle priority, on
// a busy machine, it would hardly get the processor and the writer would
// drain the queue while it reads the next block.
bool TCacheThread::WaitForRoom(size_t noted, bool dropToIdle) {
  const bool full = noted >= static_cast<size_t>(FQueue->MaxBlocks() - 1);
  if (full && dropToIdle) SetPriorityStep(0);
  if (!FQueue->WaitForRoom(noted)) return false;
  if (full && dropToIdle) SetPriorityStep(StepFor(static_cast<size_t>(FQueue->Count())));
  return !StopRequested();
}

uint8_t TCacheThread::StepFor(size_t count) const {
  const auto blocks = static_cast<size_t>(FQueue->MaxBlocks());
  return count < blocks / 4 ? 3 : count < blocks / 2 ? 2 : 1;
}

// Into an image file the reader never competes with the rest of the system
// once enough is read ahead. A drive must never wait once it records, and
// its writer runs time-critical: the reader that feeds it runs at least at
// normal priority and above it while the queue is short, or ordinary load
// would keep it from the processor while the queue drains (measured: a burn
// to a 12x BD with two busy processes on three cores ran dry with the reader
// at "lowest").
void TCacheThread::SetPriorityStep(uint8_t step) {
  static constexpr TThreadPriority kSteps[] = {TThreadPriority::tpIdle, TThreadPriority::tpLowest,
                                               TThreadPriority::tpLower, TThreadPriority::tpNormal};
  static constexpr TThreadPriority kFeedingDrive[] = {TThreadPriority::tpNormal, TThreadPriority::tpNormal,
                                                      TThreadPriority::tpHigher, TThreadPriority::tpHighest};
  if (step == FPriorityLevel) return;
  FPriorityLevel = step;
  SetPriority(FQueue->FeedsDrive() ? kFeedingDrive[step] : kSteps[step]);
}

void TCacheThread::Stop(const std::string& text) {
  FQueue->Stop(text);
  CloseFile();
  CloseReadFiles();
}

void TCacheThread::Execute() {
  try {
    // The queue must deliver exactly the planned bytes, the file area's
    // items following one another without gaps. A plan that does not hold
    // together would leave the writer waiting for bytes that never come, or
    // write past the planned end.
    if (!FStream.MatchesPlan()) return Stop(LoadResString(ERR_5));
    if (const std::string text = FStream.Unreadable(); !text.empty()) return Stop(text);
    for (const TImagePiece& piece : FStream.Pieces) {
      TPhaseEnd end = TPhaseEnd::Continue;
      switch (piece.Kind) {
        case TPieceKind::Metadata:
          end = QueueMetadata(piece);
          if (end == TPhaseEnd::Continue && !WaitForRoom(static_cast<size_t>(FQueue->Count()), false)) {
            Stop("");
            end = TPhaseEnd::Stop;
          }
          break;
        case TPieceKind::Source:
        case TPieceKind::Zeros:
        case TPieceKind::Disc: end = QueuePiece(piece); break;
        case TPieceKind::Fill:
          FlushBlock();
          QueuePadding(piece);
          break;
        case TPieceKind::Checksums:
          FlushBlock();
          QueueChecksums();
          break;
      }
      if (end == TPhaseEnd::Stop) return;
    }
    FlushBlock();
    CloseFile();
    CloseReadFiles();
    CloseFolder();
    FQueue->Drain();
  } catch (const std::exception& e) {
    Stop(e.what());
  }
}

TCacheThread::TPhaseEnd TCacheThread::QueueMetadata(const TImagePiece& Piece) {
  // The blocks take their bytes from the stream's memory, which the image
  // stream keeps until the writer has taken the last of them: megabytes of
  // metadata are neither copied nor held twice.
  const std::shared_ptr<const TMemoryStream>& meta = FStream.Metadata;
  if (FRecorder) FRecorder->Feed(meta->Memory() + Piece.From, Piece.Bytes);
  for (int64_t at = 0; at < Piece.Bytes; at += kCacheBlockBytes) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(Piece.Bytes - at, kCacheBlockBytes));
    auto block = FQueue->NewBlock();
    block->Shared = meta->Memory() + Piece.From + at;
    block->SharedOwner = meta;
    block->Length = k;
    FQueue->Append(std::move(block), k);
  }
  return TPhaseEnd::Continue;
}

void TCacheThread::FlushBlock() {
  if (FBlockUsed == 0) return;
  FCurrent->Length = FBlockUsed;
  FBlockUsed = 0;
  FQueue->Append(std::move(FCurrent), 0);  // its bytes were counted as they were read
}

TCacheThread::TPhaseEnd TCacheThread::QueuePiece(const TImagePiece& Piece) {
  // The boot image is read into blocks of its own, before the file area.
  if (Piece.OwnBlocks) FlushBlock();
  const bool source = Piece.Kind == TPieceKind::Source;
  const bool disc = Piece.Kind == TPieceKind::Disc;
  if (!Piece.OwnBlocks) FQueue->SetCurrentFile(Piece.Path);
  CloseFile();
  // The bytes taken from the file; the rest of the piece is zeros.
  int64_t data = source || disc ? Piece.Data : Piece.Bytes;
  bool regular = false;
  // A small file that fits the block being filled is read whole with one
  // byte more asked for: what the read gives is its size, so the size check
  // needs no fstat (on 50,000 small files one system call in four).
  bool readWhole = false;
  if (source) {
    FFile =
        Piece.OwnBlocks ? OpenSource(Piece.Path, Piece.Data) : OpenSource(Piece.Path, Piece.Data, FolderOf(Piece.Path));
    if (FFile < 0) {
      Stop(Format(LoadResString(ERR_FILEINUSE), {Piece.Path}));
      return TPhaseEnd::Stop;
    }
    if (!Piece.OwnBlocks && Piece.Least == Piece.Data && Piece.Data < kCacheBlockBytes - FBlockUsed) {
      if (!FCurrent) FCurrent = FQueue->NewBlock();
      // The byte after the file's end lands in the zeros that close its
      // last sector, or past the block's used bytes: never in data.
      if (const std::string text = SourceMismatch(Piece, ReadWhole(FFile, FCurrent->Data + FBlockUsed, Piece.Data));
          !text.empty()) {
        Stop(text);
        return TPhaseEnd::Stop;
      }
      readWhole = true;
      DeferClose(FFile);
      FFile = -1;
    }
    struct stat st {};
    regular = !readWhole && ::fstat(FFile, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
      // A file whose size no longer fits its plan stops the write before
      // any of its bytes, with its name and the reason.
      if (const std::string text = SourceMismatch(Piece, st.st_size); !text.empty()) {
        Stop(text);
        return TPhaseEnd::Stop;
      }
      data = std::min<int64_t>(st.st_size, Piece.Data);
    }
  }
  // Whole blocks of a regular file go to the writer as references: it
  // copies them file to file itself. Opened again for them, so that the
  // file stays open until the writer has taken its last block.
  std::shared_ptr<TSourceFile> extents;
  if (FSourceExtents && regular && !Piece.OwnBlocks && data >= kCacheBlockBytes) {
    const int fd = ::fcntl(FFile, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) extents = std::make_shared<TSourceFile>(fd, Piece.Path);
  }
  int64_t remaining = data;
  while (remaining > 0) {
    const int32_t blockFree = kCacheBlockBytes - FBlockUsed;
    if (FBlockUsed == 0 && extents && remaining >= kCacheBlockBytes) {
      auto block = FQueue->NewBlock();
      block->Length = kCacheBlockBytes;
      block->Source = extents;
      block->SourceOffset = data - remaining;
      if (FRecorder) FRecorder->FeedFile(extents, extents->Fd, block->SourceOffset, kCacheBlockBytes);
      if (StopRequested()) {
        Stop("");
        return TPhaseEnd::Stop;
      }
      const size_t noted = FQueue->Append(std::move(block), kCacheBlockBytes);
      remaining -= kCacheBlockBytes;
      if (!QueuedOne(noted)) return TPhaseEnd::Stop;
      continue;
    }
    if (FBlockUsed == 0 && !FCurrent) FCurrent = FQueue->NewBlock();
    // Straight into the block at its position: one copy, when the writer takes it.
    const auto k = static_cast<int32_t>(std::min<int64_t>(blockFree, remaining));
    uint8_t* at = FCurrent->Data + FBlockUsed;
    int64_t got = k;
    if (disc) {
      if (const std::string text = ReadDiscPiece(FStream, Piece, data - remaining, at, k); !text.empty()) {
        Stop(text);
        return TPhaseEnd::Stop;
      }
    } else if (extents)  // its blocks so far went by reference: read where the file stands
      got = ReadFullAt(FFile, at, k, data - remaining);
    else if (readWhole) got = k;  // read above
    else if (FFile >= 0) got = ReadFull(FFile, at, k);
    else std::memset(at, 0, static_cast<size_t>(k));
    if (got != k) {
      // A file that ends while it is read would shift every later sector.
      Stop(ShortReadText(got, Piece.Path));
      return TPhaseEnd::Stop;
    }
    const auto r = static_cast<int32_t>(RoundToSectors(k));
    std::memset(at + k, 0, static_cast<size_t>(r - k));
    if (FRecorder) FRecorder->Feed(at, r);
    FBlockUsed += r;
    if (StopRequested()) {
      Stop("");
      return TPhaseEnd::Stop;
    }
    std::unique_ptr<TCacheBlock> full;
    if (FBlockUsed == kCacheBlockBytes) {
      FCurrent->Length = FBlockUsed;
      full = std::move(FCurrent);
      FBlockUsed = 0;
    }
    // The bytes count as queued from here, also while their block still fills.
    const size_t noted = FQueue->Append(std::move(full), r);
    remaining -= k;
    if (Piece.OwnBlocks ? !WaitForRoom(noted, false) : !QueuedOne(noted)) {
      if (Piece.OwnBlocks) Stop("");
      return TPhaseEnd::Stop;
    }
  }
  if (Piece.OwnBlocks) {
    FlushBlock();
    CloseFile();
  }
  return TPhaseEnd::Continue;
}

bool TCacheThread::QueuedOne(size_t noted) {
  SetPriorityStep(StepFor(noted));
  if (WaitForRoom(noted, true)) return true;
  Stop("");
  return false;
}

void TCacheThread::QueueChecksums() {
  const std::vector<uint8_t> area = FRecorder->Area();
  for (size_t at = 0; at < area.size();) {
    const auto k = static_cast<int32_t>(std::min<size_t>(area.size() - at, kCacheBlockBytes));
    auto block = FQueue->NewBlock();
    std::memcpy(block->Data, area.data() + at, static_cast<size_t>(k));
    block->Length = k;
    FQueue->Append(std::move(block), k);
    at += static_cast<size_t>(k);
  }
}

void TCacheThread::QueuePadding(const TImagePiece& Piece) {
  for (int64_t left = Piece.Bytes; left > 0;) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(left, kCacheBlockBytes));
    auto block = FQueue->NewBlock();
    std::memset(block->Data, Piece.FillByte, static_cast<size_t>(k));
    block->Length = k;
    FQueue->Append(std::move(block), k);
    left -= k;
  }
}

}  // namespace vrlb
