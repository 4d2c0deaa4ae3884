// Building the burner's compilation from rows of local paths, the way the
// desktop program does it: the "Save path" mode decides where each row lands,
// and every file and subdirectory is vetted before the component adds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vrlb {

class TVRLBurner;

// The three states of the program's "Save path" switch.
enum class TSavePath {
  Unchecked,  // a folder's contents land in the image root
  Grayed,     // a folder lands in the root under its own (last) name
  Checked,    // the whole source path is recreated below the root
};

struct TCompilationRow {
  std::string Path;       // a local file, or a folder (a trailing "/" is optional)
  bool Recursive = true;  // folders: include subfolders
};

struct TCompilationOptions {
  TSavePath SavePath = TSavePath::Unchecked;
  bool ArchiveOnly = false;  // add only files that carry the archive attribute
  bool DropEmptyDirs = true; // remove the folders left empty (the program's clean-up)
};

// Lines that the program writes to its own log (skipped files and folders).
using TLogLine = std::function<void(const std::string&)>;

// Installs the vetting handlers on the burner (OnAddFile, OnAddDir); they
// write their skip lines through Log.
void InstallVetting(TVRLBurner& Burner, TLogLine Log);

// Adds every row to the burner's (already cleared) compilation, then removes
// empty directories when Options ask for it. Returns false when there are no rows.
bool BuildCompilation(TVRLBurner& Burner, const std::vector<TCompilationRow>& Rows, const TCompilationOptions& Options);

}  // namespace vrlb
