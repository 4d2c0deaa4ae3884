#include "cmd_read.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "cmd_burn.h"
#include "device/sense_data.h"
#include "device/speed_unit.h"
#include "drive_option.h"
#include "image/extract_path.h"
#include "image/session_import.h"
#include "platform/DateTime.h"
#include "platform/Unicode.h"
#include "progress.h"
#include "runner.h"
#include "writer/zrCDBC.h"
#include "writer/zrCDReader.h"

namespace vrlb {

struct TReadCommands {
  CLI::App* drives = nullptr;
  CLI::App* info = nullptr;
  CLI::App* ls = nullptr;
  CLI::App* extract = nullptr;
  std::string drive;
  bool json = false;
  int session = -1;
  bool longList = false;
  bool verbose = false;
  bool keepOwners = false;
  std::vector<std::string> paths;
  std::string dest = ".";
};

namespace {

// Text with names from a disc shown on a terminal: each part between "/" as a
// listing shows names (control characters escaped).
std::string Printable(const std::string& s) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t slash = s.find('/', at);
    const std::string part = s.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    out += part.empty() || part == "." || part == ".." ? part : ListedNameOf(part);
    if (slash == std::string::npos) return out;
    out += '/';
    at = slash + 1;
  }
}

std::string DateText(TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

// Why the drive holds no disc to read: none, or busy (closing a session,
// formatting) with the drive's own words.
std::string NotReady(const TSCSIDevice& dev) {
  const uint8_t asc = TSenseView::Of(dev.LastSense(), SENSE_LEN).Asc;
  if (asc == 0x3A) return "no disc in " + dev.DeviceID();
  if (asc == 0x04) return "the drive " + dev.DeviceID() + " is busy: " + dev.LastError();
  return "the disc in " + dev.DeviceID() + " is not ready: " + dev.LastError();
}

// "40x" for a CD (or no disc), "16x DVD", "12x BD": what the box of the
// disc would say.
std::string SpeedWithUnit(uint16_t CDMultiple, TSpeedFamily Family) {
  static const char* const kNames[] = {"", "", " DVD", " BD"};  // by TMediumFamily: None, CD, DVD, BD
  return std::to_string(ShownSpeed(CDMultiple, Family)) + "x" + kNames[static_cast<int>(Family)];
}

// The disc status of READ DISC INFORMATION: empty (nothing written yet).
bool IsBlank(TSCSIDevice& dev) { return dev.ReadDiscInformation() && (DiscInfo[2] & 0x03) == 0; }

void LogTo(TSCSIDevice& dev, bool verbose) {
  dev.OnDebugMessage = [verbose](TObject*, const std::string& line, uint8_t level) {
    if (verbose || level == 0 || level == 4) std::cerr << line << "\n";
  };
}

int RunDrives(const TReadCommands& o) {
  TSCSIDevice dev;
  LogTo(dev, o.verbose);
  std::string error;
  if (!OpenDrive(dev, o.drive, error)) return Fail(error, kExitNoDrive);
  static const char* const kReads[] = {"CD-R", "CD-RW", "", "DVD-ROM", "DVD-R", "DVD-RAM"};
  static const char* const kWrites[] = {"CD-R", "CD-RW", "", "DVD-R", "DVD-RAM"};
  for (int i = 0; i < dev.Devices().Count(); ++i) {
    dev.SelectDevice(dev.Devices()[i]);
    const TDeviceCapabilities caps = dev.Capabilities();
    std::string reads = "CD-ROM", writes;
    for (int c = dcReadCDR; c <= dcReadDVDRAM; ++c)
      if (caps.Contains(static_cast<TScsiDeviceCapabilities>(c)) && *kReads[c - dcReadCDR])
        reads += std::string(", ") + kReads[c - dcReadCDR];
    const TScsiDeviceCapabilities w[] = {dcWriteCDR, dcWriteCDRW, dcWriteTest, dcWriteDVDR, dcWriteDVDRAM};
    for (int k = 0; k < 5; ++k)
      if (caps.Contains(w[k]) && *kWrites[k]) writes += (writes.empty() ? "" : ", ") + std::string(kWrites[k]);
    const char letter = dev.GetDriveLetter();
    // The drive reports its speeds for the disc it holds: in that disc's multiples.
    const TSpeedFamily family = SpeedFamilyOf(dev.DiscType());
    std::printf(
        "%s\n  name: %s\n  letter: %s\n  reads: %s\n  writes: %s\n  max read speed: %s\n  max write speed: %s\n",
        dev.Devices()[i].c_str(), dev.DeviceName().c_str(),
        letter >= 'A' && letter <= 'Z' ? std::string(1, letter).c_str() : "-", reads.c_str(),
        writes.empty() ? "-" : writes.c_str(), SpeedWithUnit(dev.DeviceMaxReadSpeed(), family).c_str(),
        SpeedWithUnit(dev.MediumMaxWriteSpeed(), family).c_str());
  }
  return 0;
}

struct TSessionRow {
  uint32_t number = 0, start = 0, size = 0;
};

int RunInfo(const TReadCommands& o) {
  TSCSIDevice dev;
  LogTo(dev, o.verbose);
  std::string error;
  if (!OpenDrive(dev, o.drive, error)) return Fail(error, kExitNoDrive);
  const TDisc disc = dev.GetDiscInformation();
  if (!disc.Ready) return Fail(NotReady(dev));
  const uint8_t type = dev.DiscType();
  const TSpeedFamily family = SpeedFamilyOf(type);
  const bool blank = IsBlank(dev);
  // The drive's own list of write speeds where it gives one (DVD+R/RW, BD),
  // else its capabilities page.
  const uint16_t maxWrite = dev.MediumMaxWriteSpeed();
  const uint32_t used = dev.UsedBlocksOnDisc();
  const uint32_t free = dev.FreeBlocksOnDisc();
  const uint32_t capacity = std::max(disc.Capacity, used + free);
  std::vector<TSessionRow> sessions;
  // A blank disc holds no session, whatever a drive answers for the empty
  // one that would come next.
  const uint32_t n = blank ? 0 : dev.SessionsOnDisc();
  for (uint32_t s = 1; s <= n && s < 256; ++s) {
    TSessionRow row;
    row.number = s;
    if (dev.ReadTrackInformation(static_cast<uint8_t>(s))) {
      row.start = dev.TrackInfo().TrackStart;
      row.size = dev.TrackInfo().TrackSize;
    }
    sessions.push_back(row);
  }
  const std::string& medium = DiscTypeName(type);
  if (o.json) {
    std::ostringstream j;
    j << "{\"drive\": " << JsonText(dev.DeviceID()) << ", \"medium\": " << JsonText(medium)
      << ", \"name\": " << JsonText(disc.DiscName) << ", \"blank\": " << (blank ? "true" : "false")
      << ", \"capacity\": " << capacity << ", \"used\": " << used << ", \"free\": " << free
      << ", \"max_write_speed\": " << JsonText(SpeedWithUnit(maxWrite, family))
      << ", \"block_length\": 2048, \"sessions\": [";
    for (size_t i = 0; i < sessions.size(); ++i)
      j << (i ? ", " : "") << "{\"number\": " << sessions[i].number << ", \"start\": " << sessions[i].start
        << ", \"size\": " << sessions[i].size << "}";
    j << "]}\n";
    std::fputs(j.str().c_str(), stdout);
    return 0;
  }
  auto mib = [](uint64_t blocks) { return static_cast<double>(blocks) * 2048 / 1048576.0; };
  std::printf(
      "medium: %s (%s)%s\ncapacity: %u blocks (%.1f MiB)\nused: %u blocks (%.1f MiB)\nfree: %u blocks (%.1f MiB)\n",
      medium.c_str(), disc.DiscName.c_str(), blank ? ", blank" : "", capacity, mib(capacity), used, mib(used), free,
      mib(free));
  std::printf("max write speed: %s\n", SpeedWithUnit(maxWrite, family).c_str());
  std::printf("sessions: %zu\n", sessions.size());
  for (const TSessionRow& r : sessions)
    std::printf("  session %u: start %u, size %u blocks (%.1f MiB)\n", r.number, r.start, r.size, mib(r.size));
  return 0;
}

// The entry of the session at path ("/a/b", "a\b", "" or "/" for the root):
// each name as the disc records it, else the one name that matches it
// without regard to case.
const TDiscEntry* Locate(const TDiscTree& tree, const std::string& path) {
  const TDiscEntry* at = &tree.Root;
  std::string name;
  const auto step = [&]() {
    if (name.empty() || at == nullptr) return;
    const TDiscEntry* exact = nullptr;
    const TDiscEntry* folded = nullptr;
    int foldedCount = 0;
    for (const TDiscEntry& e : at->Entries) {
      if (e.Name == name) exact = &e;
      if (UpperCase(e.Name) == UpperCase(name)) {
        folded = &e;
        ++foldedCount;
      }
    }
    at = exact != nullptr ? exact : (foldedCount == 1 ? folded : nullptr);
    name.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      step();
      if (at == nullptr) return nullptr;
      if (!at->IsDir) return nullptr;
    } else {
      name += c;
    }
  }
  step();
  return at;
}

