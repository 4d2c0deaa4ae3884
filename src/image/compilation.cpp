// The life of a compilation on its tables: attaching, emptying the tree,
// reserving records.
#include "image/compilation.h"

#include <algorithm>

#include "catalogue/zrConst.h"

namespace vrlb {

TCompilation::TCompilation(TObject* EventSender, TCompilationTables& Tables)
    : FTables(Tables), FEventSender(EventSender) {
  MetaStream = std::make_unique<TMemoryStream>();
  FTables.Attached.push_back(this);
  Initialize();
}

TCompilation::~TCompilation() {
  MetaStream->Clear();
  std::erase(FTables.Attached, this);
  // The tables are shared: leaving empties the one tree. The compilations
  // that stay keep a usable tree (the root alone) rather than a freed root.
  if (FTables.Attached.empty())
    FTables.Reset(FTables.MaxFiles, FTables.MaxDirs);
  else
    FTables.Attached.front()->ClearAll(FTables.MaxFiles, FTables.MaxDirs);
  RootDir = nullptr;
}

void TCompilation::Log(const std::string& Text, uint8_t Level) const {
  if (FLog) FLog->LogLine(Text, Level);
}

bool TCompilation::Initialize() { return ClearAll(kDefaultMaxFiles, kDefaultMaxDirs); }

bool TCompilation::ClearAll(int32_t AMaxFiles, int32_t AMaxDirs) {
  ReadTimeZone();
  MetaStream->Clear();
  FileArea.clear();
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
  // One tree per set of tables: every compilation on them sees the same root.
  for (TCompilation* c : FTables.Attached) c->RootDir = root;
  RootDir = root;
  return true;
}

void TCompilation::New_D(TDEntry*& Dir) {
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

void TCompilation::New_F(TFEntry*& F) {
  if (FTables.FileCounter < FTables.MaxFiles) {
    F = new TFEntry();
    FTables.Files[static_cast<size_t>(FTables.FileCounter)] = F;
    ++FTables.FileCounter;
    return;
  }
  Log(Format(LoadResString(ERR_MAXFILES), {std::to_string(FTables.MaxFiles)}), 3);
  F = nullptr;
}

int32_t TCompilation::GetDirsCount() const { return FTables.DirCounter - 1; }

int32_t TCompilation::GetFilesCount() const { return FTables.FileCounter; }

}  // namespace vrlb
