/*
 * Builds the message texts of the project's exceptions, adding the system's reason only when an
 * error number is given.
 */
#include "platform/Error.h"

#include <cstring>

namespace vrlb {

static std::string describe(const std::string& file, const std::string& op, int err) {
  std::string s = "cannot " + op + " \"" + file + "\"";
  if (err != 0) s += ": " + std::string(std::strerror(err));
  return s;
}

// The base class is built first, so describe() reads both strings before they are moved into the
// members.
EFileError::EFileError(std::string file, std::string operation, int err)
    : EVrlbError(describe(file, operation, err)), file_(std::move(file)), op_(std::move(operation)), err_(err) {}

EAssertionFailed::EAssertionFailed(const std::string& unit, int line)
    : EVrlbError("Assertion failure (" + unit + ", line " + std::to_string(line) + ")") {}

}  // namespace vrlb