// The session chosen by --session, read as the disc records it. Whatever of
// the tree was refused is named by the library's log lines as it happens.
// kExitOk, or the exit code with its message printed: no drive, no disc, a
// blank disc, a session the disc does not hold, a tree that cannot be read.
int OpenSession(TVRLBurner& b, const TReadCommands& o, TDiscTree& tree) {
  if (o.session < -1 || o.session > 99 || o.session == 0)
    return Fail("--session takes a session number from 1, or -1 for the last", kExitUsage);
  std::string error;
  if (!OpenDrive(b, o.drive, error)) return Fail(error, kExitNoDrive);
  b.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  if (!b.GetDiscInformation().Ready) return Fail(NotReady(b));
  if (IsBlank(b)) return Fail("the disc in " + b.DeviceID() + " is blank: it holds no session to read", kExitRefused);
  if (const uint32_t sessions = b.SessionsOnDisc(); o.session > 0 && static_cast<uint32_t>(o.session) > sessions)
    return Fail(NoSuchSession(sessions, std::to_string(o.session)), kExitRefused);
  if (!TSessionImport(b.Compilation(), DriveSessionSource(b)).ReadSession(static_cast<int8_t>(o.session), tree))
    return Fail("no session could be read from the disc in " + b.DeviceID());
  return kExitOk;
}

