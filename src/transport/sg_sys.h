// The system calls of the SG_IO pass-through layer, behind one seam.
//
// Every open, close, ioctl and sysfs read of zrSPTI goes through the object
// installed here, so tests can stand in for the kernel: refuse an open, fail
// an ioctl, answer a command with CHECK CONDITION and sense, or hide a
// drive's SCSI address.
#pragma once

#include <string>
#include <vector>

namespace vrlb {

class TSgSystem {
 public:
  virtual ~TSgSystem() = default;
  // open(2); a descriptor or -1.
  virtual int Open(const std::string& path, int flags) = 0;
  // close(2); 0 or -1.
  virtual int Close(int fd) = 0;
  // ioctl(2) with a pointer argument; 0 (or a positive value) or -1.
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  // Entry names of a directory, "." and ".." left out; empty when unreadable.
  virtual std::vector<std::string> ListDir(const std::string& path) = 0;
  // readlink(2) into `target`; false when the path is no readable link.
  virtual bool ReadLink(const std::string& path, std::string& target) = 0;
};

// The kernel itself.
TSgSystem& RealSgSystem();
// The seam in use (the kernel unless a test installed another).
TSgSystem& SgSystem();
// Install `sys` (nullptr restores the kernel); returns the previous one.
TSgSystem* SetSgSystem(TSgSystem* sys);

}  // namespace vrlb
