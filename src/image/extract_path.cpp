/*
 * Creates folders, files and links below a chosen root without following symbolic links found
 * there. Paths are walked one component at a time, each opened relative to the descriptor of its
 * parent. Files and links are first made under a temporary name in the target folder and then
 * renamed over the final one, so a failed attempt leaves the old entry in place. Failures come
 * back through Error, with false or an empty descriptor.
 */
#include "image/extract_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace vrlb {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why the name in folder at could not be opened as a folder.
std::string WhyNotAFolder(int at, const std::string& name, int error) {
  // Runs only after the open has failed, to word the message. The open's error arrives as a
  // parameter because this call may overwrite errno.
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return name + ": A SYMBOLIC LINK, NOT FOLLOWED";
    if (!S_ISDIR(st.st_mode)) return name + ": NOT A FOLDER";
  }
  return name + ": " + std::strerror(error);
}

// A fresh name beside Name for what is made before it replaces Name: short
// enough for any file system, the name's start, then a random suffix.
std::string TempNameFor(const std::string& Name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random()));
  // At most 1 + 200 + 17 + 5 = 223 bytes, below the usual limit of 255 for a name.
  return "." + Name.substr(0, 200) + suffix + ".part";
}

}  // namespace

TFolderFd& TFolderFd::operator=(TFolderFd&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TFolderFd::~TFolderFd() {
  if (fd_ >= 0) ::close(fd_);
}

TFolderFd OpenFolderBeneath(const std::string& Root, const std::string& Relative, bool Create, std::string& Error) {
  // The folder the user chose is followed as given, links included.
  TFolderFd at(::open(Root.empty() ? "." : Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    Error = Root + ": " + std::strerror(errno);
    return at;
  }
  size_t pos = 0;
  // For "a/b" pos runs 0, 2, 4 and stops past size 3. An empty path gives one empty name, which is
  // skipped, so the root itself is returned.
  while (pos <= Relative.size()) {
    size_t end = Relative.find('/', pos);
    if (end == std::string::npos) end = Relative.size();
    const std::string name = Relative.substr(pos, end - pos);
    pos = end + 1;
    // Leading, doubled and trailing slashes are ignored; "/a" still means a below the root.
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      Error = name + ": NOT A NAME BELOW THE FOLDER";
      return TFolderFd();
    }
    // An existing entry of any kind passes here; the open below decides whether it is a real
    // folder. Folders already created stay when a later component fails.
    if (Create && ::mkdirat(at.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      Error = name + ": CANNOT CREATE THE FOLDER: " + std::strerror(errno);
      return TFolderFd();
    }
    TFolderFd next(::openat(at.Get(), name.c_str(), kFolderFlags));
    if (!next) {
      Error = WhyNotAFolder(at.Get(), name, errno);
      return next;
    }
    // The move closes the parent, so no more than two descriptors are open at once, however deep
    // the path.
    at = std::move(next);
  }
  return at;
}

bool ReplaceFileAt(int Folder, const std::string& Name, const TFileFiller& Fill, bool HasTime, int64_t UnixTime,
                   std::string& Error) {
  std::string temp;
  int fd = -1;
  // Only a name collision, which O_EXCL reports as EEXIST, is worth another random name; other
  // errors end the loop at once.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = TempNameFor(Name);
    fd = ::openat(Folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Error = Name + ": CANNOT CREATE A FILE BESIDE IT: " + std::strerror(errno);
    return false;
  }
  bool ok = Fill(fd, Error);
  // Set after Fill, since writing would move the modification time again.
  if (ok && HasTime) {
    const timespec times[2] = {{UnixTime, 0}, {UnixTime, 0}};
    ::futimens(fd, times);
  }
  // Closes even when Fill failed, but then keeps the message from Fill. A late write error can
  // surface only here, so it must stop the rename.
  if (::close(fd) != 0 && ok) {
    Error = Name + ": " + std::strerror(errno);
    ok = false;
  }
  // rename replaces the name itself: a link or FIFO that held it is not followed.
  if (ok && ::renameat(Folder, temp.c_str(), Folder, Name.c_str()) != 0) {
    Error = errno == EISDIR ? Name + ": A FOLDER OF THAT NAME IS THERE" : Name + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlinkat(Folder, temp.c_str(), 0);
  return ok;
}

bool ReplaceLinkAt(int Folder, const std::string& Name, const std::string& Target, const TLinkAttributes& Attributes,
                   std::string& Error) {
  std::string temp;
  int made = -1;
  for (int tries = 0; made != 0 && tries < 100; ++tries) {
    temp = TempNameFor(Name);
    made = ::symlinkat(Target.c_str(), Folder, temp.c_str());
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) {
    Error = Name + ": CANNOT CREATE A LINK BESIDE IT: " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  // A negative Uid leaves both owners alone. The flag makes the change apply to the link, not its
  // target.
  if (Attributes.Uid >= 0 && ::fchownat(Folder, temp.c_str(), static_cast<uid_t>(Attributes.Uid),
                                        static_cast<gid_t>(Attributes.Gid), AT_SYMLINK_NOFOLLOW) != 0) {
    Error = Name + ": CANNOT SET ITS OWNERS: " + std::strerror(errno);
    ok = false;
  }
  if (ok && Attributes.HasTime) {
    const timespec times[2] = {{Attributes.Accessed, 0}, {Attributes.Modified, 0}};
    ::utimensat(Folder, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // rename replaces the name itself, whatever held it; a folder stays.
  if (ok && ::renameat(Folder, temp.c_str(), Folder, Name.c_str()) != 0) {
    Error = errno == EISDIR ? Name + ": A FOLDER OF THAT NAME IS THERE" : Name + ": " + std::strerror(errno);
    ok = false;
  }
  // Removes the temporary link after a failed step, so no ".part" entry stays behind.
  if (!ok) ::unlinkat(Folder, temp.c_str(), 0);
  return ok;
}

// Call it once the folder's contents are complete, because adding or renaming entries updates its
// modification time. The folder must already exist; an empty Relative means the root.
bool SetFolderTimeBeneath(const std::string& Root, const std::string& Relative, int64_t UnixTime, std::string& Error) {
  const TFolderFd folder = OpenFolderBeneath(Root, Relative, false, Error);
  if (!folder) return false;
  const timespec times[2] = {{UnixTime, 0}, {UnixTime, 0}};
  if (::futimens(folder.Get(), times) != 0) {
    Error = Relative + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vrlb
