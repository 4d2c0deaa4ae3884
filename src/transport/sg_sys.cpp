#include "transport/sg_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace vrlb {

namespace {

class TKernelSgSystem final : public TSgSystem {
 public:
  int Open(const std::string& path, int flags) override {
    int fd;
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
  }

  // Never retried on EINTR: Linux releases the descriptor even then.
  int Close(int fd) override { return ::close(fd); }

  int Ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    do rc = ::ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
  }

  std::vector<std::string> ListDir(const std::string& path) override {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  bool ReadLink(const std::string& path, std::string& target) override {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    target.assign(buf, static_cast<size_t>(n));
    return true;
  }
};

// Plain pointer: no destructor runs at exit, so the layer's own unit end can
// still reach the kernel whatever the order of static destruction.
TSgSystem* g_current = nullptr;

}  // namespace

TSgSystem& RealSgSystem() {
  static TKernelSgSystem* kernel = new TKernelSgSystem;
  return *kernel;
}

TSgSystem& SgSystem() { return g_current ? *g_current : RealSgSystem(); }

TSgSystem* SetSgSystem(TSgSystem* sys) {
  TSgSystem* prev = &SgSystem();
  g_current = sys;
  return prev;
}

}  // namespace vrlb
