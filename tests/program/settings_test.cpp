// The settings file as the program meets it: a profile file that behaves as
// the Windows profile functions do, the start-up load into a real burner and
// the save of the settings dialog's OK.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "image/image_checks.h"
#include "platform/Error.h"
#include "program/ini_file.h"
#include "program/settings.h"
#include "writer/zrCDBC.h"

namespace vrlb {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Counts only the direct children of the folder, whatever their type. A leftover temporary file
// beside the settings file therefore raises the count, while the contents of a subfolder do not.
size_t Entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Path() lies two folders below the temporary one and the fixture creates neither of them, so a
// test that starts with TIniFile's own write also covers making the folders.
class IniFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "cfg/vrlb/VRLB.ini"; }
  TempDir dir_;
};

// The text mixes the forms a hand-edited file may hold: CRLF ends, blanks around section, key and
// value, and a quoted value. The same key in [other] comes first with Grayed, so a lookup that
// ignored sections would fail the first check.
TEST_F(IniFileTest, ReadsNamesInAnyCaseAndValuesTrimmed) {
  WriteFile(Path(),
            "; comment\r\n[other]\r\nSavePath=Grayed\r\n[ OPTIONS ]\r\n  savepath =  Checked  \r\n"
            "VolumeLable=\"MY DISC\"\r\nCacheSize=0x800000\r\nJunk=12abc\r\nNoEquals\r\n[Options]\r\nLate=1\r\n");
  TIniFile ini(Path());
  EXPECT_EQ(ini.ReadString("Options", "SavePath", "?"), "Checked");
  EXPECT_EQ(ini.ReadString("options", "SAVEPATH", "?"), "Checked");
  EXPECT_EQ(ini.ReadString("Options", "VolumeLable", "?"), "MY DISC");
  EXPECT_EQ(ini.ReadInteger("Options", "CacheSize", 1), 0x800000);
  // The default 7 comes back, not 12: a value with text after its digits is refused as a whole.
  EXPECT_EQ(ini.ReadInteger("Options", "Junk", 7), 7);
  // A line without "=" is no key, so it reads as missing and not as an empty value.
  EXPECT_EQ(ini.ReadString("Options", "NoEquals", "?"), "?");
  EXPECT_EQ(ini.ReadString("Options", "Late", "?"), "?") << "only the first section of a name counts";
  EXPECT_EQ(ini.ReadString("Missing", "SavePath", "d"), "d");
  EXPECT_TRUE(ini.ReadBool("Options", "Missing", true));
  // A file that does not exist reads like an empty one: the default is returned and nothing is
  // thrown.
  EXPECT_EQ(TIniFile(dir_ / "none.ini").ReadString("Options", "SavePath", "d"), "d");
}

// A key matched in another case keeps the spelling of the file, so "SavePath" rewrites the value
// after "savepath=". New keys go behind the last key of their section and before the blank line
// that ends it; a new section goes to the end of the file.
TEST_F(IniFileTest, RewrittenKeysKeepTheirPlaceAndNewKeysFollowInWriteOrder) {
  WriteFile(Path(), "; kept\n[Options]\nArchiveFiles=0\nsavepath=Grayed\n\n[Other]\nX=1\n");
  TIniFile ini(Path());
  ini.WriteString("OPTIONS", "SavePath", "Checked");
  ini.WriteBool("Options", "EjectDisc", true);
  ini.WriteInteger("Options", "CacheSize", 4194304);
  ini.WriteString("Other", "x", "2");
  ini.WriteString("New", "Key", "v");
  EXPECT_EQ(ReadFile(Path()),
            "; kept\n[Options]\nArchiveFiles=0\nsavepath=Checked\nEjectDisc=1\nCacheSize=4194304\n\n"
            "[Other]\nX=2\n[New]\nKey=v\n");
}

