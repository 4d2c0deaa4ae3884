// The program's settings file "VRLB.ini" (one section, "Options"): where it
// lives, what the start-up load reads into the burner and the program, and
// what the settings dialog's OK writes.
#pragma once

#include <cstdint>
#include <string>

#include "program/compilation.h"
#include "program/ini_file.h"

namespace vrlb {

class TVRLBurner;

inline constexpr const char* kSettingsSection = "Options";

// $XDG_CONFIG_HOME/vrlb/VRLB.ini, or ~/.config/vrlb/VRLB.ini; empty when
// neither variable is set.
std::string SettingsFilePath();

// "Checked", "Grayed" or "Unchecked", the form the file holds.
std::string SavePathText(TSavePath State);
// Upper-cased "GRAYED" or "CHECKED"; anything else is unchecked.
TSavePath SavePathFromText(const std::string& Text);

// The program's own settings and the check boxes that are settings in their
// own right ("Save path", "Eject after Write/Erase", "Show files before
// burning", "Import Session").
struct TProgramSettings {
  bool ArchiveOnly = false;
  bool QuickSave = false;
  int8_t SessionNumber = 0;  // 0 none, -1 the last session, n session n
  TSavePath SavePath = TSavePath::Grayed;
  bool Eject = false;
  bool ShowFiles = false;
  bool ImportSession = false;
  // Read a disc write back and compare it with its sources (key
  // "VerifyAfterWriting", off when missing).
  bool VerifyAfterWriting = false;
};

// The load at start-up: every key is read with the current value as its
// default, into the burner (FinalizeTrack, FinalizeDisc, JolietFileSystem,
// TestWrite, PerformOPC, BootImage, IdVolume, CacheSize through its setter)
// and into Settings. "SessionNo" is read only when "ImportSession" is true
// (else the session number becomes 0) and is held in 8 bits; "Bootable" is
// not read. "SavePath" comes back unchecked unless the file says otherwise.
// "RecordChecksums" (on when missing) sets the burner's RecordChecksums.
void LoadSettings(const TIniFile& Ini, TVRLBurner& Burner, TProgramSettings& Settings);

// What OK writes, key by key.
struct TSettingsRecord {
  bool ArchiveFiles = false;
  bool ImportSession = false;
  TSavePath SavePath = TSavePath::Unchecked;
  bool CloseTrack = false;
  bool CloseDisc = false;
  bool EjectDisc = false;
  bool JolietFS = true;
  bool RockRidge = true;
  bool Bootable = false;
  bool TestWrite = false;
  bool QuickSaveISO = false;
  bool ShowFiles = false;
  bool PerformOPC = true;
  std::string SessionNo = "0";  // the session field's text as typed
  std::string BootImage;
  std::string VolumeLable;
  int32_t CacheSize = 0;
  bool VerifyAfterWriting = false;
};

// Writes the sixteen keys in their fixed order, then "VerifyAfterWriting";
// throws EFileError.
void SaveSettings(TIniFile& Ini, const TSettingsRecord& Record);

// What the program remembers of its last run, in a section of its own
// ("Window"; the "Options" keys stay as they are). Empty texts mean nothing
// remembered.
inline constexpr const char* kWindowSection = "Window";
struct TWindowState {
  std::string Geometry;   // the main window's frame as Qt saves it, in base64
  std::string Splitters;  // the main window's splitters as Qt saves them, in base64, comma-separated
  std::string Drive;      // the chosen drive's ID string
  std::string Speed;      // the chosen speed entry's text
  std::string BrowserFolder;
  std::string ImageFolder;  // the folder of the last image built
  bool ShowHidden = false;  // the browser lists hidden folders and files
};
TWindowState LoadWindowState(const TIniFile& Ini);
// Throws EFileError.
void SaveWindowState(TIniFile& Ini, const TWindowState& State);

// The session field's text as a number held in 8 bits (300 gives 44); false
// when the text is not an integer.
bool SessionNumberFromText(const std::string& Text, int8_t& Number);

}  // namespace vrlb
