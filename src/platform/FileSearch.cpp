#include "platform/FileSearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/Unicode.h"

namespace vrlb {
namespace {

// Characters an 8.3 name may hold besides letters and digits.
bool IsShortNameSpecial(char c) { return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0'; }

bool IsShortNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || IsShortNameSpecial(c);
}

// The usable characters of part for a short name: upper-case letters, digits
// and the allowed specials kept; blanks and dots dropped; every other
// character (one per Unicode character) becomes "_".
std::string ShortNamePart(const std::string& part, size_t max) {
  std::string r;
  // Each byte of an ASCII name is its own character: the name is not decoded.
  if (std::all_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (const char c : part) {
      if (r.size() >= max) break;
      if (c == ' ' || c == '.') continue;
      if (IsShortNameChar(c)) r.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      else r.push_back('_');
    }
    return r;
  }
  for (char32_t c : Utf8Decode(part)) {
    if (r.size() >= max) break;
    if (c == U' ' || c == U'.') continue;
    if (c < 0x80 && IsShortNameChar(static_cast<char>(c)))
      r.push_back(static_cast<char>(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c));
    else r.push_back('_');
  }
  return r;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Modification time as the archive marker records it.
std::string MtimeText(const struct stat& st) {
  return std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
         std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
}

#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464  // Linux 6.13; older C libraries do not name it
#endif

// The archive mark of name in the open folder dir, whose path is `path`; with
// dir -1, `path` is the entry's own. A
// look-up by full path walks every folder of the path again, and a listing
// of 40,000 files would pay for that 40,000 times: getxattrat looks the name
// up in the folder alone. A kernel or a system-call filter that does not know
// it (ENOSYS, EPERM, which reading a user attribute never gives) turns it
// off for the process, and the full path is used.
ssize_t ArchivedMark(int dir, const std::string& path, const std::string& name, char* buf, size_t size) {
#ifdef SYS_getxattrat
  static std::atomic<bool> relative{true};
  if (dir >= 0 && relative.load(std::memory_order_relaxed)) {
    struct {
      uint64_t value;
      uint32_t size;
      uint32_t flags;
    } args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
    const auto n =
        static_cast<ssize_t>(::syscall(SYS_getxattrat, dir, name.c_str(), 0, kArchivedXattr, &args, sizeof args));
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    relative.store(false, std::memory_order_relaxed);
  }
#else
  (void)dir;
  (void)name;
#endif
  return ::getxattr((dir >= 0 ? JoinPath(path, name) : path).c_str(), kArchivedXattr, buf, size);
}

// readGranted (may be null) is set when the look-up of the archive mark of a
// regular file was allowed: the kernel checks read permission before it
// looks for a user attribute, so "no such attribute" answers it as well.
int32_t AttrOf(const std::string& path, const std::string& name, const struct stat& st, int dir,
               bool* readGranted = nullptr) {
  int32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= faDirectory;
  if (!name.empty() && name[0] == '.') a |= faHidden;
  if ((st.st_mode & S_IWUSR) == 0) a |= faReadOnly;
  if (!S_ISDIR(st.st_mode)) {
    // A file carries the archive attribute until it is cleared, and again once
    // its content changes (a new modification time).
    char buf[64];
    const ssize_t n = ArchivedMark(dir, path, name, buf, sizeof buf);
    if (readGranted != nullptr) *readGranted = S_ISREG(st.st_mode) && (n >= 0 || errno == ENODATA);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != MtimeText(st)) a |= faArchive;
  }
  return a;
}

// `dir` (-1 for none) is the open folder that holds name; `path` is the
// folder's path with one, the entry's own without (see ArchivedMark).
TSearchRec RecordOf(const std::string& path, const std::string& name, const struct stat& st, int dir = -1) {
  TSearchRec r;
  r.Name = name;
  r.Attr = AttrOf(path, name, st, dir, &r.ReadGranted);
  r.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  r.Time = UnixToDateTime(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  r.Posix.Mode = st.st_mode;
  r.Posix.Uid = st.st_uid;
  r.Posix.Gid = st.st_gid;
  r.Posix.Links = static_cast<uint32_t>(st.st_nlink);
  r.Posix.Device = st.st_dev;
  r.Posix.Inode = st.st_ino;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) r.Posix.Rdev = st.st_rdev;
  r.Posix.Modified = st.st_mtim.tv_sec;
  r.Posix.Accessed = st.st_atim.tv_sec;
  r.Posix.Changed = st.st_ctim.tv_sec;
  return r;
}

// The names of the open folder fd, unsorted, from large reads of its entries
// straight into one buffer of the thread (a folder listed through opendir
// pays for an allocation of that size and a status call of the folder too).
void ReadNames(int fd, std::vector<std::string>& names) {
  constexpr size_t kEntryBytes = 32768;
  static thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kEntryBytes);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.get(), kEntryBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      struct dirent64 e {};
      // The records are packed: only the fixed part is copied out, the name
      // is read where it lies (it ends with its terminating zero).
      std::memcpy(&e, buffer.get() + at, offsetof(struct dirent64, d_name));
      const char* name = buffer.get() + at + offsetof(struct dirent64, d_name);
      at += e.d_reclen;
      if (e.d_reclen == 0) return;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      names.emplace_back(name);
    }
  }
}

