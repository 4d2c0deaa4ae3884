// The disc commands of vrlb-cli: burn a compilation or an image file, erase,
// load and eject. They reach the drive through the transport the library
// binds (the driver library named by VRLB_ASPI_LIBRARY, else the system's
// pass-through).
#include "cmd_burn.h"
#include "drive_option.h"
#include "progress.h"
#include "runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "image/zrISOLib.h"
#include "program/compilation.h"
#include "program/disc_state.h"
#include "program/settings.h"
#include "program/verify.h"
#include "device/mmc_opcodes.h"
#include "device/speed_unit.h"
#include "device/zrDrvLib.h"
#include "catalogue/zrConst.h"
#include "writer/zrCDBC.h"

namespace vrlb {

namespace {

// How long a BD format may take.
constexpr int32_t kFormatWait = 3 * 3600 * 1000;

int CheckRoom(TVRLBurner& Burner, int64_t Sectors, const std::string& What) {
  // A write that cannot fit is refused before it starts: on a write-once disc
  // it would fail only at its end, with the disc spoilt.
  const TFit fit = CheckFit(Burner, Sectors);
  if (fit.Fits()) return kExitOk;
  return Fail(FitRefusal(What, fit) + ": nothing was written", kExitRefused);
}

std::string DiscState(TVRLBurner& Burner) { return DiscStatusText(ReadDiscStatus(Burner)); }

// Reads the last session back and compares every new file with its source.
int VerifySession(TVRLBurner& Burner, const TVerifyFiles& Files, bool Quiet) {
  if (!Quiet) std::fprintf(stderr, "verifying %s...\n", Counted(Files.size(), "file").c_str());
  const TVerifyResult r = vrlb::VerifySession(Burner, Files);
  for (const TVerifyProblem& p : r.Problems) std::cerr << "vrlb-cli: verify: " << p.Name << ": " << p.Problem << "\n";
  if (!r.Ok()) return Fail("verify: " + r.Summary(), kExitVerifyFailed);
  if (!Quiet) std::fprintf(stderr, "verified: every file reads back as its source\n");
  return kExitOk;
}

// Reads the image's sectors back from sector 0 and compares them with the file.
int VerifyImage(TVRLBurner& Burner, const std::string& Image, int64_t Size, bool Quiet) {
  if (!Quiet) std::fprintf(stderr, "verifying %lld bytes...\n", static_cast<long long>(Size));
  const TVerifyResult r = vrlb::VerifyImage(Burner, Image, Size);
  if (!r.Ok()) return Fail("verify: " + r.Summary(), kExitVerifyFailed);
  if (!Quiet) std::fprintf(stderr, "verified: every sector reads back as the file\n");
  return kExitOk;
}

// The progress of a disc write: bytes, the rate as a drive speed, the
// read-ahead and the drive's buffer, then the finishing phase.
class TBurnProgress {
 public:
  // Family: the disc's, whose multiples show the rate.
  TBurnProgress(TVRLBurner& Burner, int64_t Total, TSpeedFamily Family)
      : FBurner(Burner), FTotal(Total), FUnit(SingleSpeedKBps(Family) * 1000.0) {}
  std::atomic<bool> Finishing{false};
  void Tick() {
    const int64_t written = FBurner.BytesWritten();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
    const double rate = seconds > 0 ? written / seconds / FUnit : 0;
    const uint32_t size = FBurner.DeviceBufferSize();
    const int drive =
        size ? static_cast<int>(100.0 * (size - std::min(size, FBurner.DeviceFreeBufferSize())) / size) : 0;
    char line[200];
    if (Finishing)
      std::snprintf(line, sizeof line, "finishing: flushing the drive and closing the session (gauge %u of %u)",
                    FBurner.DeviceFreeBufferSize(), size);
    else
      std::snprintf(line, sizeof line, "%lld of %lld bytes, %.1fx, buffer %d%%, drive buffer %d%%",
                    static_cast<long long>(written), static_cast<long long>(FTotal), rate, FBurner.BufferProgress(),
                    drive);
    // A log gets a line per tenth of the data, then one per change of the
    // finishing phase.
    const int tenth = Finishing ? 100 : FTotal > 0 ? static_cast<int>(written * 10 / FTotal) : 0;
    FLine.Show(line, tenth, Finishing);
  }
  void Finish() { FLine.Finish(); }

