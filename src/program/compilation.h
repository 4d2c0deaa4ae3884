// Building the burner's compilation from the program's rows of local paths:
// the "Save path" mode decides where each row lands, and every file and
// subdirectory is vetted before the component adds it.
#pragma once

#include <cstdint>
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
  bool Recursive = true;  // folders: include subfolders (the row's check box)
};

struct TCompilationOptions {
  TSavePath SavePath = TSavePath::Unchecked;
  bool ArchiveOnly = false;   // add only files that carry the archive attribute
  int8_t SessionNumber = 0;   // the disc's session the rows are added to: 0 none, -1 the last, n the n-th
  bool DropEmptyDirs = true;  // remove the folders left empty (the program's clean-up)
};

// Lines that the program writes to its own log (skipped files and folders).
using TLogLine = std::function<void(const std::string&)>;

// The vetting of one file the component is about to add: true when it is to
// be skipped (it cannot be opened for reading, or its long name is longer
// than 107 characters), with a log line for each reason. An empty FullPath
// (a file imported from an earlier session) is not opened. FileSize is the
// size the listing gave: a file with data is checked for read permission
// without being opened. ReadGranted: the listing saw read permission granted
// (TSearchRec::ReadGranted), and the file is not checked again.
bool SkipFile(const std::string& FullPath, const std::string& LongFileName, const TLogLine& Log, int64_t FileSize = 0,
              bool ReadGranted = false);
// The vetting of one subdirectory: true for the recycle bin ("RECYCLED" in
// any case) and for names of 64 characters or more, with their log lines.
bool SkipDir(const std::string& LongName, const TLogLine& Log);

// Installs the vetting handlers on the burner (OnAddFile, OnAddDir); they
// write their skip lines through Log. Accepted, when given, runs for every
// file that passed, before the component counts it.
void InstallVetting(TVRLBurner& Burner, const TLogLine& Log, const std::function<void()>& Accepted = {});

// Merges the chosen session of the disc in the burner's drive (when
// Options.SessionNumber is not 0) into the burner's (already cleared)
// compilation, then adds every row and removes empty directories when Options ask for it. Returns
// false, and adds no row, when there are no rows; an imported session stays.
bool BuildCompilation(TVRLBurner& Burner, const std::vector<TCompilationRow>& Rows, const TCompilationOptions& Options);

// The row a path dropped from the file manager gives: an existing folder ends
// in "/" and includes its subfolders; anything else stays as it came.
TCompilationRow RowForDroppedPath(const std::string& Path);
// The row a folder dragged from the folder tree gives: its path with one "/"
// at the end (the root stays "/"), subfolders included.
TCompilationRow RowForFolder(const std::string& Path);

bool IsDirectory(const std::string& Path);

}  // namespace vrlb
