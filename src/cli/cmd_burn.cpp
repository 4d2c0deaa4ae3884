// The disc commands of vrlb-cli: burn a compilation or an image file, erase,
// load and eject. They reach the drive through the transport the library
// binds (the driver library named by VRLB_ASPI_LIBRARY, else the system's
// pass-through).
#include "cmd_burn.h"
#include "drive_option.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "image/session_import.h"
#include "image/zrISOLib.h"
#include "program/compilation.h"
#include "device/zrDrvLib.h"
#include "writer/zrCDBC.h"

namespace vrlb {

namespace {

std::atomic<bool> g_abort{false};

void OnInterrupt(int) { g_abort = true; }

void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int Fail(const std::string& message, int code) {
  std::cerr << "vrlb-cli: " << message << "\n";
  return code;
}

// Blocks the disc can still take from the next writable address; -1 when
// the drive does not say.
int64_t FreeBlocks(TVRLBurner& Burner) {
  const uint16_t medium = MediumIs;
  if (medium == 6 || medium == 9) {
    uint32_t blocks = 0, length = 0;
    if (Burner.GetFormatCapacity(blocks, length)) return blocks;
    return -1;
  }
  if (!Burner.ReadTrackInformation(255)) return -1;
  return Burner.TrackInfo().FreeBlocks;
}

// A write-once track written track at once ends in two run-out blocks.
int64_t NeededBlocks(int64_t ImageSectors) { return MediumIs >= 5 && MediumIs <= 9 ? ImageSectors : ImageSectors + 2; }

// A write that cannot fit is refused before it starts: on a write-once disc
// it would fail only at its end, with the disc spoilt.
int CheckRoom(TVRLBurner& Burner, int64_t Sectors, const std::string& What) {
  const int64_t free = FreeBlocks(Burner);
  if (free < 0 || NeededBlocks(Sectors) <= free) return kExitOk;
  return Fail(What + " needs " + std::to_string(NeededBlocks(Sectors)) + " sectors, the disc has " +
                  std::to_string(free) + " free: nothing was written",
              kExitRefused);
}

std::string DiscState(TVRLBurner& Burner) {
  if (!Burner.ReadDiscInformation()) return "unknown (the drive does not answer)";
  switch (DiscInfo[2] & 0x03) {
    case 0: return "blank";
    case 1: return "appendable (sessions can be added)";
    case 2: return "complete (closed, or a rewritable disc with data)";
    default: return "random-access";
  }
}

// Reading a burn back. Every file is found again by its path in the tree the
// drive now holds, so the directories are checked along with the data.

// Sectors per READ (10) of the read-back; every drive takes 31.
constexpr uint16_t kVerifyChunk = 31;

// A name without the dot a name without one gets for its ISO 9660 identifier.
std::string NameOf(const TFEntry& F) {
  std::string name = F.LongName;
  if (F.DotAdded && !name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Paths are compared without case, as the disc's names are looked up.
std::string KeyOf(std::string Path) {
  std::transform(Path.begin(), Path.end(), Path.begin(), [](unsigned char c) { return std::toupper(c); });
  return Path;
}

struct TDiscFile {
  std::string path;  // as the user sees it on the disc
  const TFEntry* entry = nullptr;
};

// Every file below Dir by the key of its path.
void FilesBelow(TDEntry* Dir, const std::string& Path, std::map<std::string, TDiscFile>& Out, int Depth = 0) {
  if (Dir == nullptr || Depth > kMaxImportDepth) return;
  for (const TFEntry* e = Dir->Entries; e; e = e->Next) {
    const std::string path = Path + "/" + NameOf(*e);
    if (e->Dir) FilesBelow(e->Dir, path, Out, Depth + 1);
    else Out.emplace(KeyOf(path), TDiscFile{path, e});
  }
}

struct TVerifyFile {
  std::string name;    // its path on the disc
  std::string source;  // the local file it was burned from
};

// The files the new session adds, taken before the write (the read-back
// replaces the compilation).
std::map<std::string, TVerifyFile> NewFiles(TVRLBurner& Burner) {
  std::map<std::string, TDiscFile> all;
  FilesBelow(Burner.RootDir, "", all);
  std::map<std::string, TVerifyFile> out;
  for (const auto& [key, f] : all)
    if (!f.entry->Imported && !f.entry->SourcePath.empty()) out[key] = {f.path, f.entry->SourcePath};
  return out;
}

// Compares Size bytes from the absolute sector Lba with the stream In; the
// first differing byte's offset, -1 when equal, -2 when the drive fails.
int64_t CompareWithDisc(TVRLBurner& Burner, uint32_t Lba, int64_t Size, std::istream& In) {
  std::vector<uint8_t> disc(size_t{kVerifyChunk} * 2048);
  std::vector<char> local(disc.size());
  for (int64_t done = 0; done < Size;) {
    const int64_t left = Size - done;
    const auto blocks = static_cast<uint16_t>(std::min<int64_t>(kVerifyChunk, (left + 2047) / 2048));
    if (!Burner.Read10(Lba + static_cast<uint32_t>(done / 2048), blocks, disc.data(), blocks * 2048u)) return -2;
    const auto bytes = static_cast<size_t>(std::min<int64_t>(left, blocks * 2048));
    In.read(local.data(), static_cast<std::streamsize>(bytes));
    if (static_cast<size_t>(In.gcount()) != bytes) return done + In.gcount();
    if (std::memcmp(disc.data(), local.data(), bytes) != 0) {
      size_t i = 0;
      while (disc[i] == static_cast<uint8_t>(local[i])) ++i;
      return done + static_cast<int64_t>(i);
    }
    done += static_cast<int64_t>(bytes);
  }
  return -1;
}

// Reads the last session back and compares every new file with its source.
int VerifySession(TVRLBurner& Burner, const std::map<std::string, TVerifyFile>& Files, bool Quiet) {
  if (!Quiet) std::fprintf(stderr, "verifying %zu files...\n", Files.size());
  Burner.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  if (!Burner.ImportSession(-1, nullptr))
    return Fail("verify: the new session cannot be read back from the disc", kExitVerifyFailed);
  std::map<std::string, TDiscFile> onDisc;
  FilesBelow(Burner.RootDir, "", onDisc);
  int bad = 0;
  for (const auto& [key, file] : Files) {
    const auto it = onDisc.find(key);
    std::string problem;
    if (it == onDisc.end()) {
      problem = "not on the disc";
    } else {
      std::ifstream in(file.source, std::ios::binary);
      const TFEntry& f = *it->second.entry;
      const int64_t at = in ? CompareWithDisc(Burner, static_cast<uint32_t>(f.Address), f.Size, in) : -3;
      if (at == -2) problem = "the drive cannot read it: " + Burner.LastError();
      else if (at == -3) problem = "its source cannot be read";
      else if (at >= 0) problem = "differs from its source at byte " + std::to_string(at);
      else if (in.peek() != std::char_traits<char>::eof()) problem = "the source is longer than the file on the disc";
    }
    if (problem.empty()) continue;
    ++bad;
    std::cerr << "vrlb-cli: verify: " << file.name << ": " << problem << "\n";
  }
  if (bad) return Fail("verify: " + std::to_string(bad) + " of " + std::to_string(Files.size()) + " files differ",
                       kExitVerifyFailed);
  if (!Quiet) std::fprintf(stderr, "verified: every file reads back as its source\n");
  return kExitOk;
}

// Reads the image's sectors back from sector 0 and compares them with the file.
int VerifyImage(TVRLBurner& Burner, const std::string& Image, int64_t Size, bool Quiet) {
  if (!Quiet) std::fprintf(stderr, "verifying %lld bytes...\n", static_cast<long long>(Size));
  std::ifstream in(Image, std::ios::binary);
  if (!in) return Fail("verify: cannot read " + Image, kExitVerifyFailed);
  const int64_t at = CompareWithDisc(Burner, 0, Size, in);
  if (at == -2) return Fail("verify: the drive cannot read the image back: " + Burner.LastError(), kExitVerifyFailed);
  if (at >= 0)
    return Fail("verify: " + Image + ": sector " + std::to_string(at / 2048) + " differs from the file (byte " +
                    std::to_string(at) + ")",
                kExitVerifyFailed);
  if (!Quiet) std::fprintf(stderr, "verified: every sector reads back as the file\n");
  return kExitOk;
}

// Waits for OnWriteDone with a progress line; Ctrl-C asks the writer to stop.
struct TWriteWatch {
  std::promise<std::string> done;
  std::atomic<bool> finishing{false};
  bool aborted = false;
};

std::string Watch(TVRLBurner& Burner, TWriteWatch& W, int64_t Total, bool Quiet) {
  auto result = W.done.get_future();
  const double unit = MediumIs >= 4 && MediumIs <= 9 ? 1385000.0 : 176400.0;
  const auto start = std::chrono::steady_clock::now();
  const bool tty = ::isatty(2);
  int lastTenth = -1;
  std::string lastLine;
  while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (g_abort && !W.aborted) {
      Burner.Abort();
      W.aborted = true;
      std::fprintf(stderr, "\nvrlb-cli: aborting...\n");
    }
    if (Quiet) continue;
    const int64_t written = Burner.BytesWritten();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = seconds > 0 ? written / seconds / unit : 0;
    const uint32_t size = Burner.DeviceBufferSize();
    const int drive = size ? static_cast<int>(100.0 * (size - std::min(size, Burner.DeviceFreeBufferSize())) / size) : 0;
    char line[200];
    if (W.finishing)
      std::snprintf(line, sizeof line, "finishing: flushing the drive and closing the session (gauge %u of %u)",
                    Burner.DeviceFreeBufferSize(), size);
    else
      std::snprintf(line, sizeof line, "%lld of %lld bytes, %.1fx, buffer %d%%, drive buffer %d%%",
                    static_cast<long long>(written), static_cast<long long>(Total), rate, Burner.BufferProgress(),
                    drive);
    if (tty) {
      std::fprintf(stderr, "\r%-100s", line);
    } else {
      // A log gets a line per tenth of the data, then one per change of the
      // finishing phase.
      const int tenth = W.finishing ? 100 : Total > 0 ? static_cast<int>(written * 10 / Total) : 0;
      if (tenth != lastTenth || (W.finishing && lastLine != line)) std::fprintf(stderr, "%s\n", line);
      lastTenth = tenth;
      lastLine = line;
    }
  }
  if (tty && !Quiet) std::fprintf(stderr, "\n");
  const std::string error = result.get();
  TVRLBurner::WaitForWrite();
  return error;
}

void Hook(TVRLBurner& Burner, TWriteWatch& W, bool Verbose) {
  Burner.OnWriteDone = [&W](TObject*, const std::string& error) { W.done.set_value(error); };
  Burner.OnFinalizingTrack = [&W](TObject*) { W.finishing = true; };
  Burner.OnDebugMessage = [Verbose](TObject*, const std::string& line, uint8_t level) {
    if (Verbose || level == 0) std::cerr << line << "\n";
  };
}

int Outcome(TVRLBurner& Burner, const TWriteWatch& W, const std::string& Error, bool Quiet) {
  if (Error.empty()) {
    if (!Quiet) std::fprintf(stderr, "done; the disc is %s\n", DiscState(Burner).c_str());
    return kExitOk;
  }
  std::cerr << "vrlb-cli: " << Error << "\n";
  std::cerr << "vrlb-cli: the disc is " << DiscState(Burner) << "\n";
  return W.aborted ? kExitInterrupted : kExitWriteFailed;
}

void ApplySpeed(TVRLBurner& Burner, const std::string& Speed) {
  if (Speed.empty() || Speed == "max") {
    Burner.SetWriteSpeed(0);
    return;
  }
  // Speeds are given as on the box: CD multiples, or DVD multiples for a DVD.
  const double x = std::stod(Speed);
  const uint16_t medium = Burner.DiscType();
  Burner.SetWriteSpeed(static_cast<uint16_t>(medium >= 4 && medium <= 9 ? x * 7.0 + 0.5 : x + 0.5));
}

// The drive selected and the burner set up for a write from the options.
int SetUpWrite(TVRLBurner& Burner, TWriteWatch& Watch, const TBurnOptions& o) {
  std::string problem;
  if (!OpenDrive(Burner, o.drive, problem)) return Fail(problem, kExitNoDrive);
  Hook(Burner, Watch, o.verbose);
  Burner.SetTestWrite(o.test);
  Burner.SetFinalizeDisc(o.closeDisc);
  Burner.SetPerformOPC(!o.noOpc);
  Burner.SetUnderrunProtection(!o.noUnderrunProtection);
  try {
    ApplySpeed(Burner, o.speed);
  } catch (const std::exception&) {
    return Fail("--speed takes a number or max", kExitUsage);
  }
  return kExitOk;
}

}  // namespace

// --import-session: "last" or a session number of the disc in the drive.
int SessionToImport(TVRLBurner& Burner, const std::string& Choice, int8_t& Session) {
  Session = 0;
  if (Choice.empty()) return kExitOk;
  const uint32_t sessions = Burner.SessionsOnDisc();
  if (Choice == "last") {
    Session = -1;
  } else {
    size_t end = 0;
    long n = 0;
    try {
      n = std::stol(Choice, &end);
    } catch (const std::exception&) {
      end = 0;
    }
    if (end != Choice.size() || n < 1 || n > 99) return Fail("--import-session takes a session number or last", kExitUsage);
    if (static_cast<uint32_t>(n) > sessions)
      return Fail("the disc has " + std::to_string(sessions) + " sessions, there is no session " + Choice +
                      ": nothing was written",
                  kExitRefused);
    Session = static_cast<int8_t>(n);
  }
  if (sessions == 0) return Fail("the disc holds no session to import: nothing was written", kExitRefused);
  return kExitOk;
}

namespace {

int RunBurn(const TBurnOptions& o) {
  for (const auto& p : o.paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail("no such file or folder: " + p, kExitUsage);
  }
  TVRLBurner burner;
  TWriteWatch watch;
  if (const int code = SetUpWrite(burner, watch, o); code != kExitOk) return code;
  // A DVD-R/RW takes session after session only when written incrementally;
  // disc at once is kept for a blank disc that is to be closed anyway.
  burner.SetIncrementalDVD(!o.closeDisc || !burner.ReadDiscInformation() || (DiscInfo[2] & 0x03) != 0);
  burner.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  InstallVetting(burner, [](const std::string& line) { std::cerr << line << "\n"; });
  TCompilationOptions options;
  if (const int code = SessionToImport(burner, o.importSession, options.SessionNumber); code != kExitOk) return code;
  std::vector<TCompilationRow> rows;
  for (const auto& p : o.paths) rows.push_back({p, true});
  BuildCompilation(burner, rows, options);
  if (burner.GetDirsCount() == 0 && burner.GetFilesCount() == 0)
    return Fail("nothing to add: the compilation is empty", kExitUsage);
  try {
    burner.PrepareCD();
  } catch (const std::exception& e) {
    return Fail(std::string("cannot plan the disc: ") + e.what(), kExitRefused);
  }
  const int64_t sectors = burner.GetImageSize();
  if (const int code = CheckRoom(burner, sectors, "the compilation"); code != kExitOk) return code;
  if (!o.quiet)
    std::fprintf(stderr, "%d folders, %d entries, session of %lld sectors from sector %d on %s\n",
                 burner.GetDirsCount(), burner.GetFilesCount(), static_cast<long long>(sectors), burner.StartAddress,
                 DiscTypeString[MediumIs < 13 ? MediumIs : 0].c_str());
  const auto files = o.verify ? NewFiles(burner) : std::map<std::string, TVerifyFile>{};
  CatchInterrupt();
  burner.BurnCD();
  const std::string error = Watch(burner, watch, sectors * 2048, o.quiet);
  int code = Outcome(burner, watch, error, o.quiet);
  if (code == kExitOk && o.verify && !o.test) code = VerifySession(burner, files, o.quiet);
  if (code == kExitOk && o.eject) burner.LoadMedium(true);
  return code;
}

int RunBurnImage(const TBurnOptions& o) {
  struct stat st {};
  if (::stat(o.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail("not a readable file: " + o.image, kExitUsage);
  TVRLBurner burner;
  TWriteWatch watch;
  if (const int code = SetUpWrite(burner, watch, o); code != kExitOk) return code;
  MediumIs = burner.DiscType();
  const int64_t sectors = (st.st_size + 2047) / 2048;
  if (const int code = CheckRoom(burner, sectors, "the image"); code != kExitOk) return code;
  CatchInterrupt();
  if (!burner.BurnISOImage(o.image)) {
    TVRLBurner::WaitForWrite();
    auto result = watch.done.get_future();
    const std::string error = result.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? result.get() : "";
    return Fail(error.empty() ? "the image burn did not start" : error, kExitRefused);
  }
  const std::string error = Watch(burner, watch, sectors * 2048, o.quiet);
  int code = Outcome(burner, watch, error, o.quiet);
  if (code == kExitOk && o.verify && !o.test) code = VerifyImage(burner, o.image, st.st_size, o.quiet);
  if (code == kExitOk && o.eject) burner.LoadMedium(true);
  return code;
}

int RunErase(const TBurnOptions& o) {
  TVRLBurner burner;
  std::string problem;
  if (!OpenDrive(burner, o.drive, problem)) return Fail(problem, kExitNoDrive);
  std::promise<bool> done;
  auto result = done.get_future();
  burner.SetOnEraseDone([&done](TObject*, bool withError) { done.set_value(withError); });
  if (!burner.EraseDisc(o.full ? 0 : 1)) return Fail("the drive refused to erase: " + burner.LastError(), kExitWriteFailed);
  while (result.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
    if (!o.quiet) std::fprintf(stderr, "erasing: %d%%\n", burner.EraseProgress());
  const bool failed = result.get();
  for (int i = 0; i < 1000 && burner.Erasing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (failed) return Fail("erase failed: " + burner.LastError(), kExitWriteFailed);
  if (!o.quiet) std::fprintf(stderr, "erased; the disc is %s\n", DiscState(burner).c_str());
  return kExitOk;
}

int RunTray(const TBurnOptions& o, bool Eject) {
  TVRLBurner burner;
  std::string problem;
  if (!OpenDrive(burner, o.drive, problem)) return Fail(problem, kExitNoDrive);
  if (!burner.LoadMedium(Eject)) return Fail(burner.LastError(), kExitWriteFailed);
  return kExitOk;
}

void CommonOptions(CLI::App* cmd, TBurnOptions& o) {
  cmd->add_option("--drive", o.drive, "Drive ID (1:0:0), drive letter, or vdrive:STATEFILE; the first drive when left out");
  cmd->add_flag("-v,--verbose", o.verbose, "Print the library's log lines");
  cmd->add_flag("-q,--quiet", o.quiet, "Print only errors");
}

void WriteOptions(CLI::App* cmd, TBurnOptions& o) {
  CommonOptions(cmd, o);
  cmd->add_option("--speed", o.speed, "Write speed (CD or DVD multiples as on the disc's box) or max");
  cmd->add_flag("--test", o.test, "Test (dummy) write: the laser stays off");
  cmd->add_flag("--no-opc", o.noOpc, "Skip the optimum power calibration");
  cmd->add_flag("--no-underrun-protection", o.noUnderrunProtection, "Turn the drive's underrun protection off");
  cmd->add_flag("--eject", o.eject, "Eject the disc after a successful write");
  cmd->add_flag("--verify", o.verify, "Read the new session back and compare it with its sources");
}

}  // namespace

void AddBurnCommands(CLI::App& App, TBurnCommands& c) {
  c.burn = App.add_subcommand("burn", "Burn files and folders to the disc as a new session");
  WriteOptions(c.burn, c.options);
  c.burn->add_flag("--close-disc", c.options.closeDisc, "Close the disc: no session can be added afterwards");
  c.burn->add_option("--import-session", c.options.importSession,
                     "Repeat the files of session N (or the last) in the new session, as one tree");
  c.burn->add_option("paths", c.options.paths, "Files and folders to burn")->required();
  c.burnImage = App.add_subcommand("burn-image", "Burn an ISO 9660 image file to a blank disc");
  WriteOptions(c.burnImage, c.options);
  c.burnImage->add_option("file", c.options.image, "Image file")->required();
  c.erase = App.add_subcommand("erase", "Erase a rewritable disc");
  CommonOptions(c.erase, c.options);
  c.erase->add_flag("--full", c.options.full, "Erase the whole disc (slow), not only its table of contents");
  c.load = App.add_subcommand("load", "Close the tray");
  CommonOptions(c.load, c.options);
  c.eject = App.add_subcommand("eject", "Open the tray");
  CommonOptions(c.eject, c.options);
}

int RunBurnCommands(const TBurnCommands& C) {
  if (C.burn->parsed()) return RunBurn(C.options);
  if (C.burnImage->parsed()) return RunBurnImage(C.options);
  if (C.erase->parsed()) return RunErase(C.options);
  if (C.load->parsed()) return RunTray(C.options, false);
  if (C.eject->parsed()) return RunTray(C.options, true);
  return -1;
}

}  // namespace vrlb
