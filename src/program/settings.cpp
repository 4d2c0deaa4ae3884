/*
 * Translates between the INI file and the running program: settings, the "Save path" switch and
 * the window's state. Loading spreads values over two targets, the burner's own properties and the
 * program's settings, mostly passing the current value as the default so that a missing key
 * changes nothing. Saving takes a flat record instead and never reads the burner. Both directions
 * share the section constants and spell the key names separately, so a renamed key must change on
 * both sides.
 */
#include "program/settings.h"

#include <cstdlib>

#include "platform/Unicode.h"
#include "writer/zrCDBC.h"

namespace vrlb {

// A variable that is set but empty counts as unset. With HOME=/home/u alone the result is
// /home/u/.config/vrlb/VRLB.ini; with neither variable the path is empty, which the caller must
// handle.
std::string SettingsFilePath() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/vrlb/VRLB.ini";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/vrlb/VRLB.ini";
  return {};
}

// These words are stored in the file, so SavePathFromText must keep recognising them.
std::string SavePathText(TSavePath State) {
  switch (State) {
    case TSavePath::Checked: return "Checked";
    case TSavePath::Grayed: return "Grayed";
    case TSavePath::Unchecked: break;
  }
  return "Unchecked";
}

// Letter case is ignored, and unrecognised text falls back to Unchecked instead of failing.
TSavePath SavePathFromText(const std::string& Text) {
  const std::string t = UpperCase(Text);
  if (t == "GRAYED") return TSavePath::Grayed;
  if (t == "CHECKED") return TSavePath::Checked;
  return TSavePath::Unchecked;
}

// Number is left untouched when the text is not an integer; "-1" gives -1, the last session.
bool SessionNumberFromText(const std::string& Text, int8_t& Number) {
  int32_t v;
  if (!TryStrToInt(Text, v)) return false;
  Number = static_cast<int8_t>(v);
  return true;
}

void LoadSettings(const TIniFile& Ini, TVRLBurner& Burner, TProgramSettings& Settings) {
  const char* s = kSettingsSection;
  Settings.ArchiveOnly = Ini.ReadBool(s, "ArchiveFiles", Settings.ArchiveOnly);
  Settings.SavePath = SavePathFromText(Ini.ReadString(s, "SavePath", ""));
  Burner.SetFinalizeTrack(Ini.ReadBool(s, "CloseTrack", Burner.FinalizeTrack()));
  Burner.SetFinalizeDisc(Ini.ReadBool(s, "CloseDisc", Burner.FinalizeDisc()));
  Settings.Eject = Ini.ReadBool(s, "EjectDisc", Settings.Eject);
  Settings.ShowFiles = Ini.ReadBool(s, "ShowFiles", Settings.ShowFiles);
  Burner.SetJolietFileSystem(Ini.ReadBool(s, "JolietFS", Burner.JolietFileSystem()));
  // Must precede SetKeepSpecialFiles, which takes its value from the burner's RockRidge property.
  Burner.SetRockRidge(Ini.ReadBool(s, "RockRidge", true));
  // Devices, FIFOs and sockets can only be described by Rock Ridge entries.
  Burner.SetKeepSpecialFiles(Burner.RockRidge());
  Burner.SetTestWrite(Ini.ReadBool(s, "TestWrite", Burner.TestWrite()));
  Burner.SetPerformOPC(Ini.ReadBool(s, "PerformOPC", Burner.PerformOPC()));
  Settings.QuickSave = Ini.ReadBool(s, "QuickSaveISO", Settings.QuickSave);
  const bool import = Ini.ReadBool(s, "ImportSession", false);
  // With the import off, the number becomes 0, which BuildCompilation takes as no session to
  // merge, whatever SessionNo holds.
  Settings.SessionNumber =
      import ? static_cast<int8_t>(Ini.ReadInteger(s, "SessionNo", Burner.SessionToImport)) : int8_t{0};
  Settings.ImportSession = Ini.ReadBool(s, "ImportSession", Settings.ImportSession);
  Burner.BootImage = Ini.ReadString(s, "BootImage", Burner.BootImage);
  Burner.SetIdVolume(Ini.ReadString(s, "VolumeLable", Burner.IdVolume()));
  Burner.SetCacheSize(Ini.ReadInteger(s, "CacheSize", Burner.CacheSize()));
  Settings.VerifyAfterWriting = Ini.ReadBool(s, "VerifyAfterWriting", Settings.VerifyAfterWriting);
  // The program's discs record their checksums unless the file says otherwise.
  Burner.SetRecordChecksums(Ini.ReadBool(s, "RecordChecksums", true));
}

// Each call replaces the file on its own, so an EFileError midway leaves the earlier keys new and
// the later ones old. RecordChecksums is not written, so a value set in the file survives a save.
void SaveSettings(TIniFile& Ini, const TSettingsRecord& R) {
  const char* s = kSettingsSection;
  Ini.WriteBool(s, "ArchiveFiles", R.ArchiveFiles);
  Ini.WriteBool(s, "ImportSession", R.ImportSession);
  Ini.WriteString(s, "SavePath", SavePathText(R.SavePath));
  Ini.WriteBool(s, "CloseTrack", R.CloseTrack);
  Ini.WriteBool(s, "CloseDisc", R.CloseDisc);
  Ini.WriteBool(s, "EjectDisc", R.EjectDisc);
  Ini.WriteBool(s, "JolietFS", R.JolietFS);
  Ini.WriteBool(s, "RockRidge", R.RockRidge);
  Ini.WriteBool(s, "Bootable", R.Bootable);
  Ini.WriteBool(s, "TestWrite", R.TestWrite);
  Ini.WriteBool(s, "QuickSaveISO", R.QuickSaveISO);
  Ini.WriteBool(s, "ShowFiles", R.ShowFiles);
  Ini.WriteBool(s, "PerformOPC", R.PerformOPC);
  Ini.WriteString(s, "SessionNo", R.SessionNo);
  Ini.WriteString(s, "BootImage", R.BootImage);
  Ini.WriteString(s, "VolumeLable", R.VolumeLable);
  Ini.WriteInteger(s, "CacheSize", R.CacheSize);
  Ini.WriteBool(s, "VerifyAfterWriting", R.VerifyAfterWriting);
}

// Missing keys give fixed defaults, not the window's current state.
TWindowState LoadWindowState(const TIniFile& Ini) {
  const char* w = kWindowSection;
  TWindowState s;
  s.Geometry = Ini.ReadString(w, "Geometry", "");
  s.Splitters = Ini.ReadString(w, "Splitters", "");
  s.Drive = Ini.ReadString(w, "Drive", "");
  s.Speed = Ini.ReadString(w, "Speed", "");
  s.BrowserFolder = Ini.ReadString(w, "BrowserFolder", "");
  s.ImageFolder = Ini.ReadString(w, "ImageFolder", "");
  s.ShowHidden = Ini.ReadBool(w, "ShowHidden", false);
  return s;
}

// Writes key by key like SaveSettings, so a failure can leave a mix of old and new values.
void SaveWindowState(TIniFile& Ini, const TWindowState& State) {
  const char* w = kWindowSection;
  Ini.WriteString(w, "Geometry", State.Geometry);
  Ini.WriteString(w, "Splitters", State.Splitters);
  Ini.WriteString(w, "Drive", State.Drive);
  Ini.WriteString(w, "Speed", State.Speed);
  Ini.WriteString(w, "BrowserFolder", State.BrowserFolder);
  Ini.WriteString(w, "ImageFolder", State.ImageFolder);
  Ini.WriteBool(w, "ShowHidden", State.ShowHidden);
}

}  // namespace vrlb
