// The writers of a plan: the byte stream of a planned image as one list of
// pieces, and writing it as an image file on the calling thread
// (TImageWriter). The read-ahead cache of an asynchronous write takes the
// same list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/image_plan.h"
#include "platform/Error.h"
#include "platform/Streams.h"

namespace vrlb {

// Where the bytes of one piece come from.
enum class TPieceKind : uint8_t {
  Metadata,   // the metadata stream, from offset From
  Source,     // a local file (Path), zero-filled to whole sectors
  Zeros,      // sectors the plan gave an entry without a source
  Fill,       // padding of FillByte (a short track on a disc)
  Disc,       // an imported file copied from the disc: From its first sector,
              // Data its bytes (the rest of Bytes is zeros), Path its name
  Checksums,  // the session's checksum area, made from the bytes before it
};

// One piece of the stream, in image order.
struct TImagePiece {
  TPieceKind Kind = TPieceKind::Zeros;
  int64_t Bytes = 0;       // bytes the piece takes in the image
  int64_t From = 0;        // where its bytes start in their origin (Metadata: stream offset)
  std::string Path;        // Source: the file; Disc: the file's path in the compilation
  int64_t Data = 0;        // Source, Disc: the most bytes taken from the file; the rest of Bytes is zeros
  int64_t Least = 0;       // Source: the fewest bytes the file may hold (Data, except for the boot image)
  int64_t Sector = -1;     // file-area pieces: the planned sector (checks that the area has no gaps)
  int64_t FileBytes = 0;   // file-area pieces: the size of the file
  bool OwnBlocks = false;  // a reader of blocks starts and ends blocks of its own for it (the boot image)
  uint8_t FillByte = 0;
};

// The stream of one image: the metadata it refers to and the pieces. It holds
// copies of every source path, so a write that took it never reads the tree.
struct TImageStream {
  std::shared_ptr<const TMemoryStream> Metadata;
  std::vector<TImagePiece> Pieces;
  // Reads the sectors of Disc pieces from the disc they were imported from;
  // empty when no drive was given (a stream with Disc pieces is refused).
  TDiscSectorReader ReadDisc;
  int64_t PlannedBytes = 0;  // what the plan gives the image without padding
  int64_t StartSector = 0;   // the absolute sector of the stream's first byte
  // A Checksums piece follows the file area: whoever produces the stream
  // feeds a TChecksumRecorder with every byte before it.
  bool RecordsChecksums() const;
  int64_t Bytes() const;
  // The pieces cover the planned bytes exactly and the file area has no gaps.
  bool MatchesPlan() const;
  // Empty when every piece has where to come from; else the reason why the
  // image cannot be written (Disc pieces without a reader).
  std::string Unreadable() const;
};

// Bytes of the Disc piece P from Offset (a multiple of 2048) into Buffer,
// which holds Bytes rounded up to whole sectors; the bytes past the piece's
// Data are zeros. Empty on success, else the text naming the file and the
// first sector that could not be read.
std::string ReadDiscPiece(const TImageStream& Stream, const TImagePiece& P, int64_t Offset, uint8_t* Buffer,
                          int64_t Bytes);

// A sector of an imported file that the disc did not give: the image file
// written on the calling thread stops there (and is removed).
class EDiscReadFailed : public EVrlbError {
 public:
  using EVrlbError::EVrlbError;
};

class TCompilation;
// The stream of C's plan (TImageWriter::Stream), its imported files read
// through C's disc reader.
TImageStream PlannedImageStream(TCompilation& C, bool TakeMetadata, int64_t PadTo);
// The same from the plan's parts: BootImage empty for none, BootBytes its
// planned (sector-rounded) size; PlannedBytes what the plan gives the image.
// ChecksumBytes: the checksum area the plan gave the session after the file area (0: none).
TImageStream PlannedImageStream(std::shared_ptr<const TMemoryStream> Metadata, const std::string& BootImage,
                                int64_t BootBytes, const TFileArea& FileArea, int64_t PlannedBytes, int64_t PadTo,
                                int64_t ChecksumBytes = 0);

// The writers of one plan. ReadDisc reads the imported files that an image
// plan copies into its file area; empty, such a plan is refused.
class TImageWriter {
 public:
  explicit TImageWriter(TImagePlan& Plan, TDiscSectorReader ReadDisc = {});

  // The stream of the plan: metadata, boot image, file area; then Fill bytes
  // of 0xFF up to PadTo bytes when the image is shorter. TakeMetadata moves
  // the metadata out of the plan (emptying its MetaStream, as a started write
  // does); otherwise the stream refers to the plan's and must not outlive it.
  // Imported files that the plan placed in the file area become Disc pieces,
  // named by their path in the tree.
  TImageStream Stream(bool TakeMetadata, int64_t PadTo);
  // Writes the planned image on the calling thread and returns 1; I/O
  // failures throw EFileError; a source file that no longer holds its planned
  // bytes (shorter, or longer) stops the image there with ESourceFileChanged
  // naming it. Nothing is padded in its place. An unplanned plan, or imported
  // files without a disc to read them from, are refused before the file is
  // made.
  int32_t SaveToFile(const std::string& FileName);
  // The file area in planned order, appended to Image, under the same rule;
  // the items of the listing that starts with Entry only, for the second.
  void WriteFileArea(TStream& Image);
  void WriteListing(const TFEntry* Entry, TStream& Image);

 private:
  TImagePlan& FPlan;
  TDiscSectorReader FReadDisc;
};

// Appends the stream's bytes to Image. A source that does not hold what was
// planned throws ESourceFileChanged; a disc sector that cannot be read,
// EDiscReadFailed; I/O failures throw EFileError.
void WriteImageStream(TStream& Image, const TImageStream& Stream);

// The one rule for a source file that no longer holds what was planned: Size
// (bytes it holds; -1 when it could not be read) outside [Least, Data] stops
// the write with the file's name and the reason. Empty when it fits.
std::string SourceMismatch(const TImagePiece& Piece, int64_t Size);

// A source file (the boot image or a file of the file area) that no longer
// holds what the plan gave it: the image file written on the calling thread
// stops there. FileName() names it, what() gives the reason.
class ESourceFileChanged : public EFileError {
 public:
  ESourceFileChanged(const std::string& file, const std::string& reason);
  const std::vector<std::string>& Files() const { return files_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::vector<std::string> files_;
  std::string reason_;
};

}  // namespace vrlb
