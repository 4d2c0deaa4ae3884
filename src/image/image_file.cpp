/*
 * Turns an image plan into an ordered list of pieces (metadata, boot image, file area, checksums,
 * padding) and writes them out as one sequential run of bytes. TImageWriter::Stream builds the
 * list through PlannedImageStream and gives it the disc reader when imported files are present;
 * WriteImageStream then walks it and gets each piece from memory, a source file, the disc or a
 * fill byte. The order of the pieces is the layout of the image, so a piece that came out longer
 * or shorter than its Bytes would shift everything behind it. The partial writers reuse the same
 * path after erasing pieces from the list.
 */
#include "image/image_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "catalogue/zrConst.h"
#include "image/checksums.h"
#include "image/ecma119_records.h"

namespace vrlb {

ESourceFileChanged::ESourceFileChanged(const std::string& file, const std::string& reason)
    : EFileError(file, "copy as planned", 0), files_{file}, reason_(reason) {}

namespace {

// Sets the two fields each piece needs and leaves the others at their defaults.
// TImageWriter::Stream tells file-area pieces from the rest by Sector alone, so only those may get
// a sector of 0 or more.
TImagePiece Piece(TPieceKind Kind, int64_t Bytes) {
  TImagePiece p;
  p.Kind = Kind;
  p.Bytes = Bytes;
  return p;
}

}  // namespace

bool TImageStream::RecordsChecksums() const {
  return std::any_of(Pieces.begin(), Pieces.end(),
                     [](const TImagePiece& p) { return p.Kind == TPieceKind::Checksums; });
}

int64_t TImageStream::Bytes() const {
  int64_t total = 0;
  for (const TImagePiece& p : Pieces) total += p.Bytes;
  return total;
}

// Checks two things: pieces with a sector follow each other without gap or overlap, and the sizes
// add up to PlannedBytes. With 2048-byte sectors, a piece of 4096 bytes at sector 100 requires the
// next one at 102. Padding is skipped because it comes on top of the planned size.
bool TImageStream::MatchesPlan() const {
  int64_t planned = 0;
  int64_t nextSector = -1;
  for (const TImagePiece& p : Pieces) {
    if (p.Kind == TPieceKind::Fill) continue;
    if (p.Sector >= 0) {
      if (nextSector >= 0 && p.Sector != nextSector) return false;
      nextSector = p.Sector + Sectors(p.Bytes);
    }
    planned += p.Bytes;
  }
  return planned == PlannedBytes;
}

// Names the first piece that needs a disc when no reader is set, so a caller can refuse before any
// output exists; empty means nothing stands in the way.
std::string TImageStream::Unreadable() const {
  if (ReadDisc) return std::string();
  for (const TImagePiece& p : Pieces)
    if (p.Kind == TPieceKind::Disc) return Format(LoadResString(ERR_IMPORTNODISC), {p.Path});
  return std::string();
}

// Returns an empty string on success, else the message. Offset must be a multiple of the sector
// size, since the division would drop a remainder, and Buffer must have room for Bytes rounded up
// to whole sectors.
std::string ReadDiscPiece(const TImageStream& Stream, const TImagePiece& P, int64_t Offset, uint8_t* Buffer,
                          int64_t Bytes) {
  // The reader takes at most 31 sectors a call.
  constexpr int64_t kMostSectors = 31;
  const int64_t first = P.From + Offset / kSectorSize;
  const int64_t sectors = Sectors(Bytes);
  if (!Stream.ReadDisc) return Format(LoadResString(ERR_IMPORTNODISC), {P.Path});
  for (int64_t done = 0; done < sectors;) {
    // A full 32-sector chunk from WriteImageStream therefore takes two calls, 31 sectors and then
    // 1.
    const auto n = static_cast<uint16_t>(std::min(kMostSectors, sectors - done));
    uint8_t* at = Buffer + done * kSectorSize;
    if (!Stream.ReadDisc(static_cast<uint32_t>(first + done), n, at)) {
      // Named by the sector the drive refused, not the first of the request.
      int64_t bad = first + done;
      // Reads the refused run again one sector at a time; bad moves on past each sector that can
      // be read and stops at the first that cannot.
      for (uint16_t k = 0;
           k < n && Stream.ReadDisc(static_cast<uint32_t>(bad), 1, at + static_cast<ptrdiff_t>(k) * kSectorSize); ++k)
        ++bad;
      return Format(LoadResString(ERR_IMPORTREAD), {P.Path, std::to_string(bad)});
    }
    done += n;
  }
  // The file's last sector holds other bytes of the disc after its end.
  const int64_t data = std::clamp<int64_t>(P.Data - Offset, 0, Bytes);
  std::fill(Buffer + data, Buffer + sectors * kSectorSize, 0);
  return std::string();
}

TImageStream PlannedImageStream(std::shared_ptr<const TMemoryStream> Metadata, const std::string& BootImage,
                                int64_t BootBytes, const TFileArea& FileArea, int64_t PlannedBytes, int64_t PadTo,
                                int64_t ChecksumBytes) {
  TImageStream s;
  s.Metadata = std::move(Metadata);
  s.PlannedBytes = PlannedBytes;
  s.Pieces.reserve(FileArea.size() + 3);  // metadata, boot image, file area, padding
  const auto meta = s.Metadata ? static_cast<int64_t>(s.Metadata->Bytes().size()) : 0;
  if (meta > 0) s.Pieces.push_back(Piece(TPieceKind::Metadata, meta));
  if (!BootImage.empty()) {
    // The plan keeps the boot image's size in whole sectors only: any size
    // that rounds to them fits.
    TImagePiece& p = s.Pieces.emplace_back(Piece(TPieceKind::Source, BootBytes));
    p.Path = BootImage;
    p.Data = BootBytes;
    // For a planned 4096 bytes Least is 2049, so SourceMismatch accepts a file of 2049 to 4096
    // bytes. The max keeps the limit from going negative when BootBytes is 0.
    p.Least = std::max<int64_t>(BootBytes - kSectorSize + 1, 0);
    p.OwnBlocks = true;
  }
  for (const TFileAreaItem& item : FileArea) {
    const std::string& source = item.Entry->SourcePath;
    // Imported is tested first, so an imported entry is read from the disc whatever its SourcePath
    // says; an entry with neither origin still takes up its sectors, as zeros.
    const TPieceKind kind = item.Entry->Imported ? TPieceKind::Disc
                            : source.empty()     ? TPieceKind::Zeros
                                                 : TPieceKind::Source;
    // The piece covers whole sectors while FileBytes and Data keep the exact length: 5000 bytes
    // become a piece of 6144, and the 1144 bytes between are zeroed when it is written.
    TImagePiece& p = s.Pieces.emplace_back(Piece(kind, Sectors(item.Bytes) * kSectorSize));
    p.Sector = item.FirstSector;
    p.FileBytes = item.Bytes;
    if (kind == TPieceKind::Disc) {
      p.From = static_cast<uint32_t>(item.Entry->Address);
      p.Path = item.Entry->LongName;
      // Least equal to Data means that only the exact planned size will do, unlike for the boot
      // image.
      p.Data = p.Least = item.Bytes;
    } else if (!source.empty()) {
      p.Path = source;
      p.Data = p.Least = item.Bytes;
    }
  }
  if (ChecksumBytes > 0) s.Pieces.push_back(Piece(TPieceKind::Checksums, ChecksumBytes));
  // Measured after the checksum piece has been added, so the padding ends the image at exactly
  // PadTo bytes. A PadTo of 0, or one already reached, adds nothing.
  const int64_t total = s.Bytes();
  if (total < PadTo) s.Pieces.emplace_back(Piece(TPieceKind::Fill, PadTo - total)).FillByte = 0xFF;
  return s;
}

TImageWriter::TImageWriter(TImagePlan& Plan, TDiscSectorReader ReadDisc)
    : FPlan(Plan), FReadDisc(std::move(ReadDisc)) {}

TImageStream TImageWriter::Stream(bool TakeMetadata, int64_t PadTo) {
  std::shared_ptr<const TMemoryStream> meta;
  if (TakeMetadata) {
    // Moves the metadata out of the plan, so that the stream owns it. The plan's own stream is
    // emptied, and a later SaveToFile on the same plan stops with ERR_NOTPLANNED.
    meta = std::make_shared<TMemoryStream>(std::move(*FPlan.MetaStream));
    *FPlan.MetaStream = TMemoryStream();
  } else {
    // The empty deleter makes this a borrowed pointer: the plan keeps ownership, and the returned
    // stream must not be used after the plan's metadata is gone or changed.
    meta = std::shared_ptr<const TMemoryStream>(FPlan.MetaStream.get(), [](const TMemoryStream*) {});
  }
  const TImagePlan& plan = FPlan;
  TImageStream s =
      PlannedImageStream(std::move(meta), plan.Bootable ? plan.BootImage : std::string(), plan.BootImageSize,
                         plan.FileArea, plan.ImageSize * kSectorSize, PadTo, plan.ChecksumSectors * kSectorSize);
  s.StartSector = plan.StartAddress;
  const bool imported =
      std::any_of(s.Pieces.begin(), s.Pieces.end(), [](const TImagePiece& p) { return p.Kind == TPieceKind::Disc; });
  if (imported) {
    s.ReadDisc = FReadDisc;
    // Disc pieces are named by their path in the compilation.
    std::unordered_map<const TFEntry*, std::string> paths;
    const TCompilationTables& t = plan.Tree().Tables();
    for (int32_t i = 0; i < t.DirCounter; ++i) {
      std::string dir;
      // Climbs until a directory that is its own parent, which is the root and adds no name. A
      // file directly in the root thus gets a path of a backslash and its name.
      for (const TDEntry* d = t.Dirs[static_cast<size_t>(i)]; d->Parent != d; d = d->Parent)
        dir.insert(0, "\\" + d->LongName);
      for (const TFEntry* e = t.Dirs[static_cast<size_t>(i)]->Entries; e; e = e->Next)
        if (e->Imported) paths[e] = dir + "\\" + e->LongName;
    }
    // The file-area pieces follow the items one to one.
    size_t item = 0;
    for (TImagePiece& p : s.Pieces) {
      // Pieces without a sector have no item in FileArea; counting them would pair the later disc
      // pieces with the wrong entries.
      if (p.Sector < 0) continue;
      if (p.Kind == TPieceKind::Disc) p.Path = paths[plan.FileArea[item].Entry];
      ++item;
    }
  }
  return s;
}

// A negative Size stands for a file that could not be read. Sizes from Least to Data, both
// included, give an empty string.
std::string SourceMismatch(const TImagePiece& Piece, int64_t Size) {
  if (Size < 0) return Format(LoadResString(ERR_READFILE), {Piece.Path});
  if (Size < Piece.Least) return Format(LoadResString(ERR_FILESHRUNK), {Piece.Path});
  if (Size > Piece.Data) return Format(LoadResString(ERR_FILEGREW), {Piece.Path});
  return std::string();
}

namespace {

constexpr int64_t kChunk = int64_t{32} * kSectorSize;

// Passes what is written on to Out after the recorder has seen it.
class THashingStream : public TStream {
 public:
  THashingStream(TStream& Out, TChecksumRecorder* Recorder) : FOut(Out), FRecorder(Recorder) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // The output comes first, so bytes whose write threw never reach the recorder. Recorder may be
  // null only while nothing is written through this object, which WriteImageStream ensures by then
  // using Image directly.
  int64_t Write(const void* Buffer, int64_t Count) override {
    // The output's own WriteBuffer names it when it fails.
    FOut.WriteBuffer(Buffer, Count);
    FRecorder->Feed(static_cast<const uint8_t*>(Buffer), Count);
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FOut.Seek(Offset, Origin); }