TEST_F(IniFileTest, WriteCreatesTheFoldersAndKeepsWindowsLineEnds) {
  TIniFile ini(Path());
  ini.WriteString("Options", "SavePath", "Unchecked");
  EXPECT_EQ(ReadFile(Path()), "[Options]\nSavePath=Unchecked\n");
  WriteFile(Path(), "[Options]\r\nA=1\r\n");
  // The same object writes again after the file was replaced underneath it. The result holds A and
  // B but not the earlier SavePath, so each write has to start from the text on disk and not from
  // a copy kept in the object.
  ini.WriteString("Options", "B", "2");
  EXPECT_EQ(ReadFile(Path()), "[Options]\r\nA=1\r\nB=2\r\n");
}

TEST_F(IniFileTest, TheFileIsReplacedAtomically) {
  WriteFile(Path(), "[Options]\nA=old\n");
  ::chmod(Path().c_str(), 0640);
  // A reader that opened the file before the write goes on reading the old
  // text whole; the name shows the new text; no temporary file is left.
  const int reader = ::open(Path().c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  TIniFile(Path()).WriteString("Options", "A", "new");
  char buf[64] = {};
  // The open descriptor stays with the old file even when the name moves to a new one. Truncating
  // and rewriting in place would show the new text here. Reading one byte less than the zeroed
  // buffer holds keeps the text terminated for the string comparison.
  ASSERT_GT(::pread(reader, buf, sizeof buf - 1, 0), 0);
  ::close(reader);
  EXPECT_STREQ(buf, "[Options]\nA=old\n");
  EXPECT_EQ(ReadFile(Path()), "[Options]\nA=new\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the permissions of the old file are kept";
  EXPECT_EQ(Entries(std::filesystem::path(Path()).parent_path()), 1);
}

TEST_F(IniFileTest, AWriteThatCannotReplaceTheFileThrowsAndLeavesItAlone) {
  // The folder's place is taken by a file: nothing can be created there.
  WriteFile(dir_ / "cfg/vrlb", "a file, not a folder");
  EXPECT_THROW(TIniFile(Path()).WriteString("Options", "A", "1"), EFileError);
  // The file's place is taken by a folder: the new text cannot replace it.
  std::filesystem::create_directories(dir_ / "busy/VRLB.ini/inside");
  // The folder is not empty, so renaming a file over it must fail. By then a temporary file may
  // already exist beside it, which is why the entries are counted below.
  EXPECT_THROW(TIniFile(dir_ / "busy/VRLB.ini").WriteString("Options", "A", "1"), EFileError);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "busy/VRLB.ini/inside"));
  EXPECT_EQ(Entries(dir_ / "busy"), 1) << "no temporary file is left";
}

TEST(IntegerText, ParsesAsTheFrameworkDoes) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Blanks may lead but not trail, and both "$" and "0x" start a hexadecimal number. Hexadecimal
  // text may fill all 32 bits, so $FFFFFFFF wraps to -1, while the decimal 2147483648 is one past
  // the largest value and is refused.
  const Case cases[] = {
      {"0", true, 0},           {"-1", true, -1},
      {"  300", true, 300},     {"+7", true, 7},
      {"$10", true, 16},        {"0x1F", true, 31},
      {"$FFFFFFFF", true, -1},  {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN},
      {"", false, 0},           {"12 ", false, 0},
      {"abc", false, 0},        {"-", false, 0},
      {"0x", false, 0},         {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok);
    // The value is compared only after a successful parse; what a refused text leaves in v is not
    // part of the check.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  int8_t n = 0;
  // Only the low 8 bits are kept: 300 - 256 = 44. A number too large for the type is thus accepted
  // and wrapped, whereas text that is no number is refused.
  ASSERT_TRUE(SessionNumberFromText("300", n));
  EXPECT_EQ(n, 44);
  ASSERT_TRUE(SessionNumberFromText("-1", n));
  EXPECT_EQ(n, -1);
  EXPECT_FALSE(SessionNumberFromText("two", n));
}

