#include "cmd_read.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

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
  std::vector<std::string> paths;
  std::string dest = ".";
};

namespace {

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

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

void LogTo(TSCSIDevice& dev, bool verbose) {
  dev.OnDebugMessage = [verbose](TObject*, const std::string& line, uint8_t level) {
    if (verbose || level == 0 || level == 4) std::cerr << line << "\n";
  };
}

int RunDrives(const TReadCommands& o) {
  TSCSIDevice dev;
  LogTo(dev, o.verbose);
  std::string error;
  if (!OpenDrive(dev, o.drive, error)) return Fail(error);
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
    std::printf("%s\n  name: %s\n  letter: %s\n  reads: %s\n  writes: %s\n  max read speed: %ux\n  max write speed: %ux\n",
                dev.Devices()[i].c_str(), dev.DeviceName().c_str(),
                letter >= 'A' && letter <= 'Z' ? std::string(1, letter).c_str() : "-", reads.c_str(),
                writes.empty() ? "-" : writes.c_str(), unsigned{dev.DeviceMaxReadSpeed()},
                unsigned{dev.DeviceMaxWriteSpeed()});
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
  if (!OpenDrive(dev, o.drive, error)) return Fail(error);
  const TDisc disc = dev.GetDiscInformation();
  if (!disc.Ready) return Fail("no disc in " + dev.DeviceID());
  const uint8_t type = dev.DiscType();
  const uint32_t used = dev.UsedBlocksOnDisc();
  const uint32_t free = dev.FreeBlocksOnDisc();
  const uint32_t capacity = std::max(disc.Capacity, used + free);
  std::vector<TSessionRow> sessions;
  const uint32_t n = dev.SessionsOnDisc();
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
      << ", \"name\": " << JsonText(disc.DiscName) << ", \"capacity\": " << capacity << ", \"used\": " << used
      << ", \"free\": " << free << ", \"block_length\": 2048, \"sessions\": [";
    for (size_t i = 0; i < sessions.size(); ++i)
      j << (i ? ", " : "") << "{\"number\": " << sessions[i].number << ", \"start\": " << sessions[i].start
        << ", \"size\": " << sessions[i].size << "}";
    j << "]}\n";
    std::fputs(j.str().c_str(), stdout);
    return 0;
  }
  auto mib = [](uint64_t blocks) { return static_cast<double>(blocks) * 2048 / 1048576.0; };
  std::printf("medium: %s (%s)\ncapacity: %u blocks (%.1f MiB)\nused: %u blocks (%.1f MiB)\nfree: %u blocks (%.1f MiB)\n",
              medium.c_str(), disc.DiscName.c_str(), capacity, mib(capacity), used, mib(used), free, mib(free));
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
bool OpenSession(TVRLBurner& b, const TReadCommands& o, TDiscTree& tree) {
  std::string error;
  if (!OpenDrive(b, o.drive, error)) {
    Fail(error);
    return false;
  }
  b.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  if (o.session < -1 || o.session > 99 || o.session == 0) {
    Fail("--session takes a session number from 1, or -1 for the last");
    return false;
  }
  if (!TSessionImport(b.Compilation(), DriveSessionSource(b)).ReadSession(static_cast<int8_t>(o.session), tree)) {
    Fail("no session could be read from the disc in " + b.DeviceID());
    return false;
  }
  return true;
}

// Exit code 1 with a count when part of the tree was refused: a listing or an
// extraction of the rest is no complete one.
int Partial(const TDiscTree& tree) {
  if (tree.Refused.empty()) return 0;
  return Fail("some of the tree could not be read (" + std::to_string(tree.Refused.size()) +
              (tree.Refused.size() == 1 ? " part refused, named above)" : " parts refused, named above)"));
}

std::string DateOrUnknown(TDateTime dt) { return dt == 0 ? "unknown            " : DateText(dt); }

void ListEntry(const TDiscEntry& e, const std::string& path, bool longList) {
  if (longList)
    std::printf("%12llu  %s  %s\n", static_cast<unsigned long long>(e.IsDir ? 0 : e.Size), DateOrUnknown(e.Date).c_str(),
                path.c_str());
  else
    std::printf("%s\n", path.c_str());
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
  if (!OpenSession(b, o, tree)) return 1;
  const std::string path = o.paths.empty() ? "" : o.paths.front();
  const TDiscEntry* at = Locate(tree, path);
  if (at == nullptr) {
    Fail("not in the session: " + path);
    return 1;
  }
  if (at->IsDir)
    List(*at, "", o.longList);
  else
    ListEntry(*at, ListedNameOf(at->Name), o.longList);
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
    if (e.IsDir)
      Collect(e, to, x);
    else
      x.files.emplace_back(&e, to);
  }
}

int RunExtract(const TReadCommands& o) {
  TVRLBurner b;
  LogTo(b, o.verbose);
  TDiscTree tree;
  if (!OpenSession(b, o, tree)) return 1;
  struct stat st {};
  if (::stat(o.dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("no such folder: " + o.dest, 2);
  TExtraction x;
  std::vector<std::string> failed;
  for (const std::string& path : o.paths) {
    const TDiscEntry* e = Locate(tree, path);
    if (e == nullptr)
      failed.push_back(path + " (not in the session)");
    else if (!e->IsDir)
      x.files.emplace_back(e, LocalNameOf(e->Name));
    else
      Collect(*e, e == &tree.Root ? "" : LocalNameOf(e->Name), x);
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
    const TDateTime date = f->first->Date != 0 ? f->first->Date : tree.VolumeDate;
    std::string why;
    if (date != 0 && !f->second.empty() && !underRefused(f->second) &&
        !SetFolderTimeBeneath(o.dest, f->second, DateTimeToUnix(date), why))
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
