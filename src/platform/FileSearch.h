// Directory search as the library expects it from the operating system: every
// entry with its name, an alternate 8.3 name, attributes, size and date.
// Linux keeps no 8.3 names, so they are synthesized (see MakeShortNames).
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace vrlb {

// Attribute bits of directory entries.
inline constexpr int32_t faReadOnly = 0x01;
inline constexpr int32_t faHidden = 0x02;
inline constexpr int32_t faSysFile = 0x04;
inline constexpr int32_t faVolumeID = 0x08;
inline constexpr int32_t faDirectory = 0x10;
inline constexpr int32_t faArchive = 0x20;
inline constexpr int32_t faAnyFile = 0x3F;

// Extended attribute that records the modification time at which the archive
// attribute was last cleared.
inline constexpr const char* kArchivedXattr = "user.vrlb.archived";

// What the file system says of a file beyond its name, size and date, as
// POSIX has it: what a Rock Ridge image records. Mode 0 means not known
// (an entry made by name, not from a file).
struct TPosixAttrs {
  uint32_t Mode = 0;  // file type and permission bits
  uint32_t Uid = 0, Gid = 0;
  uint32_t Links = 0;  // the file's link count on its file system
  uint64_t Device = 0, Inode = 0;
  // A device file's own device number (its major and minor), 0 for others.
  uint64_t Rdev = 0;
  // Seconds since 1970 (UTC): modification, access, attribute change.
  int64_t Modified = 0, Accessed = 0, Changed = 0;
};

struct VRLB_EXPORT TSearchRec {
  std::string Name;       // long name as stored on disk
  std::string ShortName;  // alternate 8.3 name; empty when Name is a valid 8.3 name
  int32_t Attr = 0;
  int64_t Size = 0;
  TDateTime Time = 0;  // modification time, local
  // A regular file that the listing was allowed to read (reading its archive
  // mark asks the same permission as opening it); false when not known.
  bool ReadGranted = false;
  TPosixAttrs Posix{};
  // A symbolic link listed as itself: its target as written (Posix and Time
  // are the link's own, Size 0, no directory bit); empty for anything else.
  std::string LinkTarget{};
};

// True when name is already a valid 8.3 name (any letter case).
VRLB_EXPORT bool IsValid83Name(const std::string& name);

// Alternate names for all names of one directory: element i belongs to names[i].
// BASE~N.EXT in upper case; N is the smallest number keeping the result unique,
// given in byte order of the long names so that every run agrees.
VRLB_EXPORT std::vector<std::string> MakeShortNames(const std::vector<std::string>& names);

// The parts of a long name that its numbered short names are made of: up to
// six usable characters before the last dot and up to three after it.
struct TShortNameStem {
  std::string Base;
  std::string Ext;
};
TShortNameStem ShortNameStemOf(const std::string& name);
// BASE~K.EXT, the base cut so that it and "~K" keep to eight characters.
std::string NumberedShortName(const TShortNameStem& stem, int k);

// Wildcard match of the search mask ('*' and '?', case-insensitive for ASCII);
// "*.*" matches every name, with or without a dot.
VRLB_EXPORT bool MatchesMask(const std::string& name, const std::string& mask);

// Every entry of directory dir (without "." and "..") whose name matches mask,
// in byte order of the names. A directory that cannot be read yields nothing.
// With RecordLinks a symbolic link comes back as itself (LinkTarget set),
// dangling ones included; without, as what it points to, and a dangling one
// not at all.
VRLB_EXPORT std::vector<TSearchRec> FindFiles(const std::string& dir, const std::string& mask = "*.*",
                                              bool RecordLinks = false);

// The folder Name of the open folder Parent, or Path when Parent is -1 or Name
// empty, opened for listing: a look-up relative to an open folder does not
// walk the folders of the path again. -1 when it cannot be opened.
int OpenFolder(int Parent, const std::string& Name, const std::string& Path);

// FindFiles of the open folder Fd, whose path is Dir, appending to Out. False
// (Out as it was) when the folder cannot be searched: its entries cannot be
// looked up.
bool ListFolder(int Fd, const std::string& Dir, const std::string& Mask, bool RecordLinks,
                std::vector<TSearchRec>& Out);

// The search record of one path; false when it does not exist.
VRLB_EXPORT bool FindPath(const std::string& path, TSearchRec& rec);

// Attributes of a path as the search reports them; -1 when it does not exist.
VRLB_EXPORT int32_t FileGetAttr(const std::string& path);
// Applies read-only and archive bits of attr to path (hidden follows the name
// and cannot be set). Returns false when the file does not exist.
VRLB_EXPORT bool FileSetAttr(const std::string& path, int32_t attr);

VRLB_EXPORT bool FileExists(const std::string& path);

}  // namespace vrlb
