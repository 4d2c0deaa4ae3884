// The emulated drive, usable in-process (link vdrive_core) or loaded as an
// ASPI driver library (libvdrive.so, through VRLB_ASPI_LIBRARY).
//
// Everything the drive knows comes from a line-oriented configuration file
// named by the environment variable VDRIVE_CONFIG (format in README.md); the
// media and their written sectors live in a state file named there, so a disc
// written by one process is read by the next. Configure() writes that file
// from a Config value, so tests and child processes see the same drive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vdrive {

// ASPI entry points (request-block contract of the ASPI for Win32 interface).
uint32_t SendASPI32Command(void* srb);
uint32_t GetASPI32SupportInfo();

inline constexpr const char* kConfigEnv = "VDRIVE_CONFIG";

struct AdapterConfig {
  uint8_t id = 0;
  std::string manager = "VRLB VDRIVE";
  std::string identifier;  // empty: "VIRTUAL HA <id>"
  uint8_t scsiId = 7;
};

// Bits of DriveConfig::reads (page 2Ah byte 2) and DriveConfig::writes (page
// 2Ah byte 3; DVD+RW has no bit there and only gates writing).
inline constexpr uint8_t kCapCdR = 0x01, kCapCdRw = 0x02, kCapMethod2 = 0x04, kCapDvd = 0x08, kCapDvdR = 0x10,
                         kCapDvdRam = 0x20, kCapDvdPlusRw = 0x40;
// Writing bits beyond page 2Ah (which has none for them): DVD+R and DVD+R DL,
// and BD-R and BD-RE.
inline constexpr uint8_t kCapDvdPlusR = 0x80, kCapBd = 0x08;
inline constexpr uint32_t kAtWriteSpeed = UINT32_MAX;

struct DriveConfig {
  uint8_t ha = 0, target = 0, lun = 0;
  std::string vendor = "VRLB", product = "VIRTUAL WRITER", revision = "1.00";
  uint8_t deviceType = 0x05;                                             // INQUIRY byte 0: 05h CD/DVD, 04h write-once
  char letter = 0;                                                       // drive letter for SC_GET_DISK_INFO, 0 = none
  std::vector<uint32_t> writeSpeeds{706, 1412, 2824, 4236, 5648, 7060};  // kB/s the drive accepts
  std::vector<uint32_t> readSpeeds{1412, 4236, 7060, 8472};
  // Speed tables of one medium class ("cd", "dvd", or a medium kind: "cdr",
  // "cdrw", "dvdr", "dvdrw", "dvd+rw", "dvdram", ...); a medium uses its kind's
  // table, else its family's (cd or dvd), else the drive's table above.
  std::map<std::string, std::vector<uint32_t>> mediumWriteSpeeds, mediumReadSpeeds;
  // Capability bits of the capabilities page: what the drive reads and
  // writes (kCap* below); a medium the drive cannot write refuses writing.
  uint8_t reads = 0x3F;   // CD-R, CD-RW, method 2, DVD-ROM, DVD-R, DVD-RAM
  uint8_t writes = 0xFB;  // CD-R, CD-RW, DVD-R/RW, DVD-RAM, DVD+RW, DVD+R, BD
  uint32_t bufferKB = 2048;
  // Drive-side throttle: kB/s the drive records from its buffer (0: as fast
  // as the data come; kAtWriteSpeed: the write speed chosen for the medium),
  // and what a write that does not fit into the full buffer meets.
  uint32_t writeRate = 0;
  enum class BufferFull { Wait, LongWrite, Busy } bufferFull = BufferFull::Wait;
  bool blockDescriptor = false;  // an 8-byte block descriptor before every mode page
  bool vendorPage30 = false;     // answer MODE SENSE for page 30h
  bool immediate = true;         // honour the IMMED bits (else run to completion)
  bool testWrite = true;         // test-write capability
  bool underrunProtection = true;
  bool powerOnAttention = false;  // report 29h/00h once before the first command
  // Medium setting: none | cdrom image=PATH | dvdrom image=PATH | cdr | cdrw | dvdr |
  // dvdrw | dvdrw-ro | dvd+rw [formatted=1] | dvdram, plus capacity=BLOCKS and
  // label=TEXT (a different label is a different disc).
  std::string medium = "none";
  bool trayOpen = false;
  // Durations in drive milliseconds (scaled by the library's time scale).
  uint32_t blankMs = 60000, minimalBlankMs = 10000, formatMs = 60000, closeMs = 5000, leadoutMs = 20000;
  // Habits of older or simpler drives (all off by default; `profile = atapi-legacy`
  // sets the whole set of an ATAPI drive as a virtual machine presents it).
  bool tocFormatFromByte9 = false;   // READ TOC takes its format only from CDB byte 9 bits 7-6
  bool refuseDefaultPage = false;    // MODE SENSE with page control 10b: 05h/24h/00h
  std::vector<uint8_t> unsupported;  // operation codes answered 05h/20h/00h
  int noMediumAscq = -1;             // ASCQ of 3Ah without a medium; -1: 01h, 02h with the tray open
  uint8_t senseCode = 0x70;          // response code of the sense data (F0h: 70h with VALID)
  uint32_t inquiryLength = 96;       // bytes of standard INQUIRY data, 36..255
  std::vector<std::string> faults;   // fault lines, see README.md
};

struct Config {
  std::string statePath;  // empty: the configuration path + ".state"
  double scale = 0;       // >0: time scale installed in the process that loads the drive
  uint32_t maxTransfer = 65536;
  std::vector<AdapterConfig> adapters;  // adapters without drives; drives add theirs
  std::vector<DriveConfig> drives;
};

// Set the habits of a named drive profile ("atapi-legacy"); throws
// std::runtime_error for an unknown name.
void ApplyProfile(DriveConfig& d, const std::string& name);

// Text of a configuration file for cfg.
std::string FormatConfig(const Config& cfg);
// Write cfg to path (atomically) and point VDRIVE_CONFIG at it. Every call starts a
// new generation: fault counters and not-ready periods start again.
void Configure(const std::string& path, const Config& cfg);
// Remove the state files of the current configuration (fresh media, no pending
// attention), forget pending asynchronous requests. For tests.
void ResetForTests();

// Buffer underruns of the drive at ha:target:lun so far (the buffer ran empty
// while a track still expected data), from the current configuration's state.
uint32_t Underruns(uint8_t ha, uint8_t target, uint8_t lun);

}  // namespace vdrive
