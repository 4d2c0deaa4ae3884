#include "drive_option.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "transport/zrASPI.h"

namespace vrlb {
namespace {

constexpr const char* kVdrivePrefix = "vdrive:";

bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string OwnFolder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return Folder(std::string(buf, static_cast<size_t>(n)));
}

// The emulated drive's library: the one named in the environment, else the
// one beside this program, else the installed one, else the one of the build
// tree it came from.
std::string VdriveLibrary() {
  if (const char* env = std::getenv(kASPILibraryEnv); env != nullptr && *env != '\0') return env;
  const std::string own = OwnFolder();
  for (const std::string& candidate : {own + "/libvdrive.so", own + "/../lib/libvdrive.so"})
    if (IsFile(candidate)) return candidate;
#ifdef VRLB_VDRIVE_INSTALLED
  // Where the package puts it: a folder the loader does not search.
  if (IsFile(VRLB_VDRIVE_INSTALLED)) return VRLB_VDRIVE_INSTALLED;
#endif
#ifdef VRLB_VDRIVE_LIBRARY
  if (IsFile(VRLB_VDRIVE_LIBRARY)) return VRLB_VDRIVE_LIBRARY;
#endif
  return {};
}

// The configuration of the drive whose state lives in statePath: the file the
// state is named after (CONFIG.state belongs to CONFIG), else vdrive.conf in
// the same folder.
std::string VdriveConfig(const std::string& statePath) {
  const std::string suffix = ".state";
  if (statePath.size() > suffix.size() && statePath.compare(statePath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string config = statePath.substr(0, statePath.size() - suffix.size());
    if (IsFile(config)) return config;
  }
  std::string beside = Folder(statePath) + "/vdrive.conf";
  if (IsFile(beside)) return beside;
  return {};
}

}  // namespace

bool OpenDrive(TSCSIDevice& Device, const std::string& Spec, std::string& Error) {
  std::string spec = Spec;
  if (spec.rfind(kVdrivePrefix, 0) == 0) {
    const std::string state = spec.substr(std::string(kVdrivePrefix).size());
    const std::string config = VdriveConfig(state);
    if (config.empty()) {
      Error = "no emulated drive configuration for " + state + " (expected " + state.substr(0, state.rfind(".state")) +
              " or vdrive.conf beside it)";
      return false;
    }
    const std::string library = VdriveLibrary();
    if (library.empty()) {
      Error = "the emulated drive's library libvdrive.so was not found";
      return false;
    }
    ::setenv("VDRIVE_CONFIG", config.c_str(), 1);
    ::setenv(kASPILibraryEnv, library.c_str(), 1);
    spec.clear();
  }
  if (!Device.InitializeASPI(false) || Device.Devices().Count() == 0) {
    Error = "no CD or DVD drive found";
    return false;
  }
  if (spec.empty()) {
    Device.SelectDevice(Device.Devices()[0]);
    return true;
  }
  if (spec.size() == 1 || (spec.size() == 2 && spec[1] == ':')) {
    if (std::isalpha(static_cast<unsigned char>(spec[0])) && Device.SetDeviceByDriveLetter(static_cast<char>(std::toupper(static_cast<unsigned char>(spec[0]))))) return true;
    Error = "no drive with the letter " + spec.substr(0, 1);
    return false;
  }
  for (int i = 0; i < Device.Devices().Count(); ++i) {
    const std::string& id = Device.Devices()[i];
    // A full device ID string, or its address part ("1:0:0").
    if (id == spec || id.rfind(spec + ",", 0) == 0 || id.rfind(spec + " ", 0) == 0) {
      Device.SelectDevice(id);
      return true;
    }
  }
  Error = "no drive " + spec + " (vrlb-cli drives lists them)";
  return false;
}

}  // namespace vrlb