// The sorted names of a folder.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  const int fd = OpenFolder(-1, "", dir);
  if (fd < 0) return names;
  ReadNames(fd, names);
  ::close(fd);
  std::sort(names.begin(), names.end());
  return names;
}

bool MatchFrom(const std::string& n, size_t i, const std::string& m, size_t j) {
  while (j < m.size()) {
    if (m[j] == '*') {
      while (j < m.size() && m[j] == '*') ++j;
      if (j == m.size()) return true;
      for (size_t k = i; k <= n.size(); ++k)
        if (MatchFrom(n, k, m, j)) return true;
      return false;
    }
    if (i == n.size()) return false;
    const char a = n[i], b = m[j];
    if (b != '?' && UpperCase(std::string(1, a)) != UpperCase(std::string(1, b))) return false;
    ++i, ++j;
  }
  return i == n.size();
}

}  // namespace

bool IsValid83Name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string::npos && (ext.empty() || ext.size() > 3)) return false;
  return std::all_of(base.begin(), base.end(), IsShortNameChar) && std::all_of(ext.begin(), ext.end(), IsShortNameChar);
}

TShortNameStem ShortNameStemOf(const std::string& name) {
  // A leading dot does not start an extension (".profile" has none).
  const size_t dot = name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot > 0;
  TShortNameStem stem;
  stem.Base = ShortNamePart(hasExt ? name.substr(0, dot) : name, 6);
  stem.Ext = hasExt ? ShortNamePart(name.substr(dot + 1), 3) : "";
  if (stem.Base.empty()) stem.Base = "_";
  return stem;
}

std::string NumberedShortName(const TShortNameStem& stem, int k) {
  const std::string tail = "~" + std::to_string(k);
  std::string cand = stem.Base.substr(0, std::min(stem.Base.size(), tail.size() < 8 ? 8 - tail.size() : 0)) + tail;
  if (!stem.Ext.empty()) cand += "." + stem.Ext;
  return cand;
}

std::vector<std::string> MakeShortNames(const std::vector<std::string>& names) {
  std::vector<std::string> result(names.size());
  std::unordered_set<std::string> taken;
  taken.reserve(names.size());
  for (const auto& n : names)
    if (IsValid83Name(n)) taken.insert(UpperCase(n));

  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A folder's listing comes sorted, and names strictly in order have but
  // the one order.
  const bool ascending = std::adjacent_find(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                           return !(a < b);
                         }) == names.end();
  if (!ascending) std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });

  // The smallest free number of a stem only grows (taken names stay taken), so
  // the search for the next one starts where the last one ended: names that
  // share their first characters cost one step each, not one per sibling.
  std::unordered_map<std::string, int> nextNumber;
  for (size_t i : order) {
    const std::string& n = names[i];
    if (IsValid83Name(n)) continue;
    const TShortNameStem stem = ShortNameStemOf(n);
    int& k = nextNumber.try_emplace(stem.Base + "." + stem.Ext, 1).first->second;
    for (;; ++k) {
      std::string cand = NumberedShortName(stem, k);
      if (taken.insert(cand).second) {
        result[i] = std::move(cand);
        break;
      }
    }
  }
  return result;
}

bool MatchesMask(const std::string& name, const std::string& mask) {
  if (mask.empty() || mask == "*" || mask == "*.*") return true;
  return MatchFrom(name, 0, mask, 0);
}

