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
#include "platform/DateTime.h"
#include "progress.h"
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

int Fail(const std::string& message, int code = 1) {
  std::cerr << "vrlb-cli: " << message << "\n";
  return code;
}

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

// Text from a disc shown on a terminal: control characters as "?".
std::string Printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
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
  const std::string medium = type < 13 ? DiscTypeString[type] : "UNKNOWN";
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

// "/a/b" or "a\b" as a compilation path "\a\b".
std::string CompilationPath(const std::string& path) {
  std::string p;
  for (char c : path) p += c == '/' ? '\\' : c;
  while (!p.empty() && p.back() == '\\') p.pop_back();
  if (!p.empty() && p.front() != '\\') p.insert(0, "\\");
  return p;
}

// The entry of the compilation at path: a folder (dir set) or a file (file set).
bool Locate(TVRLBurner& b, const std::string& path, TDEntry*& dir, TFEntry*& file) {
  const std::string p = CompilationPath(path);
  dir = b.Compilation().FindDir(p);
  file = nullptr;
  if (dir != nullptr) return true;
  const size_t cut = p.rfind('\\');
  TDEntry* parent = b.Compilation().FindDir(p.substr(0, cut));
  file = b.Compilation().FindFile(parent, p.substr(cut + 1));
  if (file == nullptr) file = b.Compilation().FindFile(parent, p.substr(cut + 1) + ".");
  if (file != nullptr && file->Dir != nullptr) {
    dir = file->Dir;
    file = nullptr;
  }
  return file != nullptr || dir != nullptr;
}

bool OpenSession(TVRLBurner& b, const TReadCommands& o) {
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
  if (!b.ImportSession(static_cast<int8_t>(o.session), nullptr)) {
    Fail("no session could be read from the disc in " + b.DeviceID());
    return false;
  }
  return true;
}

void List(TDEntry* dir, const std::string& prefix, bool longList) {
  for (TFEntry* e = dir->Entries; e; e = e->Next) {
    const std::string path = prefix + "/" + Printable(e->LongName) + (e->Dir ? "/" : "");
    if (longList)
      std::printf("%12lld  %s  %s\n", static_cast<long long>(e->Dir ? 0 : e->Size), DateText(e->DateTime).c_str(),
                  path.c_str());
    else
      std::printf("%s\n", path.c_str());
    if (e->Dir) List(e->Dir, prefix + "/" + Printable(e->LongName), longList);
  }
}

int RunLs(const TReadCommands& o) {
  TVRLBurner b;
  LogTo(b, o.verbose);
  if (!OpenSession(b, o)) return 1;
  const std::string path = o.paths.empty() ? "" : o.paths.front();
  TDEntry* dir = nullptr;
  TFEntry* file = nullptr;
  if (!Locate(b, path, dir, file)) return Fail("not in the session: " + path);
  if (file != nullptr) {
    if (o.longList)
      std::printf("%12lld  %s  %s\n", static_cast<long long>(file->Size), DateText(file->DateTime).c_str(),
                  Printable(file->LongName).c_str());
    else
      std::printf("%s\n", Printable(file->LongName).c_str());
    return 0;
  }
  List(dir, "", o.longList);
  return 0;
}

// What to extract, by paths below the destination made of local names
// ("Docs/a/x.txt"): every folder (made even when empty, its date set once its
// contents are in) and every file.
struct TExtraction {
  struct TFolder {
    std::string rel;
    TDateTime date;  // 0: the folder keeps the date it gets
  };
  std::vector<TFolder> folders;
  std::vector<std::pair<const TFEntry*, std::string>> files;
};

std::string Below(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

void Collect(TDEntry* dir, const std::string& rel, TDateTime date, TExtraction& x) {
  x.folders.push_back({rel, date});
  for (TFEntry* e = dir->Entries; e; e = e->Next) {
    const std::string to = Below(rel, LocalNameOf(e->LongName));
    if (e->Dir)
      Collect(e->Dir, to, e->DateTime, x);
    else
      x.files.emplace_back(e, to);
  }
}

// The listing entry of a folder (for its name and date); null for the root.
const TFEntry* EntryOf(TDEntry* dir) {
  if (dir == nullptr || dir->Parent == nullptr || dir->Parent == dir) return nullptr;
  for (const TFEntry* e = dir->Parent->Entries; e; e = e->Next)
    if (e->Dir == dir) return e;
  return nullptr;
}

int RunExtract(const TReadCommands& o) {
  TVRLBurner b;
  LogTo(b, o.verbose);
  if (!OpenSession(b, o)) return 1;
  struct stat st {};
  if (::stat(o.dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("no such folder: " + o.dest, 2);
  TExtraction x;
  std::vector<std::string> failed;
  for (const std::string& path : o.paths) {
    TDEntry* dir = nullptr;
    TFEntry* file = nullptr;
    if (!Locate(b, path, dir, file)) {
      failed.push_back(path + " (not in the session)");
      continue;
    }
    if (file != nullptr) {
      x.files.emplace_back(file, LocalNameOf(file->LongName));
    } else {
      const TFEntry* e = EntryOf(dir);
      Collect(dir, e == nullptr ? "" : LocalNameOf(e->LongName), e == nullptr ? 0 : e->DateTime, x);
    }
  }
  // Folders first (a folder refused takes its files with it, each named once
  // by the library's log), files next, folder dates last, deepest first, so
  // that writing a folder's contents does not change its date again.
  std::set<std::string> refused;
  const auto underRefused = [&refused](const std::string& rel) {
    for (std::string at = rel;; at.resize(at.rfind('/'))) {
      if (refused.count(at)) return true;
      if (at.find('/') == std::string::npos) return false;
    }
  };
  for (const auto& f : x.folders) {
    if (f.rel.empty() || underRefused(f.rel)) continue;
    std::string why;
    if (!OpenFolderBeneath(o.dest, f.rel, true, why)) {
      refused.insert(f.rel);
      failed.push_back(o.dest + "/" + f.rel + " (" + why + ")");
    }
  }
  int64_t total = 0, done = 0;
  for (const auto& [f, rel] : x.files) total += f->Size;
  TProgressDisplay progress(stderr, total);
  for (const auto& [f, rel] : x.files) {
    const size_t cut = rel.rfind('/');
    if (cut != std::string::npos && underRefused(rel.substr(0, cut))) continue;
    if (!b.ExtractFile(f, o.dest, rel)) failed.push_back(o.dest + "/" + rel);
    done += f->Size;
    progress.Update(done, 0);
  }
  progress.Finish(done);
  for (auto f = x.folders.rbegin(); f != x.folders.rend(); ++f) {
    std::string why;
    if (f->date != 0 && !f->rel.empty() && !underRefused(f->rel) &&
        !SetFolderTimeBeneath(o.dest, f->rel, DateTimeToUnix(f->date), why))
      failed.push_back(o.dest + "/" + f->rel + " (" + why + ")");
  }
  for (const std::string& f : failed) std::cerr << "vrlb-cli: could not extract " << Printable(f) << "\n";
  return failed.empty() ? 0 : 1;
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
