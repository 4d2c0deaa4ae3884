/*
 * Turns rows of local paths into insert calls on a burner. InstallVetting hangs two handlers on
 * the burner that log and skip entries, so it has to run before BuildCompilation for them to have
 * a say. BuildCompilation splits each row into a directory and a file part, and an empty file part
 * marks a folder.
 */
#include "compilation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Unicode.h"
#include "writer/zrCDBC.h"

namespace vrlb {

namespace {

bool IsDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/data/photos" and "/data/photos/" both name the folder; its directory part
// keeps the trailing separator, as the program's rows do.
void SplitRow(const std::string& path, std::string& dirPart, std::string& filePart) {
  std::string p = path;
  // The added slash leaves the file part empty: "/data/photos" gives "/data/photos/" and "", while
  // "/data/a.txt" gives "/data/" and "a.txt".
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

void InstallVetting(TVRLBurner& Burner, TLogLine Log) {
  // Log is captured by copy because the handler outlives this call; whatever Log refers to must
  // live as long.
  Burner.OnAddFile = [Log](TObject*, const std::string& FullPath, std::string& LongFileName, std::string&, TDateTime&,
                           int32_t, int64_t, bool& Skip) {
    if (!FullPath.empty()) {
      const int fd = ::open(FullPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        Log(">>> SKIPING; FILE IS IN USE " + FullPath);
        Skip = true;
      } else {
        ::close(fd);
      }
    }
    // Checked even after a failed open, so one file can log two lines. 107 passes, 108 is skipped.
    if (Utf8Length(LongFileName) > 107) {
      Log(">>> SKIPING; FILE NAME LENGTH > 107 " + FullPath);
      Skip = true;
    }
  };
  Burner.OnAddDir = [Log](TObject*, std::string& LongName, std::string&, bool& Skip) {
    if (UpperCase(LongName) == "RECYCLED") {
      Log(">>> SKIPING RECYCLE BIN");
      Skip = true;
    }
    if (Utf8Length(LongName) >= 64) {
      Log(">>> SKIPING INVALID FILE NAME (LENGTH OF FILE NAME MUST BE LESS THAN 64)");
      Log("     " + LongName);
      Skip = true;
    }
  };
}

bool BuildCompilation(TVRLBurner& Burner, const std::vector<TCompilationRow>& Rows, const TCompilationOptions& Options) {
  if (Rows.empty()) return false;
  const bool keepPath = Options.SavePath != TSavePath::Unchecked;
  // Unchecked gives keepPath false; Grayed and Checked both give true, and this flag alone tells
  // them apart.
  Burner.LastDirectoryOnly = Options.SavePath == TSavePath::Grayed;
  for (const auto& row : Rows) {
    std::string dirPart, filePart;
    SplitRow(row.Path, dirPart, filePart);
    // Decided now, not when the row was made: a folder that has gone is handed
    // to InsertFile and adds nothing.
    if (filePart.empty() && IsDirectory(dirPart))
      Burner.InsertDir(Burner.RootDir, dirPart, "*.*", 63, row.Recursive, keepPath, Options.ArchiveOnly);
    else
      Burner.InsertFile("\\", dirPart + filePart, keepPath);
  }
  // Runs after the last row, since a later row may still fill a folder.
  if (Options.DropEmptyDirs) Burner.RemoveEmptyDirs();
  return true;
}

}  // namespace vrlb
