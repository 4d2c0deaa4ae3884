// Burns on the emulated drive loaded as the driver library: a burner bound to
// one writer, a record of the operation codes the library sent, and the
// disc's sectors as the drive stored them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "device/driver_library.h"
#include "image/image_checks.h"
#include "transport/srb.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"
#include "writer/zrCDBC.h"

namespace vrlb::test {

// Every SCSI command on its way to the drive, by operation code and address.
struct SentCommand {
  uint8_t op = 0;
  uint32_t lba = 0;     // WRITE (10): first block
  uint16_t blocks = 0;  // WRITE (10): block count
};

class CommandLog {
 public:
  static CommandLog& Get() {
    static CommandLog log;
    return log;
  }
  void Install() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    if (SendASPI32Command != &Spy) {
      real_ = SendASPI32Command;
      SendASPI32Command = &Spy;
    }
  }
  std::vector<SentCommand> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t Count(uint8_t op) {
    const auto s = Sent();
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [op](const SentCommand& c) { return c.op == op; }));
  }
  // Index of the first command with op at or after from; npos when none.
  size_t Find(uint8_t op, size_t from = 0) {
    const auto s = Sent();
    for (size_t i = from; i < s.size(); ++i)
      if (s[i].op == op) return i;
    return std::string::npos;
  }
  // Runs before a command goes to the drive (on the thread that sends it).
  std::function<void(const SentCommand&)> before;

 private:
  static uint32_t Spy(void* srb) {
    auto* b = static_cast<TSRB_ExecSCSICmd*>(srb);
    CommandLog& self = Get();
    if (b->SRB_Cmd == SC_EXEC_SCSI_CMD) {
      SentCommand c;
      c.op = b->CDBByte[0];
      if (c.op == 0x2A) {
        c.lba = (uint32_t{b->CDBByte[2]} << 24) | (uint32_t{b->CDBByte[3]} << 16) | (uint32_t{b->CDBByte[4]} << 8) |
                b->CDBByte[5];
        c.blocks = static_cast<uint16_t>((b->CDBByte[7] << 8) | b->CDBByte[8]);
      }
      {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.sent_.push_back(c);
      }
      if (self.before) self.before(c);
    }
    return self.real_(srb);
  }

  std::mutex mutex_;
  std::vector<SentCommand> sent_;
  TSendASPI32Command real_ = nullptr;
};

class BurnOnDrive : public ::testing::Test {
 protected:
  // A writer at 1:0:0 (letter E) holding medium; extra lines go to the drive's settings.
  void Use(const std::string& medium, std::vector<std::string> faults = {}) {
    vdrive::DriveConfig d;
    d.ha = 1;
    d.letter = 'E';
    d.medium = medium;
    d.faults = std::move(faults);
    d.closeMs = 50;
    d.leadoutMs = 200;
    config_.drives = {d};
    config_.statePath = scratch_.File("state");
    scratch_.Use(config_);
  }
  // Changes the drive's faults; the disc stays.
  void SetFaults(std::vector<std::string> faults) {
    config_.drives[0].faults = std::move(faults);
    vdrive::Configure(scratch_.File("vdrive.conf"), config_);
  }
  void Bind() {
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(burner_.InitializeASPI(false));
    ASSERT_GE(burner_.Devices().Count(), 1);
    burner_.SelectDevice(burner_.Devices()[0]);
    burner_.OnDebugMessage = [this](TObject*, const std::string& m, uint8_t) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(m);
    };
    burner_.OnWriteDone = [this](TObject*, const std::string& e) {
      done_ = true;
      error_ = e;
    };
    burner_.OnFinalizingTrack = [this](TObject*) { finalizing_ = true; };
    CommandLog::Get().Install();
  }
  void TearDown() override {
    EXPECT_TRUE(burner_.WaitForWrite(600000000));
    CommandLog::Get().before = nullptr;
    UnbindDriverLibrary();
  }

  // Source files under a folder of the scratch area; returns the folder.
  std::string MakeFiles(const std::string& folder, const std::vector<std::pair<std::string, size_t>>& files) {
    const std::string dir = scratch_.File(folder);
    std::filesystem::create_directories(dir);
    for (const auto& [name, size] : files) {
      std::string c(size, '\0');
      for (size_t i = 0; i < size; ++i) c[i] = static_cast<char>((i * 31 + name[0]) % 251);
      WriteFile(dir + "/" + name, c);
    }
    return dir;
  }
  // Plans the folder's files for the disc and burns them; the outcome of OnWriteDone.
  std::string Burn(const std::string& folder) {
    burner_.ClearAll(65535, 8191);
    EXPECT_GT(burner_.InsertDir(burner_.RootDir, folder, "*.*", faAnyFile, true, false, false), 0);
    EXPECT_TRUE(burner_.PrepareCD());
    return BurnPlanned();
  }
  std::string BurnPlanned() {
    done_ = false;
    error_.clear();
    burner_.BurnCD();
    EXPECT_TRUE(burner_.WaitForWrite(600000000));
    EXPECT_TRUE(done_);
    return error_;
  }
  std::string BurnImage(const std::string& file) {
    done_ = false;
    error_.clear();
    burner_.BurnISOImage(file);
    EXPECT_TRUE(burner_.WaitForWrite(600000000));
    EXPECT_TRUE(done_);
    return error_;
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // The drive's stored sectors (block n at byte n * 2048).
  std::string SectorsFile() const { return scratch_.File("state.1_0_0.sectors"); }
  std::string Sectors(uint32_t first, uint32_t count) const {
    std::string all = ReadFile(SectorsFile());
    all.resize(std::max<size_t>(all.size(), (size_t{first} + count) * 2048), '\0');
    return all.substr(size_t{first} * 2048, size_t{count} * 2048);
  }

  vdrive::testing::Scratch scratch_;
  vdrive::Config config_;
  TVRLBurner burner_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  std::atomic<bool> done_{false};
  std::atomic<bool> finalizing_{false};
  std::string error_;
};

}  // namespace vrlb::test