 private:
  TStream& FOut;
  TChecksumRecorder* FRecorder;
};

// Appends Bytes of Fill.
void AppendFill(TStream& image, int64_t bytes, uint8_t fill, std::vector<uint8_t>& buffer) {
  std::fill(buffer.begin(), buffer.end(), fill);
  // The last round writes what is left: 70000 bytes go out as 65536 and 4464. The buffer must hold
  // at least kChunk bytes.
  for (int64_t left = bytes; left > 0; left -= kChunk) image.WriteBuffer(buffer.data(), std::min(left, kChunk));
}

// Appends a source piece: the file's bytes, then zeros to the piece's end. A
// file that does not hold what was planned stops the image before its bytes;
// one that ends early while it is read, where it ended.
void AppendSource(TStream& image, const TImagePiece& piece, std::vector<uint8_t>& buffer) {
  TFileStream in(piece.Path, fmOpenRead);
  struct stat st {};
  // Only a regular file has a size worth comparing beforehand; for other kinds the read loop alone
  // finds out that too little came.
  if (::fstat(in.Handle(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (const std::string text = SourceMismatch(piece, st.st_size); !text.empty())
      throw ESourceFileChanged(piece.Path, text);
  }
  int64_t copied = 0;
  bool ended = false;
  for (int64_t left = piece.Bytes; left > 0;) {
    const int64_t chunk = std::min(left, kChunk);
    // Never asks for more than Data bytes in total, so a file that grows while it is being read
    // cannot push its extra bytes into the piece.
    const int64_t want = std::clamp<int64_t>(piece.Data - copied, 0, chunk);
    int64_t got = 0;
    // A read may return less than asked, so it is repeated until the chunk is full or a read
    // returns 0, which marks the end for all later chunks too.
    while (!ended && got < want) {
      const int64_t n = in.Read(buffer.data() + got, want - got);
      ended = n == 0;
      got += n;
    }
    copied += got;
    if (ended && copied < piece.Least) throw ESourceFileChanged(piece.Path, SourceMismatch(piece, copied));
    std::fill(buffer.begin() + got, buffer.begin() + chunk, 0);
    image.WriteBuffer(buffer.data(), chunk);
    left -= chunk;
  }
}

}  // namespace

void WriteImageStream(TStream& Image, const TImageStream& Stream) {
  // One buffer per thread, kept between calls. It still holds the bytes of earlier pieces, which
  // is why each user overwrites or zeroes all it writes out.
  static thread_local std::vector<uint8_t> buffer(kChunk);
  std::optional<TChecksumRecorder> recorder;
  if (Stream.RecordsChecksums()) recorder.emplace(Stream);
  // Every byte before the checksum area passes the recorder on its way out.
  THashingStream hashing(Image, recorder ? &*recorder : nullptr);
  TStream& out = recorder ? static_cast<TStream&>(hashing) : Image;
  for (const TImagePiece& p : Stream.Pieces) {
    switch (p.Kind) {
      case TPieceKind::Metadata: out.WriteBuffer(Stream.Metadata->Memory() + p.From, p.Bytes); break;
      case TPieceKind::Source: AppendSource(out, p, buffer); break;
      case TPieceKind::Zeros: AppendFill(out, p.Bytes, 0, buffer); break;
      case TPieceKind::Fill: AppendFill(Image, p.Bytes, p.FillByte, buffer); break;
      case TPieceKind::Checksums: {
        // The area is complete only now, after the earlier pieces have been fed to the recorder.
        // It goes straight to Image, since it must not be counted in its own checksums. The
        // recorder exists here because RecordsChecksums looked for this very kind of piece.
        const std::vector<uint8_t> area = recorder->Area();
        Image.WriteBuffer(area.data(), static_cast<int64_t>(area.size()));
        break;
      }
      case TPieceKind::Disc:
        for (int64_t at = 0; at < p.Bytes; at += kChunk) {
          const int64_t chunk = std::min(p.Bytes - at, kChunk);
          if (const std::string text = ReadDiscPiece(Stream, p, at, buffer.data(), chunk); !text.empty())
            throw EDiscReadFailed(text);
          out.WriteBuffer(buffer.data(), chunk);
        }
        break;
    }
  }
}

int32_t TImageWriter::SaveToFile(const std::string& FileName) {
  // Empty metadata means that there is no plan to write, or that Stream has already handed the
  // metadata over.
  if (FPlan.MetaStream->Size() == 0) throw EVrlbError(LoadResString(ERR_NOTPLANNED));
  const TImageStream stream = Stream(false, 0);
  // Refused before the file is created: an image without its imported
  // files' data would point at sectors it does not hold.
  if (const std::string text = stream.Unreadable(); !text.empty()) throw EVrlbError(text);
  TFileStream image(FileName, fmCreate);
  try {
    WriteImageStream(image, stream);
  } catch (const EDiscReadFailed&) {
    // Its metadata are complete: left behind it would pass for an image.
    ::unlink(FileName.c_str());
    throw;
  }
  return 1;
}

void TImageWriter::WriteFileArea(TStream& Image) {
  TImageStream stream = Stream(false, 0);
  // Leaves only the file-area pieces. The checksum piece goes as well, so WriteImageStream sets up
  // no recorder.
  std::erase_if(stream.Pieces, [](const TImagePiece& p) { return p.Sector < 0; });
  WriteImageStream(Image, stream);
}

// Writes the files of the list that starts at Entry and follows Next. They come out in the order
// of the file area, not of the list, and a null Entry writes nothing.
void TImageWriter::WriteListing(const TFEntry* Entry, TStream& Image) {
  std::set<int64_t> listing;
  for (const TFileAreaItem& item : FPlan.FileArea)
    for (const TFEntry* e = Entry; e; e = e->Next)
      if (item.Entry == e) listing.insert(item.FirstSector);
  TImageStream stream = Stream(false, 0);
  std::erase_if(stream.Pieces, [&](const TImagePiece& p) { return listing.count(p.Sector) == 0; });
  WriteImageStream(Image, stream);
}

}  // namespace vrlb
