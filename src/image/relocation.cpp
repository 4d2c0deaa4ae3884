// The relocation of folders deeper than the ISO 9660 tree may go: which
// folders move, their identifiers in the folder that keeps them and the
// ISO 9660 path-table order that follows.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "image/layout.h"
#include "platform/Error.h"
#include "platform/FileSearch.h"

namespace vrlb {

namespace {

constexpr const char* kMovedShortName = "RR_MOVED";
// The other name readers know the folder by (bsdtar refuses a relocated
// folder whose keeper has any third name).
constexpr const char* kHiddenMovedName = ".rr_moved";

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Whether an entry of the root has the name in either tree or for Rock
// Ridge, where a file is named without the dot its ISO 9660 name was given.
bool RootHas(const TDEntry& root, const std::string& name) {
  for (const TFEntry* e = root.Entries; e != nullptr; e = e->Next) {
    std::string_view plain = e->LongName;
    if (e->DotAdded && e->Dir == nullptr && plain.ends_with('.')) plain.remove_suffix(1);
    if (SameIgnoringCase(e->ShortName, name) || SameIgnoringCase(e->LongName, name) ||
        SameIgnoringCase(std::string(plain), name) || SameIgnoringCase(e->RockRidgeName, name))
      return true;
  }
  return false;
}

struct TMovedNames {
  std::string Short;      // in the ISO 9660 tree
  std::string RockRidge;  // empty: the short name in lower case
};

// Names of the root for the folder of moved ones: RR_MOVED unless a file of
// the root has it already (in either tree). Then the folder is .rr_moved for
// Rock Ridge, which readers also take for it, under the first free
// RR_MOVED_n; where that is taken too, rr_moved_n, which some readers refuse.
TMovedNames FreeRootNames(const TDEntry& root) {
  if (!RootHas(root, kMovedShortName)) return {kMovedShortName, ""};
  for (int n = 1;; ++n) {
    std::string name = kMovedShortName + ("_" + std::to_string(n));
    if (RootHas(root, name)) continue;
    return {name, RootHas(root, kHiddenMovedName) ? std::string() : std::string(kHiddenMovedName)};
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int32_t TIsoRelocation::NumberOf(const TDEntry& d) const {
  const auto it = Number.find(&d);
  return it != Number.end() ? it->second : 0;
}

std::string TIsoRelocation::PathTableIdentifier(const TDEntry& d) const {
  if (const auto it = MovedIndex.find(&d); it != MovedIndex.end()) return Moved[it->second].Identifier;
  return vrlb::PathTableIdentifier(d, TTree::Iso9660);
}

bool PlanRelocation(const TCompilationTables& Tables, TDateTime Date, TIsoRelocation& Out) {
  const int32_t count = Tables.DirCounter;
  if (count < 1) return false;
  TDEntry* root = Tables.PathTable[0];
  // The ISO 9660 depth of each folder, parents before children (the path
  // table lists them level by level); a folder that would lie deeper than
  // allowed moves into the root's folder of moved ones, at depth 3, and its
  // subfolders go on from there.
  std::unordered_map<const TDEntry*, int> depth;
  depth.reserve(static_cast<size_t>(count));
  depth[root] = 1;
  std::vector<TDEntry*> moved;
  for (int32_t i = 1; i < count; ++i) {
    TDEntry* d = Tables.PathTable[static_cast<size_t>(i)];
    const auto parent = depth.find(d->Parent);
    int here = (parent != depth.end() ? parent->second : 1) + 1;
    if (here > TIsoRelocation::kMaxDepth) {
      moved.push_back(d);
      here = 3;
    }
    depth[d] = here;
  }
  if (moved.empty()) return false;

  Out = TIsoRelocation();
  TDEntry& dir = Out.MovedDir;
  // A folder of the root named rr_moved (an earlier session of another
  // writer, or the user's) keeps the moved ones beside its own entries:
  // readers know the folder by that name, and two of it cannot be.
  Out.Keeper = &dir;
  for (const TFEntry* e = root->Entries; e != nullptr; e = e->Next)
    if (e->Dir != nullptr && SameIgnoringCase(e->ShortName, kMovedShortName)) Out.Keeper = e->Dir;
  TFEntry& entry = Out.MovedEntry;
  const TMovedNames names = FreeRootNames(*root);
  dir.ShortName = names.Short;
  dir.LongName = Lower(dir.ShortName);
  dir.Path = "\\" + dir.ShortName;
  dir.Level = 2;
  dir.Parent = root;
  entry.ShortName = dir.ShortName;
  entry.LongName = dir.LongName;
  entry.RockRidgeName = names.RockRidge;
  entry.Attr = faDirectory;
  entry.DateTime = Date;
  entry.Dir = &dir;

  // The entry of each moved folder in its parent's listing.
  std::unordered_map<const TDEntry*, const TFEntry*> entryOf;
  for (const TDEntry* d : moved)
    for (const TFEntry* e = d->Parent->Entries; e != nullptr; e = e->Next)
      if (e->Dir == d) entryOf[d] = e;
  // Identifiers unique in the folder of moved ones: folders of one name
  // from different places get a number of three digits, as other writers do.
  std::vector<std::pair<std::string, TDEntry*>> named;
  std::unordered_set<std::string> taken;
  if (!Out.OwnKeeper())
    for (const TFEntry* e = Out.Keeper->Entries; e != nullptr; e = e->Next) taken.insert(e->ShortName);
  for (TDEntry* d : moved) {
    std::string id = d->ShortName;
    for (int n = 0; taken.count(id) != 0; ++n) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%03d", n);
      id = d->ShortName.substr(0, 31 - std::strlen(digits)) + digits;
    }
    taken.insert(id);
    named.emplace_back(id, d);
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, d] : named) {
    Out.MovedIndex[d] = Out.Moved.size();
    Out.Moved.push_back({entryOf[d], id});
  }

  // The ISO 9660 path table: level by level from the root, each folder's
  // subfolders after those of the folders before it, by identifier.
  std::unordered_map<const TDEntry*, std::vector<TDEntry*>> children;
  for (int32_t i = 1; i < count; ++i) {
    TDEntry* d = Tables.PathTable[static_cast<size_t>(i)];
    children[Out.IsMoved(*d) ? Out.Keeper : d->Parent].push_back(d);
  }
  if (Out.OwnKeeper()) children[root].push_back(&dir);
  Out.PathTable.reserve(static_cast<size_t>(count) + 1);
  Out.PathTable.push_back(root);
  for (size_t i = 0; i < Out.PathTable.size(); ++i) {
    const auto it = children.find(Out.PathTable[i]);
    if (it == children.end()) continue;
    std::vector<std::pair<std::string, TDEntry*>> listed;
    for (TDEntry* d : it->second) listed.emplace_back(Out.PathTableIdentifier(*d), d);
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& item : listed) Out.PathTable.push_back(item.second);
  }
  for (size_t i = 0; i < Out.PathTable.size(); ++i) Out.Number[Out.PathTable[i]] = static_cast<int32_t>(i) + 1;

  // The extents, depth first over the ISO 9660 tree.
  Out.Extents.reserve(Out.PathTable.size());
  std::vector<TDEntry*> stack{root};
  while (!stack.empty()) {
    TDEntry* d = stack.back();
    stack.pop_back();
    Out.Extents.push_back(d);
    std::vector<TDEntry*> next;
    if (d == root) next.push_back(Out.Keeper);
    for (const TFEntry* e = d->Entries; e != nullptr; e = e->Next)
      if (e->Dir != nullptr && !Out.IsMoved(*e->Dir) && e->Dir != Out.Keeper) next.push_back(e->Dir);
    if (d == Out.Keeper)
      for (TDEntry* m : moved) next.push_back(m);
    stack.insert(stack.end(), next.rbegin(), next.rend());
  }
  if (Out.Extents.size() != Out.PathTable.size()) throw EAssertionFailed("relocation", __LINE__);
  return true;
}

}  // namespace vrlb