TEST(SettingsPath, FollowsTheXdgConfigFolder) {
  const char* oldX = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string keepX = oldX ? oldX : "";
  const std::string keepH = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(SettingsFilePath(), "/x/cfg/vrlb/VRLB.ini");
  // An empty variable counts as unset, so the path falls back to .config under HOME.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(SettingsFilePath(), "/home/u/.config/vrlb/VRLB.ini");
  // An unset variable and an empty one are different states for the tests that follow in this
  // process, so the variable is removed again if it was not there before.
  if (oldX) {
    setenv("XDG_CONFIG_HOME", keepX.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  setenv("HOME", keepH.c_str(), 1);
}

// The burner with the main window's design values.
void DesignValues(TVRLBurner& b) {
  b.SetFinalizeTrack(false);
  b.SetFinalizeDisc(false);
  b.SetJolietFileSystem(true);
  b.SetTestWrite(false);
  b.SetPerformOPC(true);
  b.SetIdVolume("VRLB DATA");
  b.SetCacheSize(4194304);
}

class LoadSettingsTest : public ::testing::Test {
 protected:
  // An empty text leaves the file as it stands: with no file this loads the defaults, and after
  // SaveSettings it loads what was saved.
  TProgramSettings Load(const std::string& text) {
    if (!text.empty()) WriteFile(dir_ / "VRLB.ini", text);
    // Set again before each load, since the cases of one test share the burner and would otherwise
    // inherit the values of the case before.
    DesignValues(burner_);
    TProgramSettings s;
    LoadSettings(TIniFile(dir_ / "VRLB.ini"), burner_, s);
    return s;
  }
  TempDir dir_;
  TVRLBurner burner_;
};

TEST_F(LoadSettingsTest, NoFileGivesTheDefaults) {
  const TProgramSettings s = Load("");
  EXPECT_EQ(s.SavePath, TSavePath::Unchecked);
  EXPECT_FALSE(s.ArchiveOnly || s.QuickSave || s.Eject || s.ShowFiles || s.ImportSession || s.VerifyAfterWriting);
  EXPECT_EQ(s.SessionNumber, 0);
  EXPECT_FALSE(burner_.FinalizeTrack() || burner_.FinalizeDisc() || burner_.TestWrite());
  EXPECT_TRUE(burner_.JolietFileSystem());
  EXPECT_TRUE(burner_.RockRidge()) << "the key \"RockRidge\" defaults to 1";
  EXPECT_TRUE(burner_.KeepSpecialFiles()) << "Rock Ridge records devices, FIFOs and sockets";
  EXPECT_TRUE(burner_.PerformOPC());
  EXPECT_EQ(burner_.IdVolume(), "VRLB DATA");
  EXPECT_EQ(burner_.CacheSize(), 4194304);
  EXPECT_FALSE(burner_.Bootable);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "VRLB.ini")) << "loading writes nothing";
}

