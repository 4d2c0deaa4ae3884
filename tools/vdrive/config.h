// Parsed configuration of the emulated drive and its loader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vdrive/vdrive.h"

namespace vdrive {

// One fault line: "<kind> key=value ...". Keys every kind understands:
// op=XX (hex operation code, default any), count=N (how many times, default
// unlimited), after=N (let the first N matching commands pass).
struct Fault {
  std::string kind;
  int op = -1;
  int64_t count = -1;
  int64_t after = 0;
  std::map<std::string, std::string> args;
  std::string key;  // identity in the state file (generation + position)

  uint32_t Num(const std::string& name, uint32_t def, int base = 10) const;
  bool Matches(uint8_t opcode) const { return op < 0 || op == opcode; }
};

struct DriveSetup {
  DriveConfig cfg;
  std::vector<Fault> faults;
};

struct LoadedConfig {
  Config cfg;
  std::string path;
  std::string generation;
  std::vector<DriveSetup> drives;
  std::vector<uint8_t> adapterIds;  // sorted, unique
  uint8_t AdapterCount() const { return adapterIds.empty() ? 0 : uint8_t(adapterIds.back() + 1); }
  const DriveSetup* Find(uint8_t ha, uint8_t target, uint8_t lun) const;
  bool HasAdapter(uint8_t ha) const;
  const AdapterConfig* Adapter(uint8_t ha) const;
};

// Parse configuration text; unknown keys and malformed lines throw std::runtime_error.
LoadedConfig ParseConfig(const std::string& text, const std::string& path);
// The configuration named by VDRIVE_CONFIG, re-read when the file changes; an
// empty configuration (no adapters) when the variable or the file is missing.
std::shared_ptr<const LoadedConfig> CurrentConfig();
std::optional<Fault> ParseFault(const std::string& line);

}  // namespace vdrive
