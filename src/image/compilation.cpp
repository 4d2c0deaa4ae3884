// The compilation: a tree, its plan, and the disc steps and disc reader that
// join them to a drive.
#include "image/compilation.h"

#include "image/image_file.h"
#include "platform/Error.h"

namespace vrlb {

TCompilation::TCompilation(TObject* EventSender, TCompilationTables& Tables)
    : TCompilationTree(EventSender, Tables), TImagePlan(static_cast<TCompilationTree&>(*this)) {}

bool TCompilation::ClearAll(int32_t AMaxFiles, int32_t AMaxDirs) {
  Clear();
  return TCompilationTree::ClearAll(AMaxFiles, AMaxDirs);
}

bool TCompilation::PrepareISO() { return Prepare(true, nullptr); }

bool TCompilation::Prepare(bool ForImage, TDEntry* ImportInto) {
  CheckBootImage();
  StartAddress = 0;
  if (!ForImage) {
    // Without a drive a disc plan is refused rather than planned as if the
    // disc were blank.
    if (FDiscPlanner == nullptr) throw EVrlbError("DISC PLANS ARE NOT AVAILABLE WITHOUT A DRIVE");
    FDiscPlanner->DiscSteps(*this, ImportInto);
  }
  return Build(StartAddress, ForImage);
}

int32_t TCompilation::SaveToISOFile(const std::string& FileName) {
  return TImageWriter(*this, FDiscReader).SaveToFile(FileName);
}

std::vector<std::string> TCompilation::WriteFiles(TStream& Image) {
  TImageWriter(*this, FDiscReader).WriteFileArea(Image);
  return {};
}

void TCompilation::WriteFiles_r(TFEntry* Entry, TStream& Image, std::vector<std::string>&) {
  TImageWriter(*this, FDiscReader).WriteListing(Entry, Image);
}

TImageStream PlannedImageStream(TCompilation& C, bool TakeMetadata, int64_t PadTo) {
  return TImageWriter(C, C.DiscReader()).Stream(TakeMetadata, PadTo);
}

}  // namespace vrlb
