#include "program/compilation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Unicode.h"
#include "writer/zrCDBC.h"

namespace vrlb {

namespace {

// "/data/photos" and "/data/photos/" both name the folder; its directory part
// keeps the trailing separator, as the program's rows do.
void SplitRow(const std::string& path, std::string& dirPart, std::string& filePart) {
  std::string p = path;
  if (IsDirectory(p) && (p.empty() || p.back() != '/')) p += '/';
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) {
    dirPart = "./";
    filePart = p;
  } else {
    dirPart = p.substr(0, slash + 1);
    filePart = p.substr(slash + 1);
  }
}

}  // namespace

bool IsDirectory(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Whether the file can be opened for reading. A file with data is a regular
// file (the listing gives FIFOs, sockets and devices no size): the kernel's
// permission check answers for it in one call, where an open and a close cost
// two, and a folder of 40,000 files pays for each of them 40,000 times. A file
// without data may be anything: it is opened, without O_NONBLOCK a FIFO would
// hold the open until some other process wrote to it.
bool Readable(const std::string& path, int64_t size) {
  if (size > 0) return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool SkipFile(const std::string& FullPath, const std::string& LongFileName, const TLogLine& Log, int64_t FileSize,
              bool ReadGranted) {
  bool skip = false;
  if (!FullPath.empty() && !ReadGranted && !Readable(FullPath, FileSize)) {
    Log(">>> SKIPING; FILE IS IN USE " + FullPath);
    skip = true;
  }
  if (Utf8Length(LongFileName) > 107) {
    Log(">>> SKIPING; FILE NAME LENGTH > 107 " + FullPath);
    skip = true;
  }
  return skip;
}

bool SkipDir(const std::string& LongName, const TLogLine& Log) {
  bool skip = false;
  if (UpperCase(LongName) == "RECYCLED") {
    Log(">>> SKIPING RECYCLE BIN");
    skip = true;
  }
  if (Utf8Length(LongName) >= 64) {
    Log(">>> SKIPING INVALID FILE NAME (LENGTH OF FILE NAME MUST BE LESS THAN 64)");
    Log("     " + LongName);
    skip = true;
  }
  return skip;
}

void InstallVetting(TVRLBurner& Burner, const TLogLine& Log, const std::function<void()>& Accepted) {
  // The listing has mostly answered the readability already: a folder of
  // 65,535 files is spared as many permission checks.
  Burner.OnAddFile = [&Burner, Log, Accepted](TObject*, const std::string& FullPath, std::string& LongFileName,
                                              std::string&, TDateTime&, int32_t, int64_t FileSize, bool& Skip) {
    const TSearchRec* offered = Burner.OfferedRecord();
    // A link recorded as one is not read: whatever it points to may be unreadable or missing.
    const bool noRead = offered != nullptr && (offered->ReadGranted || !offered->LinkTarget.empty());
    if (SkipFile(FullPath, LongFileName, Log, FileSize, noRead)) Skip = true;
    if (!Skip && Accepted) Accepted();
  };
  Burner.OnAddDir = [&Burner, Log](TObject*, std::string& LongName, std::string&, bool& Skip) {
    // Rock Ridge keeps a long folder name whole (Joliet gets it cut).
    if (Burner.RockRidge() && LongName.size() <= 255 && UpperCase(LongName) != "RECYCLED") return;
    if (SkipDir(LongName, Log)) Skip = true;
  };
}

bool BuildCompilation(TVRLBurner& Burner, const std::vector<TCompilationRow>& Rows,
                      const TCompilationOptions& Options) {
  if (Options.SessionNumber != 0) {
    // Imported here, so planning must not import it a second time.
    Burner.SessionToImport = 0;
    Burner.ImportSession(Options.SessionNumber, nullptr);
  }
  if (Rows.empty()) return false;
  const bool keepPath = Options.SavePath != TSavePath::Unchecked;
  Burner.LastDirectoryOnly = Options.SavePath == TSavePath::Grayed;
  for (const auto& row : Rows) {
    std::string dirPart, filePart;
    SplitRow(row.Path, dirPart, filePart);
    // Decided now, not when the row was made: a folder that has gone is handed
    // to InsertFile and adds nothing.
    if (filePart.empty() && IsDirectory(dirPart))
      Burner.InsertDir(Burner.RootDir, dirPart, "*.*", 63, row.Recursive, keepPath, Options.ArchiveOnly);
    else Burner.InsertFile("\\", dirPart + filePart, keepPath);
  }
  if (Options.DropEmptyDirs) Burner.RemoveEmptyDirs();
  return true;
}

TCompilationRow RowForDroppedPath(const std::string& Path) {
  if (!IsDirectory(Path)) return {Path, false};
  return {Path.empty() || Path.back() != '/' ? Path + "/" : Path, true};
}

TCompilationRow RowForFolder(const std::string& Path) {
  std::string p = Path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  return {p + "/", true};
}

}  // namespace vrlb
