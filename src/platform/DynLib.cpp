#include "platform/DynLib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace vrlb {

namespace {
std::mutex g_errMutex;
std::string g_lastError;
void remember(const char* e) {
  std::lock_guard<std::mutex> lk(g_errMutex);
  g_lastError = e ? e : "";
}
}  // namespace

HMODULE LoadLibrary(const std::string& file) {
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) remember(::dlerror());
  return h;
}

void* GetProcAddress(HMODULE lib, const char* name) {
  if (!lib) return nullptr;
  ::dlerror();
  return ::dlsym(lib, name);
}

bool FreeLibrary(HMODULE lib) { return lib && ::dlclose(lib) == 0; }

std::string LastLoadError() {
  std::lock_guard<std::mutex> lk(g_errMutex);
  return g_lastError;
}

std::string ProgramDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

}  // namespace vrlb
