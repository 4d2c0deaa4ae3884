/*
 * Checks a finished write by reading the disc through the burner's drive and comparing it with
 * local files, or with the checksums a session recorded. For a session the order matters: NewFiles
 * lists path and source of each added file from the planned tree before the write, and
 * VerifySession later replaces that tree with the one imported from the disc. Both walk the tree
 * with FilesBelow, whose upper-cased paths are the keys that join the two lists. File and image
 * checks share one sector-by-sector comparison, whose negative results tell equality and drive
 * failure apart from a byte offset.
 */
#include "program/verify.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "image/session_import.h"
#include "program/compilation.h"
#include "writer/zrCDBC.h"
#include "writer/zrCDReader.h"

namespace vrlb {

namespace {

// Sectors per READ (10) of the read-back; every drive takes 31.
constexpr uint16_t kVerifyChunk = 31;

// A name without the dot a name without one gets for its ISO 9660 identifier.
std::string NameOf(const TFEntry& F) {
  std::string name = F.LongName;
  if (F.DotAdded && !name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Paths are compared without case, as the disc's names are looked up.
std::string KeyOf(std::string Path) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
  // above 127 would be as plain char.
  std::transform(Path.begin(), Path.end(), Path.begin(), [](unsigned char c) { return std::toupper(c); });
  return Path;
}

// The entry pointer is borrowed from the burner's tree, so a map of these is of use only while
// that tree stands.
struct TDiscFile {
  std::string path;  // as the user sees it on the disc
  const TFEntry* entry = nullptr;
};

// Every file below Dir by the key of its path.
void FilesBelow(TDEntry* Dir, const std::string& Path, std::map<std::string, TDiscFile>& Out, int Depth = 0) {
  if (Dir == nullptr || Depth > kMaxImportDepth) return;
  for (const TFEntry* e = Dir->Entries; e; e = e->Next) {
    const std::string path = Path + "/" + NameOf(*e);
    // emplace keeps the first entry when two paths differ only in case: "/a/B.txt" and "/A/b.txt"
    // share the key "/A/B.TXT".
    if (e->Dir) FilesBelow(e->Dir, path, Out, Depth + 1);
    else Out.emplace(KeyOf(path), TDiscFile{path, e});
  }
}

// Compares Size bytes from the absolute sector Lba with the stream In; the
// first differing byte's offset, -1 when equal, -2 when the drive fails.
int64_t CompareWithDisc(TVRLBurner& Burner, uint32_t Lba, int64_t Size, std::istream& In) {
  std::vector<uint8_t> disc(size_t{kVerifyChunk} * 2048);
  std::vector<char> local(disc.size());
  for (int64_t done = 0; done < Size;) {
    const int64_t left = Size - done;
    // Rounds up to whole sectors: 5000 bytes left need 3 sectors, but only 5000 of the 6144 bytes
    // read are compared, so the padding is ignored. Only the last chunk can be partial, which
    // keeps done a multiple of 2048 for the address below.
    const auto blocks = static_cast<uint16_t>(std::min<int64_t>(kVerifyChunk, (left + 2047) / 2048));
    if (!Burner.Read10(Lba + static_cast<uint32_t>(done / 2048), blocks, disc.data(), blocks * 2048u)) return -2;
    const auto bytes = static_cast<size_t>(std::min<int64_t>(left, int64_t{blocks} * 2048));
    In.read(local.data(), static_cast<std::streamsize>(bytes));
    // A source that ends early counts as differing where it ends: 4500 bytes against 5000 on the
    // disc give 4500.
    if (static_cast<size_t>(In.gcount()) != bytes) return done + In.gcount();
    if (std::memcmp(disc.data(), local.data(), bytes) != 0) {
      // The search needs no bound, since memcmp has just found a difference within these bytes.
      size_t i = 0;
      while (disc[i] == static_cast<uint8_t>(local[i])) ++i;
      return done + static_cast<int64_t>(i);
    }
    done += static_cast<int64_t>(bytes);
  }
  return -1;
}

}  // namespace

std::string TVerifyResult::Summary() const {
  if (!Failure.empty()) return Failure;
  if (Problems.empty()) return {};
  return std::to_string(Problems.size()) + " of " + std::to_string(Checked) + " files differ";
}

// Copies the strings out of the tree, so the result stays usable after VerifySession clears the
// compilation.
TVerifyFiles NewFiles(TVRLBurner& Burner) {
  std::map<std::string, TDiscFile> all;
  FilesBelow(Burner.RootDir, "", all);
  TVerifyFiles out;
  for (const auto& [key, f] : all)
    // A link recorded as one holds no data to compare.
    if (!f.entry->Imported && !f.entry->SourcePath.empty() && f.entry->LinkTarget.empty())
      out[key] = {f.path, f.entry->SourcePath};
  return out;
}

TVerifyResult VerifySession(TVRLBurner& Burner, const TVerifyFiles& Wanted) {
  TVerifyResult r;
  r.Checked = Wanted.size();
  Burner.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  if (!Burner.ImportSession(-1, nullptr)) {
    r.Failure = "the new session cannot be read back from the disc";
    return r;
  }
  std::map<std::string, TDiscFile> onDisc;
  FilesBelow(Burner.RootDir, "", onDisc);
  for (const auto& [key, file] : Wanted) {
    const auto it = onDisc.find(key);
    std::string problem;
    if (it == onDisc.end()) {
      problem = "not on the disc";
    } else {
      std::ifstream in(file.Source, std::ios::binary);
      const TFEntry& f = *it->second.entry;
      // -3 is added here for a source that does not open. After an equal comparison, the peek
      // below catches a source with bytes beyond the disc file's size, even when that size is 0.
      const int64_t at = in ? CompareWithDisc(Burner, static_cast<uint32_t>(f.Address), f.Size, in) : -3;
      if (at == -2) problem = "the drive cannot read it: " + Burner.LastError();
      else if (at == -3) problem = "its source cannot be read";
      else if (at >= 0) problem = "differs from its source at byte " + std::to_string(at);
      else if (in.peek() != std::char_traits<char>::eof()) problem = "the source is longer than the file on the disc";
    }
    // One bad file does not end the loop; the remaining files are still compared.
    if (!problem.empty()) r.Problems.push_back({file.Name, problem});
  }
  return r;
}

TVerifyResult VerifyImage(TVRLBurner& Burner, const std::string& Image, int64_t Size) {
  TVerifyResult r;
  r.Checked = static_cast<size_t>(Size);
  std::ifstream in(Image, std::ios::binary);
  if (!in) {
    r.Failure = "cannot read " + Image;
    return r;
  }
  const int64_t at = CompareWithDisc(Burner, 0, Size, in);
  if (at == -2) r.Failure = "the drive cannot read the image back: " + Burner.LastError();
  else if (at >= 0)
    r.Failure =
        Image + ": sector " + std::to_string(at / 2048) + " differs from the file (byte " + std::to_string(at) + ")";
  return r;
}

TVerifyReport VerifyRecorded(TVRLBurner& Burner, const std::vector<uint32_t>& Sessions,
                             const std::function<void(uint64_t, uint64_t)>& Progress) {
  TDiscVerifier verifier(DriveSessionSource(Burner));
  // Set before Verify, which does the work within the call.
  verifier.OnProgress = Progress;
  return verifier.Verify(Sessions);
}

std::vector<std::string> ReportLines(const TVerifyReport& Report) {
  std::vector<std::string> lines;
  for (const TSessionVerify& s : Report.Sessions) {
    lines.push_back("SESSION " + std::to_string(s.Session) + ": " + std::to_string(s.Files) +
                    (s.Recorded ? " FILES AGAINST RECORDED CHECKSUMS" : " FILES STRUCTURALLY (NO RECORDED CHECKSUMS)"));
    for (const TVerifyFinding& f : s.Findings) lines.push_back("  " + f.Text);
  }
  lines.push_back(Report.Summary());
  return lines;
}

}  // namespace vrlb