// Exit code 1 with a count when part of the tree was refused: a listing or an
// extraction of the rest is no complete one.
int Partial(const TDiscTree& tree) {
  if (tree.Refused.empty()) return 0;
  return Fail("some of the tree could not be read (" + std::to_string(tree.Refused.size()) +
              (tree.Refused.size() == 1 ? " part refused, named above)" : " parts refused, named above)"));
}

std::string DateOrUnknown(TDateTime dt) { return dt == 0 ? "unknown            " : DateText(dt); }

// The Rock Ridge columns of a long listing: the mode as "ls -l" shows it
// before the size, the link target after the name; both empty without them.
std::string ModeColumn(const TDiscEntry& e) {
  if (!e.HasMode) return "";
  // Device files, FIFOs and sockets are listed as such; extraction makes
  // them plain files.
  static const std::pair<uint32_t, char> kTypes[] = {{0020000, 'c'}, {0060000, 'b'}, {0010000, 'p'}, {0140000, 's'}};
  std::string m = e.IsLink ? "l" : e.IsDir ? "d" : "-";
  for (const auto& [type, letter] : kTypes)
    if (!e.IsLink && !e.IsDir && (e.Mode & 0170000) == type) m = std::string(1, letter);
  static const char kBits[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) m += (e.Mode & (0400u >> i)) ? kBits[i] : '-';
  if (e.Mode & 04000) m[3] = (e.Mode & 0100) ? 's' : 'S';
  if (e.Mode & 02000) m[6] = (e.Mode & 0010) ? 's' : 'S';
  if (e.Mode & 01000) m[9] = (e.Mode & 0001) ? 't' : 'T';
  return m + "  ";
}