 private:
  TVRLBurner& FBurner;
  int64_t FTotal;
  const double FUnit;  // bytes per second of 1x
  const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  TProgressLine FLine{stderr};
};

// Waits for OnWriteDone with the progress line; Ctrl-C asks the writer to stop.
std::string Watch(TWriteRun& Run, TBurnProgress& Progress, bool Quiet) {
  std::function<void()> tick;
  if (!Quiet) tick = [&Progress] { Progress.Tick(); };
  std::string error = Run.Wait(200, tick, "\nvrlb-cli: aborting...\n");
  if (!Quiet) Progress.Finish();
  return error;
}

// A failed step the write goes on without (the power calibration, which the
// drive then does itself or not at all) is no error to the user: its failure
// line is shown with -v only. The program's log keeps it.
bool IsOptionalStepFailure(const std::string& Line) {
  static const std::string kOpc = "<<< " + CommandName[OP_SEND_OPC_INFORMATION];
  return Line.rfind(kOpc, 0) == 0;
}

void Hook(TVRLBurner& Burner, bool Verbose) {
  Burner.OnDebugMessage = [Verbose](TObject*, const std::string& line, uint8_t level) {
    if (Verbose || (level == 0 && !IsOptionalStepFailure(line))) std::cerr << line << "\n";
  };
}

int Outcome(TVRLBurner& Burner, const TWriteRun& Run, const std::string& Error, bool Quiet) {
  if (Error.empty()) {
    if (!Quiet) std::fprintf(stderr, "done; the disc is %s\n", DiscState(Burner).c_str());
    return kExitOk;
  }
  std::cerr << "vrlb-cli: " << Error << "\n";
  std::cerr << "vrlb-cli: the disc is " << DiscState(Burner) << "\n";
  return Run.Aborted() ? kExitInterrupted : kExitWriteFailed;
}

void ApplySpeed(TVRLBurner& Burner, const std::string& Speed) {
  if (Speed.empty() || Speed == "max") {
    Burner.SetWriteSpeed(0);
    return;
  }
  // Speeds are given as on the box: multiples of the disc's single speed.
  Burner.SetWriteSpeed(WriteSpeedOfMultiple(std::stod(Speed), SpeedFamilyOf(Burner.DiscType())));
}

// Refuses, before anything is written, what the medium cannot take: a test
// write where the drive has no simulation (it would write for real), and a
// closed disc (or one of a read-only kind).
int RefuseUnwritable(TVRLBurner& Burner, bool Test) {
  const TMediumRules& rules = Burner.MediumRules();
  MediumIs = rules.Code;
  if (Test && !rules.SimulatedWrite)
    return Fail(Format(LoadResString(ERR_NOSIMULATION), {DiscTypeName(rules.Code)}) + ": nothing was written",
                kExitRefused);
  if (Burner.DiscIsClosed(rules)) return Fail("the disc is closed: nothing was written", kExitRefused);
  return kExitOk;
}

// A blank BD-RE is formatted before its first session (and a blank BD-R
// when defect management was asked for); the drive formats in the background.
int FormatIfNeeded(TVRLBurner& Burner, bool DefectManagement, bool Quiet) {
  const TMediumRules& rules = Burner.MediumRules();
  if (rules.Family != TMediumFamily::BD || ReadDiscStatus(Burner) != TDiscStatus::Blank) return kExitOk;
  if (!(rules.FormatWhenBlank || (DefectManagement && rules.Code == dtBDR))) return kExitOk;
  if (!Quiet) std::fprintf(stderr, "formatting the blank %s...\n", DiscTypeName(rules.Code).c_str());
  if (!Burner.FormatBD(DefectManagement))
    return Fail("the drive refused to format: " + Burner.LastError(), kExitRefused);
  if (!Burner.WaitForReady(kFormatWait, 2000)) return Fail("the format did not finish", kExitWriteFailed);
  return kExitOk;
}

// The drive selected and the burner set up for a write from the options.
int SetUpWrite(TVRLBurner& Burner, const TBurnOptions& o) {
  std::string problem;
  if (!OpenDrive(Burner, o.drive, problem)) return Fail(problem, kExitNoDrive);
  Hook(Burner, o.verbose);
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
    if (end != Choice.size() || n < 1 || n > 99)
      return Fail("--import-session takes a session number or last", kExitUsage);
    if (static_cast<uint32_t>(n) > sessions)
      return Fail(NoSuchSession(sessions, Choice) + ": nothing was written", kExitRefused);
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
  TWriteRun run(burner);
  if (const int code = SetUpWrite(burner, o); code != kExitOk) return code;
  if (const int code = RefuseUnwritable(burner, o.test); code != kExitOk) return code;
  if (const int code = FormatIfNeeded(burner, o.defectManagement, o.quiet); code != kExitOk) return code;
  // A DVD-R/RW takes session after session only when written incrementally;
  // disc at once is kept for a blank disc that is to be closed anyway.
  burner.SetIncrementalDVD(!o.closeDisc || ReadDiscStatus(burner) != TDiscStatus::Blank);
  burner.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  burner.SetRecordChecksums(!o.noChecksums && RecordChecksumsSetting());
  burner.SetRockRidge(!o.noRockRidge);
  burner.SetRockRidgeKeepOwners(o.keepOwners);
  // Without Rock Ridge a link cannot be recorded as one.
  burner.SetFollowLinks(o.followLinks || o.noRockRidge);
  // Devices, FIFOs and sockets are recorded as such where Rock Ridge can.
  burner.SetKeepSpecialFiles(!o.noRockRidge);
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
    std::fprintf(stderr, "%s, %s, session of %lld sectors from sector %d on %s\n",
                 Counted(static_cast<uint64_t>(burner.GetDirsCount()), "folder").c_str(),
                 Counted(static_cast<uint64_t>(burner.GetFilesCount()), "entry", "entries").c_str(),
                 static_cast<long long>(sectors), burner.StartAddress, DiscTypeName(MediumIs).c_str());
  if (!o.quiet && burner.GrowsVolume())
    std::fprintf(stderr, "growing the volume in place: sector 16 is pointed at the new tree once it is written\n");
  const TVerifyFiles files = o.verify ? NewFiles(burner) : TVerifyFiles{};
  // Ctrl-C while the compilation was built and planned: nothing is written.
  if (Interrupted()) return Fail("interrupted: nothing was written", kExitInterrupted);
  TBurnProgress progress(burner, sectors * 2048, SpeedFamilyOf(burner.DiscType()));
  burner.OnFinalizingTrack = [&progress](TObject*) { progress.Finishing = true; };
  burner.BurnCD();
  const std::string error = Watch(run, progress, o.quiet);
  int code = Outcome(burner, run, error, o.quiet);
  if (code == kExitOk && o.verify && !o.test) code = VerifySession(burner, files, o.quiet);
  if (code == kExitOk && o.eject) burner.LoadMedium(true);
  return code;
}

int RunBurnImage(const TBurnOptions& o) {
  struct stat st {};
  if (::stat(o.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail("not a readable file: " + o.image, kExitUsage);
  TVRLBurner burner;
  TWriteRun run(burner);
  if (const int code = SetUpWrite(burner, o); code != kExitOk) return code;
  if (const int code = RefuseUnwritable(burner, o.test); code != kExitOk) return code;
  if (const int code = FormatIfNeeded(burner, o.defectManagement, o.quiet); code != kExitOk) return code;
  const int64_t sectors = (st.st_size + 2047) / 2048;
  if (const int code = CheckRoom(burner, sectors, "the image"); code != kExitOk) return code;
  if (Interrupted()) return Fail("interrupted: nothing was written", kExitInterrupted);
  TBurnProgress progress(burner, sectors * 2048, SpeedFamilyOf(burner.DiscType()));
  burner.OnFinalizingTrack = [&progress](TObject*) { progress.Finishing = true; };
  if (!burner.BurnISOImage(o.image)) {
    const std::string error = run.EndedEarly();
    return Fail(error.empty() ? "the image burn did not start" : error, kExitRefused);
  }
  const std::string error = Watch(run, progress, o.quiet);
  int code = Outcome(burner, run, error, o.quiet);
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
  if (!burner.EraseDisc(o.full ? 0 : 1))
    return Fail("the drive refused to erase: " + burner.LastError(), kExitWriteFailed);
  while (result.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
    if (!o.quiet) std::fprintf(stderr, "erasing: %d%%\n", burner.EraseProgress());
  const bool failed = result.get();
  for (int i = 0; i < 1000 && burner.Erasing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (failed) return Fail("erase failed: " + burner.LastError(), kExitWriteFailed);
  if (!o.quiet) std::fprintf(stderr, "erased; the disc is %s\n", DiscState(burner).c_str());
  return kExitOk;
}

// Closes the session a write left open, or the whole disc.
int RunClose(const TBurnOptions& o) {
  TVRLBurner burner;
  std::string problem;
  if (!OpenDrive(burner, o.drive, problem)) return Fail(problem, kExitNoDrive);
  Hook(burner, o.verbose);
  const TMediumRules& rules = burner.MediumRules();
  MediumIs = rules.Code;
  if (burner.DiscIsClosed(rules)) return Fail("the disc is closed already", kExitRefused);
  if (ReadDiscStatus(burner) == TDiscStatus::Blank)
    return Fail("the disc is blank: there is nothing to close", kExitRefused);
  // On CD and DVD-R/RW the disc is finalised by the close of its last
  // session; with none open there is nothing the drive could close.
  const bool sessionOpen = ((DiscInfo[2] >> 2) & 0x03) == 1;
  if (rules.FinalizeByWritePage && !sessionOpen)
    return Fail("no session is open: a " + DiscTypeName(rules.Code) +
                    " is closed by the session that closes it (burn with --close-disc)",
                kExitRefused);
  // On CD and DVD-R/RW the write parameters page says whether the session
  // close leaves room for another session.
  burner.SetFinalizeDisc(o.wholeDisc);
  burner.SetWriteParams(false, false, o.wholeDisc, static_cast<int16_t>(MediumIs));
  if (!burner.CloseSession(o.wholeDisc, 1000)) {
    std::cerr << "vrlb-cli: the drive did not close the " << (o.wholeDisc ? "disc" : "session") << ": "
              << burner.LastError() << "\n";
    std::cerr << "vrlb-cli: the disc is " << DiscState(burner) << "\n";
    return kExitWriteFailed;
  }
  burner.WaitForReady(240000, 2000);
  if (!o.quiet) std::fprintf(stderr, "closed; the disc is %s\n", DiscState(burner).c_str());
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
  cmd->add_option("--drive", o.drive,
                  "Drive ID (1:0:0), drive letter, or vdrive:STATEFILE; the first drive when left out");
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

bool RecordChecksumsSetting() {
  const std::string path = SettingsFilePath();
  return path.empty() || TIniFile(path).ReadBool(kSettingsSection, "RecordChecksums", true);
}

void AddBurnCommands(CLI::App& App, TBurnCommands& c) {
  c.burn = App.add_subcommand("burn", "Burn files and folders to the disc as a new session");
  WriteOptions(c.burn, c.options);
  c.burn->add_flag("--close-disc", c.options.closeDisc, "Close the disc: no session can be added afterwards");
  c.burn->add_flag("--no-checksums", c.options.noChecksums,
                   "Record no checksums of the files and the session (verify then checks structurally)");
  c.burn->add_option("--import-session", c.options.importSession,
                     "Repeat the files of session N (or the last) in the new session, as one tree");
  c.burn->add_flag("--defect-management", c.options.defectManagement,
                   "Format a blank BD-R with spare areas first (slower writing, replaced bad sectors)");
  c.burn->add_flag("--no-rock-ridge", c.options.noRockRidge,
                   "Leave out the Rock Ridge entries (POSIX names, modes, times and links)");
  c.burn->add_flag("--keep-owners", c.options.keepOwners,
                   "Record the files' real owners and permission bits (default: owner 0, readable by all)");
  c.burn->add_flag("--follow-links", c.options.followLinks,
                   "Record what symbolic links point to, in every tree (default: the links themselves, in the "
                   "Rock Ridge tree)");
  c.burn->add_option("paths", c.options.paths, "Files and folders to burn")->required();
  c.burnImage = App.add_subcommand("burn-image", "Burn an ISO 9660 image file to a blank disc");
  WriteOptions(c.burnImage, c.options);
  c.burnImage->add_option("file", c.options.image, "Image file")->required();
  c.erase = App.add_subcommand("erase", "Erase a rewritable disc");
  CommonOptions(c.erase, c.options);
  c.erase->add_flag("--full", c.options.full, "Erase the whole disc (slow), not only its table of contents");
  c.close = App.add_subcommand("close", "Close the session a write left open, or with --disc the whole disc");
  CommonOptions(c.close, c.options);
  c.close->add_flag("--disc", c.options.wholeDisc, "Close the disc: no session can be added afterwards");
  c.load = App.add_subcommand("load", "Close the tray");
  CommonOptions(c.load, c.options);
  c.eject = App.add_subcommand("eject", "Open the tray");
  CommonOptions(c.eject, c.options);
}

int RunBurnCommands(const TBurnCommands& C) {
  if (C.burn->parsed()) return RunBurn(C.options);
  if (C.burnImage->parsed()) return RunBurnImage(C.options);
  if (C.erase->parsed()) return RunErase(C.options);
  if (C.close->parsed()) return RunClose(C.options);
  if (C.load->parsed()) return RunTray(C.options, false);
  if (C.eject->parsed()) return RunTray(C.options, true);
  return -1;
}

}  // namespace vrlb
