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

#ifndef VRLB_NO_DYNAMIC_LOADING
// The loader keeps a failed call's message in a per-thread record until the
// next dlerror() after it has been read. Worker threads (erase, writing) bind
// the transport again and may fail a lookup just before they end, so read the
// message and then release the record at once.
std::string takeError() {
  const char* e = ::dlerror();
  std::string msg = e ? e : "";
  ::dlerror();
  return msg;
}
#endif
}  // namespace

#ifdef VRLB_NO_DYNAMIC_LOADING
// A statically linked program (the virtual-machine probe) cannot load shared
// driver libraries reliably: it has none, and reaches drives through the
// internal layer only.
HMODULE LoadLibrary(const std::string&) {
  remember("dynamic loading is not available in a statically linked program");
  return nullptr;
}

void* GetProcAddress(HMODULE, const char*) { return nullptr; }

bool FreeLibrary(HMODULE) { return false; }
#else
HMODULE LoadLibrary(const std::string& file) {
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) remember(takeError().c_str());
  return h;
}

void* GetProcAddress(HMODULE lib, const char* name) {
  if (!lib) return nullptr;
  takeError();
  void* sym = ::dlsym(lib, name);
  if (!sym) takeError();
  return sym;
}

bool FreeLibrary(HMODULE lib) { return lib && ::dlclose(lib) == 0; }
#endif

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