TEST_F(LoadSettingsTest, EdgeCasesOfTheFile) {
  struct Case {
    const char* what;
    const char* file;
    int8_t session;
    bool importBox;
    TSavePath savePath;
    int32_t cacheSize;
  };
  // The session number counts only with the import on: 5 without it gives 0. The cache size is
  // raised to at least 2097152 and rounded down to whole 2048-byte sectors: 3000001 holds 1464 of
  // them, which makes 2998272. A SavePath that names no state, such as "1", gives Unchecked.
  const Case cases[] = {
      {"last session", "ImportSession=1\nSessionNo=-1\n", -1, true, TSavePath::Unchecked, 4194304},
      {"session 0", "ImportSession=1\nSessionNo=0\n", 0, true, TSavePath::Unchecked, 4194304},
      {"held in 8 bits", "ImportSession=1\nSessionNo=300\n", 44, true, TSavePath::Unchecked, 4194304},
      {"number without import", "ImportSession=0\nSessionNo=5\n", 0, false, TSavePath::Unchecked, 4194304},
      {"unreadable number", "ImportSession=1\nSessionNo=five\n", 0, true, TSavePath::Unchecked, 4194304},
      {"any non-zero is true", "ImportSession=2\nSessionNo=3\n", 3, true, TSavePath::Unchecked, 4194304},
      {"small cache", "CacheSize=1000000\n", 0, false, TSavePath::Unchecked, 2097152},
      {"cache at 64", "CacheSize=67108864\n", 0, false, TSavePath::Unchecked, 67108864},
      {"cache not a sector multiple", "CacheSize=3000001\n", 0, false, TSavePath::Unchecked, 2998272},
      {"checked in any case", "SavePath=cHeCkEd\n", 0, false, TSavePath::Checked, 4194304},
      {"grayed", "SavePath=GRAYED\n", 0, false, TSavePath::Grayed, 4194304},
      {"1 is not a state", "SavePath=1\n", 0, false, TSavePath::Unchecked, 4194304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TProgramSettings s = Load(std::string("[Options]\n") + c.file);
    EXPECT_EQ(s.SessionNumber, c.session);
    EXPECT_EQ(s.ImportSession, c.importBox);
    EXPECT_EQ(s.SavePath, c.savePath);
    // The cache size is read from the burner, because LoadSettings puts the writing options there
    // and only the program's own choices into the record it fills.
    EXPECT_EQ(burner_.CacheSize(), c.cacheSize);
  }
}

TEST_F(LoadSettingsTest, SavedSettingsComeBackAndBootableDoesNot) {
  TSettingsRecord r;
  // The flags, the path mode, the session, the volume name and the cache size all differ from what
  // a load without a file gives, so a key that is not saved or not read back shows up below.
  r.ArchiveFiles = true;
  r.ImportSession = true;
  r.SavePath = TSavePath::Grayed;
  r.CloseTrack = true;
  r.CloseDisc = true;
  r.EjectDisc = true;
  r.JolietFS = false;
  r.RockRidge = false;
  r.Bootable = true;
  r.TestWrite = true;
  r.QuickSaveISO = true;
  r.ShowFiles = true;
  r.PerformOPC = false;
  r.SessionNo = "-1";
  r.BootImage = "/boot/floppy.img";
  r.VolumeLable = "HOLIDAY";
  r.CacheSize = 8388608;
  r.VerifyAfterWriting = true;
  TIniFile ini(dir_ / "VRLB.ini");
  SaveSettings(ini, r);
  EXPECT_EQ(ReadFile(dir_ / "VRLB.ini"),
            "[Options]\nArchiveFiles=1\nImportSession=1\nSavePath=Grayed\nCloseTrack=1\nCloseDisc=1\nEjectDisc=1\n"
            "JolietFS=0\nRockRidge=0\nBootable=1\nTestWrite=1\nQuickSaveISO=1\nShowFiles=1\nPerformOPC=0\n"
            "SessionNo=-1\n"
            "BootImage=/boot/floppy.img\nVolumeLable=HOLIDAY\nCacheSize=8388608\nVerifyAfterWriting=1\n");
  // The empty text keeps the file just saved, and the design values are set first, so what the
  // burner holds afterwards comes from the file.
  const TProgramSettings s = Load("");
  EXPECT_TRUE(s.ArchiveOnly && s.ImportSession && s.Eject && s.ShowFiles && s.QuickSave && s.VerifyAfterWriting);
  EXPECT_EQ(s.SavePath, TSavePath::Grayed);
  EXPECT_EQ(s.SessionNumber, -1);
  EXPECT_TRUE(burner_.FinalizeTrack() && burner_.FinalizeDisc() && burner_.TestWrite());
  EXPECT_FALSE(burner_.JolietFileSystem());
  EXPECT_FALSE(burner_.RockRidge());
  EXPECT_FALSE(burner_.KeepSpecialFiles()) << "without Rock Ridge nothing can describe a device";
  EXPECT_FALSE(burner_.PerformOPC());
  // The file says Bootable=1, yet the load leaves the flag off; only the path of the boot image is
  // restored.
  EXPECT_FALSE(burner_.Bootable);
  EXPECT_EQ(burner_.BootImage, "/boot/floppy.img");
  EXPECT_EQ(burner_.IdVolume(), "HOLIDAY");
  EXPECT_EQ(burner_.CacheSize(), 8388608);
}

}  // namespace
}  // namespace vrlb
