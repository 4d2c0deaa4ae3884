// TCompilation: everything the next image holds and how it is laid out, with
// no drive involved. It is the owner of the three parts that each stand on
// their own: the tree and its editing (TCompilationTree), the plan of its
// image (TImagePlan) and the writers of that plan (TImageWriter, image_file.h).
// It adds what joins them: a disc plan, whose start and imported session a
// disc planner gives before the plan is built, and the disc that imported
// files are read from when the image goes to a file.
//
// The burner component owns one compilation on the process tables and
// forwards its published names to it; image code that needs no drive works on
// a compilation directly, or on the parts alone.
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/compilation_tree.h"
#include "image/image_plan.h"
#include "image/zrISOLib.h"
#include "platform/Component.h"
#include "platform/Streams.h"

namespace vrlb {

class TCompilation;

// The disc steps of a disc plan: whoever addresses the drive asks it for the
// disc type and the new session's start (StartAddress) and merges an earlier
// session, before the addresses are given out. Throws to refuse the plan.
class VRLB_EXPORT TDiscPlanner {
 public:
  virtual void DiscSteps(TCompilation& Plan, TDEntry* ImportInto) = 0;

 protected:
  ~TDiscPlanner() = default;
};

// The tree and its plan as one object: the names of both are its own.
class VRLB_EXPORT TCompilation : public TCompilationTree, public TImagePlan {
 public:
  // EventSender is the sender of OnAddFile, OnAddDir and OnFileTestFailed.
  // Attaching empties the tables (Initialize). The tables must outlive the
  // compilation.
  explicit TCompilation(TObject* EventSender = nullptr, TCompilationTables& Tables = ProcessTables());

  // Null (the default) refuses disc plans.
  void SetDiscPlanner(TDiscPlanner* Planner) { FDiscPlanner = Planner; }
  // The disc that imported files are read from when an image file is
  // written (an image holds their data; a new session on the disc points at
  // it). Empty (the default): an image with imported files is refused.
  void SetDiscReader(TDiscSectorReader Reader) { FDiscReader = std::move(Reader); }
  const TDiscSectorReader& DiscReader() const { return FDiscReader; }

  // The tree's listing order and the plan's descriptors follow it together.
  bool JolietFileSystem() const { return TImagePlan::JolietFileSystem(); }
  void SetJolietFileSystem(bool v) {
    TCompilationTree::SetJolietFileSystem(v);
    TImagePlan::SetJolietFileSystem(v);
  }

  // Rock Ridge in the plan; the tree keeps long names whole for it.
  bool RockRidge() const { return TImagePlan::RockRidge(); }
  void SetRockRidge(bool v) {
    TCompilationTree::SetKeepLongNames(v);
    TImagePlan::SetRockRidge(v);
  }

  // A disc plan's input: the session merged before the plan is built.
  int16_t SessionToImport = 0;  // low byte as signed: 0 none, -1 the last, n the n-th

  // Empties the tree, and the plan with it (its file area names the tree's entries).
  bool ClearAll(int32_t AMaxFiles, int32_t AMaxDirs) override;

  // Plans the image (TImagePlan::Build). ForImage false plans a disc: the
  // disc planner's steps come first (without one the plan is refused), and
  // imported files keep their sectors of the earlier session. ForImage true
  // starts at sector 0 and gives imported files sectors of the file area like
  // local files. Failures throw.
  bool Prepare(bool ForImage, TDEntry* ImportInto);
  bool PrepareISO();  // Prepare(true, nullptr)

  // ---- image file (TImageWriter, with the disc reader) ----
  int32_t SaveToISOFile(const std::string& FileName);
  // The list returned is always empty (a changed source throws).
  std::vector<std::string> WriteFiles(TStream& Image);
  void WriteFiles_r(TFEntry* Entry, TStream& Image, std::vector<std::string>& Changed);

 private:
  TDiscPlanner* FDiscPlanner = nullptr;
  TDiscSectorReader FDiscReader;
};

}  // namespace vrlb
