// Writing files below a folder the user chose, by paths made of names read
// from a disc. The folder itself is taken as given; below it nothing that
// already exists may lead elsewhere: every folder on the way is opened
// relative to its parent without following a symbolic link, and a file is
// written to a new temporary file beside its name and then renamed over it,
// so a symbolic link, a hard link to a file elsewhere or a FIFO that held the
// name is replaced, never written through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vrlb {

// An open folder descriptor, closed with the object.
class TFolderFd {
 public:
  TFolderFd() = default;
  explicit TFolderFd(int fd) : fd_(fd) {}
  TFolderFd(TFolderFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TFolderFd& operator=(TFolderFd&& o) noexcept;
  TFolderFd(const TFolderFd&) = delete;
  TFolderFd& operator=(const TFolderFd&) = delete;
  ~TFolderFd();
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder Relative ("a/b", "" for Root itself) below Root. Each component
// is opened relative to the one before it with O_NOFOLLOW | O_DIRECTORY and,
// with Create, made when missing. A component that is a symbolic link or no
// folder is refused: Error names it ("a: A SYMBOLIC LINK, NOT FOLLOWED").
TFolderFd OpenFolderBeneath(const std::string& Root, const std::string& Relative, bool Create, std::string& Error);

// Fills a new file: writes its bytes to Fd, or returns false with the reason.
using TFileFiller = std::function<bool(int Fd, std::string& Error)>;

// Makes the file Name in the folder Folder from what Fill writes, with the
// modification time UnixTime (none when HasTime is false): a new temporary
// file in the same folder, renamed over Name once complete. On any failure the
// temporary file is removed, Name keeps what it held, and Error says why.
bool ReplaceFileAt(int Folder, const std::string& Name, const TFileFiller& Fill, bool HasTime, int64_t UnixTime,
                   std::string& Error);

// What a link made by ReplaceLinkAt gets: times in seconds since 1970, owners
// (-1: the caller's).
struct TLinkAttributes {
  bool HasTime = false;
  int64_t Modified = 0, Accessed = 0;
  int64_t Uid = -1, Gid = -1;
};

// Makes Name in the folder Folder a symbolic link to Target, as
// ReplaceFileAt makes a file: a new link beside it, renamed over Name, so
// nothing that held the name is followed. The target is stored as given and
// never resolved here.
bool ReplaceLinkAt(int Folder, const std::string& Name, const std::string& Target, const TLinkAttributes& Attributes,
                   std::string& Error);

// Sets the modification time of the folder Relative below Root (reached as
// OpenFolderBeneath does, nothing made).
bool SetFolderTimeBeneath(const std::string& Root, const std::string& Relative, int64_t UnixTime, std::string& Error);

}  // namespace vrlb
