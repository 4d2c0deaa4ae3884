// The program's settings file, read the way Windows profile files are read:
// section and key names match regardless of case.
#pragma once

#include <optional>
#include <string>

namespace vrlb {

// $XDG_CONFIG_HOME/vrlb/VRLB.ini, or ~/.config/vrlb/VRLB.ini.
std::string SettingsFilePath();

// The value of Key in Section, or nothing when the file, section or key is missing.
std::optional<std::string> ReadSetting(const std::string& File, const std::string& Section, const std::string& Key);

}  // namespace vrlb
