// vrlb-cli: the command-line face of the library. Each subcommand drives the
// burner component the way the desktop program does.
#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "cmd_burn.h"
#include "cmd_read.h"
#include "cmd_verify.h"
#include "drive_option.h"
#include "program/compilation.h"
#include "program/settings.h"
#include "progress.h"
#include "runner.h"
#include "writer/zrCDBC.h"

namespace {

using namespace vrlb;

struct ImageOptions {
  std::string output;
  std::vector<std::string> paths;
  std::string volume;
  std::string savePath;  // empty: the program's setting, else its default
  std::string bootImage;
  bool noJoliet = false;
  bool noRockRidge = false;
  bool keepOwners = false;
  bool followLinks = false;
  bool sync = false;
  bool verbose = false;
  bool quiet = false;
  bool noPostGap = false;
  bool noChecksums = false;    // no checksum area: the image as a peer writes it
  bool strict = false;         // any item left out fails the run
  bool dropEmptyDirs = false;  // remove folders that hold nothing
  std::string drive;           // the drive holding the session to import
  std::string importSession;   // "", "last" or a session number
};

// Lines of the library and of the vetting that tell of an item left out of the
// image. They are printed at every verbosity but -q and counted.
bool IsLeftOutLine(const std::string& line, uint8_t level) { return level == 4 || line.rfind(">>> SKIPING", 0) == 0; }

bool ParseSavePath(const std::string& text, TSavePath& mode) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "unchecked" || t == "contents") mode = TSavePath::Unchecked;
  else if (t == "grayed" || t == "last") mode = TSavePath::Grayed;
  else if (t == "checked" || t == "full") mode = TSavePath::Checked;
  else return false;
  return true;
}