std::string LinkColumn(const TDiscEntry& e) { return e.IsLink ? " -> " + Printable(e.LinkTarget) : ""; }

// A device's numbers as "major, minor" where ls shows them, else the size.
std::string SizeColumn(const TDiscEntry& e) {
  const uint32_t type = e.Mode & 0170000;
  if (e.HasMode && !e.IsDir && !e.IsLink && (type == 0020000 || type == 0060000))
    return std::to_string(major(e.Rdev)) + ", " + std::to_string(minor(e.Rdev));
  return std::to_string(e.IsDir ? 0 : e.Size);
}

void ListEntry(const TDiscEntry& e, const std::string& path, bool longList) {
  if (longList)
    std::printf("%s%12s  %s  %s%s\n", ModeColumn(e).c_str(), SizeColumn(e).c_str(), DateOrUnknown(e.Date).c_str(),
                path.c_str(), LinkColumn(e).c_str());
  else std::printf("%s\n", path.c_str());
}

void List(const TDiscEntry& dir, const std::string& prefix, bool longList) {
  for (const TDiscEntry& e : dir.Entries) {
    const std::string path = prefix + "/" + ListedNameOf(e.Name);
    ListEntry(e, path + (e.IsDir ? "/" : ""), longList);
    if (e.IsDir) List(e, path, longList);
  }
}

int RunLs(const TReadCommands& o) {
  TVRLBurner b;
  LogTo(b, o.verbose);
  TDiscTree tree;
  if (const int code = OpenSession(b, o, tree); code != kExitOk) return code;
  const std::string path = o.paths.empty() ? "" : o.paths.front();
  const TDiscEntry* at = Locate(tree, path);
  if (at == nullptr) {
    Fail("not in the session: " + path);
    return 1;
  }
  if (at->IsDir) List(*at, "", o.longList);
  else ListEntry(*at, ListedNameOf(at->Name), o.longList);
  return Partial(tree) != 0 ? 1 : 0;
}

// What to extract, by paths below the destination made of local names
// ("Docs/a/x.txt"): every folder (made even when empty, its date set once its
// contents are in) and every file.
struct TExtraction {
  std::vector<std::pair<const TDiscEntry*, std::string>> folders, files;
};

