// One fuzzing input is a disc of one session starting at sector 0: the bytes
// are its sectors. The session is verified against the checksums it recorded,
// imported into a compilation of its own and
// the first files are extracted, as a caller of the importer would; then the
// session's tree is read as listing and extraction read it (Rock Ridge names,
// modes, links and relocated folders) and extracted below a folder of its own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "image/compilation.h"
#include "image/disc_verify.h"
#include "image/extract_path.h"
#include "image/session_import.h"

namespace vrlb::fuzz {

// A disc of one session from sector 0, as the importer sees it: `read`
// delivers its sectors, `sectors` says how many it has.
inline TSessionSource OneSessionSource(std::function<bool(uint32_t, uint16_t, uint8_t*)> read,
                                       std::function<uint64_t()> sectors) {
  TSessionSource s;
  s.SessionsOnDisc = [] { return 1u; };
  s.SessionStart = [](uint8_t session, uint32_t& start) {
    start = 0;
    return session == 1;
  };
  s.Read = std::move(read);
  s.DiscSectors = std::move(sectors);
  return s;
}

// Extracts the first entries below Dir of a tree to the folder Root, as
// vrlb-cli extract does: folders made, files and links written, folders
// finished once their contents are in. Budget bounds the entries taken.
inline void ExtractTree(TSessionImport& import, const TDiscEntry& dir, const std::string& Root, const std::string& rel,
                        int& budget) {
  for (const TDiscEntry& e : dir.Entries) {
    if (budget-- <= 0) return;
    const std::string to = rel.empty() ? LocalNameOf(e.Name) : rel + "/" + LocalNameOf(e.Name);
    std::string why;
    if (e.IsDir) {
      if (!OpenFolderBeneath(Root, to, true, why)) continue;
      ExtractTree(import, e, Root, to, budget);
      import.FinishFolder(e, 0, Root, to, why);
    } else if (e.Size <= (uint64_t{1} << 20)) {
      import.ExtractEntry(e, 0, Root, to);
    }
  }
}

// Returns the number of files imported.
inline int ImportDiscBytes(const uint8_t* data, size_t size) {
  static TCompilationTables tables;
  TCompilation comp(nullptr, tables);
  comp.Initialize();
  const uint64_t sectors = (uint64_t{size} + 2047) / 2048;
  auto read = [&](uint32_t lba, uint16_t count, uint8_t* buf) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = (uint64_t{lba} + i) * 2048;
      if (at >= size) return false;
      const size_t n = std::min<size_t>(2048, size - at);
      std::memcpy(buf + size_t{i} * 2048, data + at, n);
      std::memset(buf + size_t{i} * 2048 + n, 0, 2048 - n);
    }
    return true;
  };
  TSessionImport import(comp, OneSessionSource(read, [sectors] { return sectors; }));
  import.ImportSession(-1, nullptr);
  // The checksums the session says it recorded (its tag, its array, the
  // entries against the tree), read back as verify reads them.
  TDiscVerifier(OneSessionSource(read, [sectors] { return sectors; })).Verify({1});
  char path[] = "/tmp/vrlb-fuzz-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  ::close(fd);
  int extracted = 0, files = 0;
  for (int32_t i = 0; i < tables.FileCounter; ++i) {
    const TFEntry* f = tables.Files[static_cast<size_t>(i)];
    if (f == nullptr || f->Dir != nullptr || !f->Imported) continue;
    ++files;
    if (extracted++ < 4) import.ExtractFile(f, path);
  }
  ::unlink(path);
  TDiscTree tree;
  char folder[] = "/tmp/vrlb-fuzz-tree-XXXXXX";
  if (import.ReadSession(-1, tree) && ::mkdtemp(folder) != nullptr) {
    int budget = 16;
    ExtractTree(import, tree.Root, folder, "", budget);
    // Folders extracted without write or search permission are opened up
    // before removal (links are removed, never followed).
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    std::filesystem::remove_all(folder, ec);
  }
  return files;
}

}  // namespace vrlb::fuzz