int RunImage(const ImageOptions& o) {
  TCompilationOptions copt;
  if (!o.savePath.empty()) {
    if (!ParseSavePath(o.savePath, copt.SavePath)) return Fail("unknown --save-path mode \"" + o.savePath + "\"", 2);
  } else if (const std::string path = SettingsFilePath(); !path.empty()) {
    // A missing or unreadable value keeps the default.
    ParseSavePath(TIniFile(path).ReadString(kSettingsSection, "SavePath", ""), copt.SavePath);
  }
  const bool checksums = !o.noChecksums && RecordChecksumsSetting();

  std::vector<TCompilationRow> rows;
  for (const auto& p : o.paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail("no such file or folder: " + p, 2);
    rows.push_back({p, true});
  }
  if (!o.bootImage.empty()) {
    struct stat st {};
    if (::stat(o.bootImage.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return Fail("boot image is not a readable file: " + o.bootImage, 2);
  }

  int leftOut = 0;
  auto report = [&](const std::string& line, uint8_t level) {
    const bool left = IsLeftOutLine(line, level);
    if (left) ++leftOut;
    if (o.verbose || level == 0 || (left && !o.quiet) || (line.rfind("     ", 0) == 0 && !o.quiet))
      std::cerr << line << "\n";
  };
  TVRLBurner burner;
  burner.OnDebugMessage = [&](TObject*, const std::string& line, uint8_t level) { report(line, level); };
  burner.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  InstallVetting(burner, [&](const std::string& line) { report(line, 1); });
  if (!o.volume.empty()) burner.SetIdVolume(o.volume);
  burner.SetJolietFileSystem(!o.noJoliet);
  burner.SetRockRidge(!o.noRockRidge);
  burner.SetRockRidgeKeepOwners(o.keepOwners);
  // Without Rock Ridge a link cannot be recorded as one.
  burner.SetFollowLinks(o.followLinks || o.noRockRidge);
  // Devices, FIFOs and sockets are recorded as such where Rock Ridge can.
  burner.SetKeepSpecialFiles(!o.noRockRidge);
  burner.SetWritePostGap(!o.noPostGap);
  burner.SetRecordChecksums(checksums);
  if (!o.bootImage.empty()) {
    burner.Bootable = true;
    burner.BootImage = o.bootImage;
  }

  copt.DropEmptyDirs = o.dropEmptyDirs;
  if (!o.importSession.empty()) {
    // The image holds the imported files' data, read from this drive.
    std::string problem;
    if (!OpenDrive(burner, o.drive, problem)) return Fail(problem, kExitNoDrive);
    if (const int code = SessionToImport(burner, o.importSession, copt.SessionNumber); code != kExitOk) return code;
  }
  BuildCompilation(burner, rows, copt);
  const std::string leftOutCount = std::to_string(leftOut) + (leftOut == 1 ? " item" : " items") + " left out";
  if (o.strict && leftOut > 0) return Fail(leftOutCount + " (--strict): no image written", 3);
  if (burner.GetDirsCount() == 0 && burner.GetFilesCount() == 0)
    return Fail("nothing to add: the compilation is empty");

  try {
    burner.Prepare(true, nullptr);
  } catch (const std::exception& e) {
    return Fail(std::string("cannot plan the image: ") + e.what());
  }
  const int64_t total = burner.GetImageSize() * 2048;
  if (!o.quiet)
    std::fprintf(stderr, "%s, %s, image %.2f MiB\n",
                 Counted(static_cast<uint64_t>(burner.GetDirsCount()), "folder").c_str(),
                 Counted(static_cast<uint64_t>(burner.GetFilesCount()), "entry", "entries").c_str(),
                 static_cast<double>(total) / 1048576.0);

  if (o.sync) {
    try {
      TSyncWriteGuard guard(o.output);
      burner.SaveToISOFile(o.output, true);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    if (!o.quiet) std::fprintf(stderr, "wrote %s\n%s\n", o.output.c_str(), leftOutCount.c_str());
    return 0;
  }

  TWriteRun run(burner);
  burner.SaveToISOFile(o.output, false);
  TProgressDisplay progress(stderr, total);
  std::function<void()> tick;
  if (!o.quiet) tick = [&] { progress.Update(burner.BytesWritten(), burner.BufferProgress()); };
  const std::string error = run.Wait(100, tick);
  if (!o.quiet) progress.Finish(burner.BytesWritten());
  if (!error.empty()) {
    // A write that stopped leaves an image whose metadata promise data it
    // does not hold.
    RemovePartialImage(o.output);
    return Fail(error);
  }
  if (!o.quiet) std::fprintf(stderr, "wrote %s\n%s\n", o.output.c_str(), leftOutCount.c_str());
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app{"Write data CDs and DVDs, and ISO 9660 image files"};
  app.require_subcommand(1);

  ImageOptions image;
  auto* cmd = app.add_subcommand("image", "Build an ISO 9660 image file of files and folders");
  cmd->add_option("-o,--output", image.output, "Image file to write")->required();
  cmd->add_option("paths", image.paths, "Files and folders to add (folders with their subfolders)")->required();
  cmd->add_option("-V,--volume", image.volume, "Volume label");
  cmd->add_option("--save-path", image.savePath,
                  "Where folders land: unchecked (their contents in the root; the default), grayed (the last folder "
                  "name in the root) or checked (the whole source path)");
  cmd->add_option("-b,--boot", image.bootImage, "El Torito boot image (floppy or hard-disk image)");
  cmd->add_flag("--no-joliet", image.noJoliet, "Leave out the Joliet names");
  cmd->add_flag("--no-rock-ridge", image.noRockRidge,
                "Leave out the Rock Ridge entries (POSIX names, modes, times and links)");
  cmd->add_flag("--keep-owners", image.keepOwners,
                "Record the files' real owners and permission bits (default: owner 0, readable by all)");
  cmd->add_flag("--follow-links", image.followLinks,
                "Record what symbolic links point to, in every tree (default: the links themselves, in the Rock "
                "Ridge tree)");
  cmd->add_flag("--no-postgap", image.noPostGap, "Do not pad a short image to 300 sectors");
  cmd->add_flag("--no-checksums", image.noChecksums,
                "Record no checksums of the files and the session (vrlb-cli verify then checks structurally)");
  cmd->add_flag("--sync", image.sync, "Write on the calling thread (no progress, no abort)");
  cmd->add_flag("--strict", image.strict, "Fail (exit 3) when any file or folder is left out");
  cmd->add_flag("--drop-empty-dirs", image.dropEmptyDirs, "Leave out folders that hold nothing");
  cmd->add_flag("-v,--verbose", image.verbose, "Print the library's log lines");
  cmd->add_flag("-q,--quiet", image.quiet, "Print only errors");
  cmd->add_option("--drive", image.drive,
                  "Drive ID (1:0:0), drive letter, or vdrive:STATEFILE holding the session to import; the first "
                  "drive when left out");
  cmd->add_option("--import-session", image.importSession,
                  "Add the files of session N (or last) of the disc in the drive; the image holds their data, read "
                  "from the disc");

  TBurnCommands burn;
  AddBurnCommands(app, burn);
  auto readCommands = AddReadCommands(app);
  auto verifyCommands = AddVerifyCommands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; every other mistake in the arguments
    // (no command at all included) is the bad-arguments exit code.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  InstallSignalHandlers();
  if (cmd->parsed()) return RunImage(image);
  if (const int code = RunBurnCommands(burn); code >= 0) return code;
  if (int code = 0; RunReadCommands(*readCommands, code)) return code;
  if (int code = 0; RunVerifyCommands(*verifyCommands, code)) return code;
  return 0;
}

}  // namespace

// A failure the commands do not turn into a text of their own (memory, a
// file-system error while the options are read) still ends with a line and
// the exit code of a failed run instead of an abort.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vrlb-cli: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vrlb-cli: unexpected failure\n");
  }
  return 1;
}
