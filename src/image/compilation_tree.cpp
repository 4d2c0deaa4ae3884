// The life of a compilation tree on its tables: attaching, emptying the tree,
// reserving records, and its diagnostic listing.
#include "image/compilation_tree.h"

#include <algorithm>

#include "catalogue/zrConst.h"
#include "platform/Unicode.h"

namespace vrlb {

TCompilationTree::TCompilationTree(TObject* EventSender, TCompilationTables& Tables)
    : FTables(Tables), FEventSender(EventSender) {
  FTables.Attached.push_back(this);
  Initialize();
}

TCompilationTree::~TCompilationTree() {
  std::erase(FTables.Attached, this);
  // The tables are shared: leaving empties the one tree. The trees that stay
  // keep a usable tree (the root alone) rather than a freed root.
  if (FTables.Attached.empty()) FTables.Reset(FTables.MaxFiles, FTables.MaxDirs);
  else FTables.Attached.front()->ClearAll(FTables.MaxFiles, FTables.MaxDirs);
  RootDir = nullptr;
}

void TCompilationTree::Log(const std::string& Text, uint8_t Level) const {
  if (FLog) FLog->LogLine(Text, Level);
}

bool TCompilationTree::Initialize() { return ClearAll(kDefaultMaxFiles, kDefaultMaxDirs); }

bool TCompilationTree::ClearAll(int32_t AMaxFiles, int32_t AMaxDirs) {
  ReadTimeZone();
  FTables.Reset(AMaxFiles, AMaxDirs);
  FDataSize = 0;
  ZeroSector.fill(0);
  TDEntry* root = nullptr;
  New_D(root);
  if (root != nullptr) {
    root->Entries = nullptr;
    root->Path = "\\";
    root->ShortName = "CD_ROOT";
    root->LongName = "CD Root Directory";
    root->Level = 1;
    root->Parent = root;
  }
  // One tree per set of tables: every tree on them sees the same root.
  for (TCompilationTree* t : FTables.Attached) t->RootDir = root;
  RootDir = root;
  return true;
}

void TCompilationTree::New_D(TDEntry*& Dir) {
  if (FTables.DirCounter < FTables.MaxDirs) {
    Dir = new TDEntry();
    const auto slot = static_cast<size_t>(FTables.DirCounter);
    FTables.Dirs[slot] = FTables.PathTable[slot] = FTables.PathTableJ[slot] = Dir;
    ++FTables.DirCounter;
    return;
  }
  Log(Format(LoadResString(ERR_MAXDIRS), {std::to_string(FTables.MaxDirs)}), 3);
  Dir = nullptr;
}

void TCompilationTree::New_F(TFEntry*& F) {
  if (FTables.FileCounter < FTables.MaxFiles) {
    F = new TFEntry();
    FTables.Files[static_cast<size_t>(FTables.FileCounter)] = F;
    ++FTables.FileCounter;
    return;
  }
  Log(Format(LoadResString(ERR_MAXFILES), {std::to_string(FTables.MaxFiles)}), 3);
  F = nullptr;
}

int32_t TCompilationTree::GetDirsCount() const { return FTables.DirCounter - 1; }

int32_t TCompilationTree::GetFilesCount() const { return FTables.FileCounter; }

void TCompilationTree::ReleaseLookups() {
  for (int32_t i = 0; i < FTables.DirCounter; ++i) FTables.Dirs[static_cast<size_t>(i)]->Lookup.Index.reset();
}

namespace {

// The first 40 characters of a name, padded with blanks.
std::string Column40(const std::string& name) {
  constexpr size_t kWidth = 40;
  const size_t len = Utf8Length(name);
  return len >= kWidth ? Utf8Left(name, kWidth) : name + std::string(kWidth - len, ' ');
}

}  // namespace

void TCompilationTree::Print_D1() {
  for (int32_t i = 0; i < FTables.DirCounter; ++i) {
    const TDEntry* d = FTables.Dirs[i];
    Log("(" + IntToDec(i + 1, 2, " ") + ") " + d->Path, 1);
    Log(std::string(102, '-'), 1);
    if (d->Entries) Print_Files(d->Entries);
  }
  Log(" ", 1);
}

void TCompilationTree::Print_Files(TFEntry* List) {
  int k = 1;
  for (const TFEntry* e = List; e; e = e->Next, ++k) {
    const std::string head = IntToDec(k, 3, " ") + " " + Column40(e->LongName);
    if (e->Attr == faDirectory) Log(head + "  <<dir>> ", 1);
    else Log(head + " " + IntToDec(e->Size, 8, " ") + "   " + e->SourcePath, 1);
  }
  Log(" ", 1);
}

}  // namespace vrlb
