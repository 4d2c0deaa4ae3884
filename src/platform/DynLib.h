// Loading shared libraries at run time.
#pragma once

#include <string>

namespace vrlb {

using HMODULE = void*;

// dlopen of an exact path (contains '/') or of a bare name through the loader's
// search path. nullptr on failure; LastLoadError() tells why.
HMODULE LoadLibrary(const std::string& file);
void* GetProcAddress(HMODULE lib, const char* name);
bool FreeLibrary(HMODULE lib);
std::string LastLoadError();

// The directory that holds the running program (from /proc/self/exe), with a
// trailing '/'; empty when it cannot be read.
std::string ProgramDirectory();

}  // namespace vrlb
