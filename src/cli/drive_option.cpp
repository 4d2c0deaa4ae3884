#include "drive_option.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <vector>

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
  if (statePath.size() > suffix.size() &&
      statePath.compare(statePath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string config = statePath.substr(0, statePath.size() - suffix.size());
    if (IsFile(config)) return config;
  }
  std::string beside = Folder(statePath) + "/vdrive.conf";
  if (IsFile(beside)) return beside;
  return {};
}

// The name of group Gid from /etc/group (the name service's lookup would
// tie a statically linked build to the C library's shared modules), else
// the number.
std::string GroupName(unsigned Gid) {
  std::ifstream in("/etc/group");
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(':', b + 1);
    if (c != std::string::npos && line.compare(b + 1, c - b - 1, std::to_string(Gid)) == 0) return line.substr(0, a);
  }
  return std::to_string(Gid);
}

// "/dev/sr0 (brw-rw---- group cdrom, usable)" for
// every /dev/sr* there is: what the system's pass-through would have opened.
std::string SystemDrivesSeen() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/dev")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 2 && n.compare(0, 2, "sr") == 0 && std::isdigit(static_cast<unsigned char>(n[2])))
        names.push_back("/dev/" + n);
    }
    ::closedir(d);
  }
  if (names.empty()) return "/dev/sr* (there is none: the kernel shows no CD or DVD drive)";
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& path : names) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::string mode = S_ISBLK(st.st_mode) ? "b" : S_ISCHR(st.st_mode) ? "c" : "-";
    const char* const rwx = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) mode += (st.st_mode & (0400u >> bit)) != 0 ? rwx[bit] : '-';
    const bool usable = ::access(path.c_str(), R_OK | W_OK) == 0;
    if (!out.empty()) out += ", ";
    out += path;
    out += " (" + mode + " group " + GroupName(st.st_gid);
    out += usable ? ", usable)" : ", not readable and writable by you: found but not opened)";
  }
  return out;
}

// The loader's reason without the file name it starts with.
std::string LoaderReason(const std::string& File) {
  std::string why = LastLoadError();
  if (why.rfind(File + ": ", 0) == 0) why.erase(0, File.size() + 2);
  return why;
}

// Why no drive was found: where the drives were looked for, and the way to
// the emulated drive that works on any machine.
std::string NoDriveFound(const std::string& LibraryTried) {
  std::string where = LibraryTried.empty()
                          ? std::string("the driver library ") + kASPILibraryName +
                                " (beside the program and on the loader's path; " +
                                (LastLoadError().empty() ? "not found" : LoaderReason(kASPILibraryName)) + ")"
                          : "the driver library " + LibraryTried;
  return "no CD or DVD drive found; looked at " + where + " and at " + SystemDrivesSeen() +
         ". The emulated drive needs no hardware: --drive vdrive:STATEFILE (see tools/vdrive/README.md)";
}

// "the drives are: 1:0:0,E: ...; 1:1:0,F: ..." for a --drive that named none.
std::string DrivesThereAre(const TSCSIDevice& Device) {
  std::string out = "the drives are: ";
  for (int i = 0; i < Device.Devices().Count(); ++i) out += (i ? "; " : "") + Device.Devices()[i];
  return out;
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
  // A driver library named (by the environment or as the emulated drive)
  // that cannot be loaded is the answer, not the system's drives instead.
  const char* named = std::getenv(kASPILibraryEnv);
  const std::string library = named != nullptr ? named : "";
  const bool bound = Device.InitializeASPI(false);
  if (!library.empty() && ASPILayerName != kASPILibraryName) {
    const std::string why = LoaderReason(library);
    Error = "cannot load the driver library " + library + ": " +
            (why.empty() ? std::string("it does not export GetASPI32SupportInfo and SendASPI32Command") : why);
    return false;
  }
  if (!bound || Device.Devices().Count() == 0) {
    Error = NoDriveFound(library);
    return false;
  }
  if (spec.empty()) {
    Device.SelectDevice(Device.Devices()[0]);
    return true;
  }
  if (spec.size() == 1 || (spec.size() == 2 && spec[1] == ':')) {
    if (std::isalpha(static_cast<unsigned char>(spec[0])) &&
        Device.SetDeviceByDriveLetter(static_cast<char>(std::toupper(static_cast<unsigned char>(spec[0])))))
      return true;
    Error = "no drive with the letter " + spec.substr(0, 1) + "; " + DrivesThereAre(Device);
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
  Error = "no drive " + spec + "; " + DrivesThereAre(Device);
  return false;
}

}  // namespace vrlb
