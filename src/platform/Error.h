// The project's exception types. Stream and file errors throw, as the
// component framework's did; drive errors never throw (they set LastError).
#pragma once

#include "vrlb_export.h"

#include <stdexcept>
#include <string>

namespace vrlb {

class VRLB_EXPORT EVrlbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An I/O failure of our own file handling: names the file and the operation.
class VRLB_EXPORT EFileError : public EVrlbError {
 public:
  EFileError(std::string file, std::string operation, int err);
  const std::string& FileName() const { return file_; }
  const std::string& Operation() const { return op_; }
  int ErrorCode() const { return err_; }

 private:
  std::string file_, op_;
  int err_;
};

// An internal assertion that failed (for example a library lacking an entry point).
class VRLB_EXPORT EAssertionFailed : public EVrlbError {
 public:
  EAssertionFailed(const std::string& unit, int line);
};

}  // namespace vrlb
