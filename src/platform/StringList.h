// An ordered list of strings, the framework's TStringList in the small.
#pragma once

#include "vrlb_export.h"

#include <string>
#include <vector>

namespace vrlb {

// Indexes run from 0 to Count() - 1. Insert and Delete do not check theirs, so the caller must;
// Insert also accepts Count(), which appends. Changing the list can invalidate references and
// iterators obtained earlier.
class VRLB_EXPORT TStringList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  int Add(const std::string& s) {
    FItems.push_back(s);
    return Count() - 1;
  }
  void Insert(int index, const std::string& s) { FItems.insert(FItems.begin() + index, s); }
  void Delete(int index) { FItems.erase(FItems.begin() + index); }
  void Clear() { FItems.clear(); }
  // Compares exactly, letter case included, and returns the first of several equal strings.
  int IndexOf(const std::string& s) const {
    for (int i = 0; i < Count(); ++i)
      if (FItems[static_cast<size_t>(i)] == s) return i;
    return -1;
  }
  // A bad index throws std::out_of_range; a negative one becomes a huge size_t and is caught too.
  const std::string& operator[](int i) const { return FItems.at(static_cast<size_t>(i)); }
  std::string& operator[](int i) { return FItems.at(static_cast<size_t>(i)); }
  const std::string& Strings(int i) const { return (*this)[i]; }
  // All lines joined, each followed by "\n".
  std::string Text() const {
    std::string t;
    for (const auto& s : FItems) t += s + "\n";
    return t;
  }
  const std::vector<std::string>& Items() const { return FItems; }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<std::string> FItems;
};

}  // namespace vrlb