int OpenFolder(int Parent, const std::string& Name, const std::string& Path) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY;
  if (Parent >= 0 && !Name.empty()) return ::openat(Parent, Name.c_str(), kFlags);
  return ::open(Path.empty() ? "." : Path.c_str(), kFlags);
}

bool ListFolder(int Fd, const std::string& Dir, const std::string& Mask, bool RecordLinks,
                std::vector<TSearchRec>& Out) {
  std::vector<std::string> names;
  ReadNames(Fd, names);
  std::sort(names.begin(), names.end());
  const std::vector<std::string> shortNames = MakeShortNames(names);
  Out.reserve(Out.size() + names.size());
  // Whether the folder may be searched is asked only when an entry could not
  // be looked up, or when none was: a look-up that succeeds answers it.
  const auto searchable = [&] { return ::access(Dir.empty() ? "." : Dir.c_str(), R_OK | X_OK) == 0; };
  bool answered = false;
  const size_t first = Out.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!MatchesMask(names[i], Mask)) continue;
    struct stat st {};
    std::string target;
    // One call as without links: only a link costs a second one.
    if (fstatat(Fd, names[i].c_str(), &st, RecordLinks ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
      // A folder without search permission fails every look-up: it is one
      // that cannot be listed. Anything else is a dangling link or a
      // vanished entry, left out.
      if (errno == EACCES && !answered) {
        if (!searchable()) {
          Out.resize(first);
          return false;
        }
        answered = true;
      }
      continue;
    }
    answered = true;
    if (RecordLinks && S_ISLNK(st.st_mode)) {
      std::string buf(PATH_MAX, '\0');
      const ssize_t n = readlinkat(Fd, names[i].c_str(), buf.data(), buf.size());
      if (n <= 0 || static_cast<size_t>(n) >= buf.size()) continue;
      target.assign(buf.data(), static_cast<size_t>(n));
    }
    TSearchRec r = RecordOf(Dir, names[i], st, Fd);
    if (!target.empty()) {
      r.Attr &= ~faDirectory;
      r.Size = 0;
      r.LinkTarget = std::move(target);
    }
    r.ShortName = shortNames[i];
    Out.push_back(std::move(r));
  }
  return answered || searchable();
}

std::vector<TSearchRec> FindFiles(const std::string& dir, const std::string& mask, bool RecordLinks) {
  std::vector<TSearchRec> out;
  const int fd = OpenFolder(-1, "", dir);
  if (fd < 0) return out;
  ListFolder(fd, dir, mask, RecordLinks, out);
  ::close(fd);
  return out;
}

bool FindPath(const std::string& path, TSearchRec& rec) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (p.empty() || stat(p.c_str(), &st) != 0) return false;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : p.substr(0, slash));
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  rec = RecordOf(p, name, st);
  rec.ShortName.clear();
  if (!IsValid83Name(name)) {
    // The alternate name depends on the siblings: number it within the directory.
    const std::vector<std::string> names = ListNames(dir);
    const std::vector<std::string> shortNames = MakeShortNames(names);
    const auto it = std::lower_bound(names.begin(), names.end(), name);
    if (it != names.end() && *it == name) rec.ShortName = shortNames[static_cast<size_t>(it - names.begin())];
  }
  return true;
}

int32_t FileGetAttr(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  const size_t slash = path.rfind('/');
  return AttrOf(path, slash == std::string::npos ? path : path.substr(slash + 1), st, -1);
}

bool FileSetAttr(const std::string& path, int32_t attr) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    // User extended attributes need write permission: lend it for the change.
    const bool lend = (st.st_mode & S_IWUSR) == 0;
    if (lend) chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    if (attr & faArchive) {
      removexattr(path.c_str(), kArchivedXattr);
    } else {
      const std::string v = MtimeText(st);
      // Where the file system refuses extended attributes, the file keeps the attribute.
      setxattr(path.c_str(), kArchivedXattr, v.data(), v.size(), 0);
    }
    if (lend) chmod(path.c_str(), st.st_mode & 07777);
  }
  mode_t mode = st.st_mode & 07777;
  if (attr & faReadOnly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else mode |= S_IWUSR;
  if (mode != (st.st_mode & 07777)) chmod(path.c_str(), mode);
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace vrlb
