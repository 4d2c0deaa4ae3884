// The subcommands that read drives and discs: drives, info, ls and extract.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace vrlb {

struct TReadCommands;

// Registers the subcommands on app; the returned object holds their options.
std::shared_ptr<TReadCommands> AddReadCommands(CLI::App& app);
// Runs the read subcommand that was parsed: true with its exit code in code,
// false when none of them was given.
bool RunReadCommands(const TReadCommands& o, int& code);

}  // namespace vrlb