std::string Below(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

void Collect(const TDiscEntry& dir, const std::string& rel, TExtraction& x) {
  x.folders.emplace_back(&dir, rel);
  for (const TDiscEntry& e : dir.Entries) {
    const std::string to = Below(rel, LocalNameOf(e.Name));
    if (e.IsDir) Collect(e, to, x);
    else x.files.emplace_back(&e, to);
  }
}

int RunExtract(const TReadCommands& o) {
  TVRLBurner b;
  LogTo(b, o.verbose);
  TDiscTree tree;
  if (const int code = OpenSession(b, o, tree); code != kExitOk) return code;
  struct stat st {};
  if (::stat(o.dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("no such folder: " + o.dest, 2);
  TExtraction x;
  std::vector<std::string> failed;
  for (const std::string& path : o.paths) {
    const TDiscEntry* e = Locate(tree, path);
    if (e == nullptr) failed.push_back(path + " (not in the session)");
    else if (!e->IsDir) x.files.emplace_back(e, LocalNameOf(e->Name));
    else Collect(*e, e == &tree.Root ? "" : LocalNameOf(e->Name), x);
  }
  // Folders first (a folder refused takes its files with it), files next,
  // folder dates last, deepest first, so that writing a folder's contents
  // does not change its date again.
  std::set<std::string> refused;
  const auto underRefused = [&refused](const std::string& rel) {
    for (std::string at = rel;; at.resize(at.rfind('/'))) {
      if (refused.count(at)) return true;
      if (at.find('/') == std::string::npos) return false;
    }
  };
  for (const auto& [d, rel] : x.folders) {
    if (rel.empty() || underRefused(rel)) continue;
    std::string why;
    if (!OpenFolderBeneath(o.dest, rel, true, why)) {
      refused.insert(rel);
      failed.push_back(o.dest + "/" + rel + " (" += why + ")");
    }
  }
  TSessionImport reader(b.Compilation(), DriveSessionSource(b));
  reader.SetKeepOwners(o.keepOwners);
  uint64_t total = 0, done = 0;
  for (const auto& [f, rel] : x.files) total += f->Size;
  TProgressDisplay progress(stderr, static_cast<int64_t>(total));
  size_t tried = 0;
  for (const auto& [f, rel] : x.files) {
    // Ctrl-C stops between two files: none is left half written.
    if (Interrupted()) break;
    ++tried;
    const size_t cut = rel.rfind('/');
    if (cut != std::string::npos && underRefused(rel.substr(0, cut))) continue;
    if (!reader.ExtractEntry(*f, tree.VolumeDate, o.dest, rel)) failed.push_back(o.dest + "/" + rel);
    done += f->Size;
    progress.Update(static_cast<int64_t>(done), 0);
  }
  progress.Finish(static_cast<int64_t>(done));
  for (auto f = x.folders.rbegin(); f != x.folders.rend(); ++f) {
    std::string why;
    if (!f->second.empty() && !underRefused(f->second) &&
        !reader.FinishFolder(*f->first, tree.VolumeDate, o.dest, f->second, why))
      failed.push_back(o.dest + "/" + f->second + " (" + why + ")");
  }
  for (const std::string& f : failed) std::cerr << "vrlb-cli: could not extract " << Printable(f) << "\n";
  if (tried < x.files.size())
    return Fail("interrupted: " + std::to_string(x.files.size() - tried) + " of " + std::to_string(x.files.size()) +
                    " files were not extracted",
                130);
  const int partial = Partial(tree);
  return failed.empty() && partial == 0 ? 0 : 1;
}

}  // namespace

std::shared_ptr<TReadCommands> AddReadCommands(CLI::App& app) {
  auto o = std::make_shared<TReadCommands>();
  auto driveOption = [&o](CLI::App* c) {
    c->add_option("--drive", o->drive, "Drive ID (1:0:0), drive letter, or vdrive:STATEFILE; default the first drive");
    c->add_flag("-v,--verbose", o->verbose, "Print the library's log lines");
  };
  o->drives = app.add_subcommand("drives", "List every CD and DVD drive with what it reads and writes");
  driveOption(o->drives);
  o->info = app.add_subcommand("info", "Show the disc in a drive: medium, capacity, used and free space, sessions");
  driveOption(o->info);
  o->info->add_flag("--json", o->json, "Print the information as JSON");
  o->ls = app.add_subcommand("ls", "List the files of a session of the disc");
  driveOption(o->ls);
  o->ls->add_option("--session", o->session, "Session number (default: the last)");
  o->ls->add_option("path", o->paths, "Folder or file of the session")->expected(0, 1);
  o->ls->add_flag("-l", o->longList, "Show sizes and dates");
  o->extract = app.add_subcommand("extract", "Copy files and folders of a session of the disc");
  driveOption(o->extract);
  o->extract->add_option("--session", o->session, "Session number (default: the last)");
  o->extract->add_option("paths", o->paths, "Files and folders of the session (/ for all)")->required();
  o->extract->add_option("-C", o->dest, "Folder to extract into (default: the current folder)");
  o->extract->add_flag("--keep-owners", o->keepOwners,
                       "Give extracted files the owners the disc records (only when run as root)");
  return o;
}

bool RunReadCommands(const TReadCommands& o, int& code) {
  if (o.drives->parsed()) code = RunDrives(o);
  else if (o.info->parsed()) code = RunInfo(o);
  else if (o.ls->parsed()) code = RunLs(o);
  else if (o.extract->parsed()) code = RunExtract(o);
  else return false;
  return true;
}

}  // namespace vrlb
