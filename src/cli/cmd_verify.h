// The subcommands that prove a disc without its sources: verify (against the
// checksums its sessions recorded, or structurally) and check-media (every
// sector of the written area, the read speed along the disc).
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace vrlb {

struct TVerifyCommands;

std::shared_ptr<TVerifyCommands> AddVerifyCommands(CLI::App& app);
// Runs the subcommand that was parsed: true with its exit code in code.
bool RunVerifyCommands(const TVerifyCommands& o, int& code);

}  // namespace vrlb
