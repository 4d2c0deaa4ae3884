/*
 * Turns the text form of the emulated drive's settings into a LoadedConfig and back. ParseConfig
 * reads the text line by line, handing drive keys to SetDriveKey, then derives the adapter ids and
 * the parsed faults that command execution looks up. FormatConfig writes the same keys, so a
 * Config set up in code survives the trip through the file that Configure writes and names in the
 * environment. CurrentConfig reads that file on each call, but parses it again only when path or
 * text differ from the last ones, and shares the result under a mutex. Parse errors travel as
 * exceptions up to CurrentConfig, which replaces them with an empty configuration.
 */
#include "vdrive/config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/Clock.h"
#include "vdrive/textfile.h"

namespace vdrive {

// Fault arguments stay text until a command asks for them, so the caller picks the base: "asc=11"
// read with base 16 gives 17. A missing argument gives def, but one that does not start with a
// number throws from std::stoul here, not when the configuration is loaded.
uint32_t Fault::Num(const std::string& name, uint32_t def, int base) const {
  auto it = args.find(name);
  return it == args.end() ? def : uint32_t(std::stoul(it->second, nullptr, base));
}

// The result points into this object's drives vector, so the caller must keep the LoadedConfig
// alive while using it. If two sections give the same address, the first one wins.
const DriveSetup* LoadedConfig::Find(uint8_t ha, uint8_t target, uint8_t lun) const {
  for (const auto& d : drives)
    if (d.cfg.ha == ha && d.cfg.target == target && d.cfg.lun == lun) return &d;
  return nullptr;
}

// Ids below the highest one count as present even when nothing names them: with adapters 0 and 2
// the count is 3, so HasAdapter(1) is true while Adapter(1) returns null.
bool LoadedConfig::HasAdapter(uint8_t ha) const { return ha < AdapterCount(); }

// Null also for an adapter that exists only because a drive's address names it; such an id is in
// adapterIds but has no section of its own.
const AdapterConfig* LoadedConfig::Adapter(uint8_t ha) const {
  for (const auto& a : cfg.adapters)
    if (a.id == ha) return &a;
  return nullptr;
}

namespace {

uint8_t ParseHexByte(const std::string& v) {
  size_t used = 0;
  unsigned long n = std::stoul(v, &used, 16);
  // std::stoul stops quietly at the first character it cannot use, so "5G" would pass as 5 without
  // the comparison of used with the length.
  if (used != v.size() || n > 0xFF) throw std::runtime_error("not a hexadecimal byte: " + v);
  return uint8_t(n);
}

std::vector<uint32_t> ParseList(const std::string& v) {
  std::vector<uint32_t> out;
  std::istringstream in(v);
  for (std::string t; in >> t;) out.push_back(uint32_t(std::stoul(t)));
  // ChooseSpeed takes the front entry as the slowest and the back one as the fastest, so the order
  // in the file must not matter: "8467 1385" becomes 1385, 8467.
  std::sort(out.begin(), out.end());
  return out;
}

std::string JoinList(const std::vector<uint32_t>& v) {
  std::string s;
  for (auto x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
  return s;
}

// Hexadecimal bytes, blank separated ("52 23").
std::vector<uint8_t> ParseHexBytes(const std::string& v) {
  std::vector<uint8_t> out;
  std::istringstream in(v);
  for (std::string t; in >> t;) out.push_back(ParseHexByte(t));
  return out;
}

std::string Hex2(uint32_t v) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", v & 0xFF);
  return hex;
}

// Names of the capability bits in `reads` and `writes`.
struct CapName {
  const char* name;
  uint8_t bit;
};
const CapName kReadCaps[] = {{"cdr", kCapCdR}, {"cdrw", kCapCdRw}, {"method2", kCapMethod2},
                             {"dvd", kCapDvd}, {"dvdr", kCapDvdR}, {"dvdram", kCapDvdRam}};
const CapName kWriteCaps[] = {{"cdr", kCapCdR},       {"cdrw", kCapCdRw},        {"dvdr", kCapDvdR},
                              {"dvdram", kCapDvdRam}, {"dvd+rw", kCapDvdPlusRw}, {"dvd+r", kCapDvdPlusR},
                              {"bd", kCapBd}};

// The array is taken by reference so that N follows from the table and a new row needs no other
// change. An empty value gives 0, no capabilities at all; a repeated name does no harm, since the
// bits are ORed.
template <size_t N>
uint8_t ParseCaps(const std::string& v, const CapName (&names)[N]) {
  uint8_t bits = 0;
  std::istringstream in(v);
  for (std::string t; in >> t;) {
    auto it = std::find_if(std::begin(names), std::end(names), [&](const CapName& c) { return t == c.name; });
    if (it == std::end(names)) throw std::runtime_error("unknown capability: " + t);
    bits |= it->bit;
  }
  return bits;
}

// Names come out in table order, not in the order they were typed. A bit without a row in the
// table would be lost here, so a new capability needs its row before it can pass through the file.
template <size_t N>
std::string JoinCaps(uint8_t bits, const CapName (&names)[N]) {
  std::string s;
  for (const auto& c : names)
    if (bits & c.bit) s += (s.empty() ? "" : " ") + std::string(c.name);
  return s;
}

// Medium classes that may carry their own speed table.
void CheckSpeedClass(const std::string& name) {
  // SpeedsFor looks the tables up by these names, the medium's own class first and then its family
  // (cd, dvd, bd). Rejecting other names here keeps a misspelt class from being stored and then
  // never consulted.
  static const char* const kClasses[] = {"cd",       "dvd",       "bd",       "cdrom",  "cdr",    "cdrw",
                                         "dvdrom",   "dvdr",      "dvdrw",    "dvd+rw", "dvdram", "dvd+r",
                                         "dvd+r-dl", "dvd+rw-dl", "dvd-r-dl", "bdrom",  "bd-r",   "bd-re"};
  if (std::find(std::begin(kClasses), std::end(kClasses), name) == std::end(kClasses))
    throw std::runtime_error("unknown medium class for speeds: " + name);
}

// Indexed by DriveConfig::BufferFull: SetDriveKey casts the position to the enum and FormatConfig
// casts it back, so the order must stay that of the enumerators.
const char* const kBufferFullNames[] = {"wait", "long_write", "busy"};

bool ParseBool(const std::string& v) {
  if (v == "1" || v == "yes" || v == "true" || v == "on") return true;
  if (v == "0" || v == "no" || v == "false" || v == "off") return false;
  throw std::runtime_error("not a boolean: " + v);
}

// Applies one key to the drive section being read. Keys take effect in file order: a later line
// replaces an earlier one, except that each `fault` line adds to the list. So `profile` overwrites
// what stands above it, and lines below it can still adjust single settings of the profile.
void SetDriveKey(DriveConfig& d, const std::string& k, const std::string& v) {
  if (k == "vendor") d.vendor = Unescape(v);
  else if (k == "product") d.product = Unescape(v);
  else if (k == "revision") d.revision = Unescape(v);
  else if (k == "type") d.deviceType = uint8_t(std::stoul(v, nullptr, 16));
  else if (k == "letter") d.letter = v.empty() ? 0 : v[0];
  else if (k == "write_speeds") d.writeSpeeds = ParseList(v);
  else if (k == "read_speeds") d.readSpeeds = ParseList(v);
  else if (k.rfind("write_speeds.", 0) == 0) {
    // 13 is the length of "write_speeds.", so "write_speeds.dvd+r" leaves "dvd+r"; the read branch
    // skips 12 in the same way.
    CheckSpeedClass(k.substr(13));
    d.mediumWriteSpeeds[k.substr(13)] = ParseList(v);
  } else if (k.rfind("read_speeds.", 0) == 0) {
    CheckSpeedClass(k.substr(12));
    d.mediumReadSpeeds[k.substr(12)] = ParseList(v);
  } else if (k == "reads") d.reads = ParseCaps(v, kReadCaps);
  else if (k == "writes") d.writes = ParseCaps(v, kWriteCaps);
  else if (k == "buffer_kb") d.bufferKB = uint32_t(std::stoul(v));
  else if (k == "write_rate") d.writeRate = v == "speed" ? kAtWriteSpeed : uint32_t(std::stoul(v));
  else if (k == "buffer_full") {
    auto it = std::find(std::begin(kBufferFullNames), std::end(kBufferFullNames), v);
    if (it == std::end(kBufferFullNames)) throw std::runtime_error("buffer_full is wait, long_write or busy: " + v);
    d.bufferFull = DriveConfig::BufferFull(it - std::begin(kBufferFullNames));
  } else if (k == "block_descriptor") d.blockDescriptor = ParseBool(v);
  else if (k == "vendor_page_30") d.vendorPage30 = ParseBool(v);
  else if (k == "immediate") d.immediate = ParseBool(v);
  else if (k == "test_write") d.testWrite = ParseBool(v);
  else if (k == "underrun_protection") d.underrunProtection = ParseBool(v);
  else if (k == "power_on_attention") d.powerOnAttention = ParseBool(v);
  else if (k == "medium") d.medium = v;
  else if (k == "tray") d.trayOpen = (v == "open");
  else if (k == "blank_ms") d.blankMs = uint32_t(std::stoul(v));
  else if (k == "minimal_blank_ms") d.minimalBlankMs = uint32_t(std::stoul(v));
  else if (k == "format_ms") d.formatMs = uint32_t(std::stoul(v));
  else if (k == "close_ms") d.closeMs = uint32_t(std::stoul(v));
  else if (k == "leadout_ms") d.leadoutMs = uint32_t(std::stoul(v));
  else if (k == "fault") d.faults.push_back(v);
  else if (k == "toc_format_from_byte9") d.tocFormatFromByte9 = ParseBool(v);
  else if (k == "refuse_default_page") d.refuseDefaultPage = ParseBool(v);
  else if (k == "unsupported") d.unsupported = ParseHexBytes(v);
  else if (k == "no_medium_ascq") d.noMediumAscq = v.empty() ? -1 : ParseHexByte(v);
  else if (k == "sense_code") d.senseCode = ParseHexByte(v);
  else if (k == "inquiry_length") {
    d.inquiryLength = uint32_t(std::stoul(v));
    // 36 bytes is the length of standard INQUIRY data, the least a drive may be set to return.
    if (d.inquiryLength < 36 || d.inquiryLength > 255) throw std::runtime_error("inquiry_length out of 36..255: " + v);
  } else if (k == "profile") ApplyProfile(d, v);
  else throw std::runtime_error("unknown drive key: " + k);
}

// "H:T:L" with decimal numbers.
void ParseAddress(const std::string& s, DriveConfig& d) {
  unsigned h, t, l;
  char extra;
  // The extra %c catches trailing text: "0:1:0" converts three fields, "0:1:0x" four, and both too
  // few and too many are refused. The limits make the casts below lossless; a LUN has to fit the
  // three bits that byte 1 of a CDB has for it.
  if (std::sscanf(s.c_str(), "%u:%u:%u%c", &h, &t, &l, &extra) != 3 || h > 255 || t > 255 || l > 7)
    throw std::runtime_error("bad drive address: " + s);
  d.ha = uint8_t(h);
  d.target = uint8_t(t);
  d.lun = uint8_t(l);
}

}  // namespace

// Writes straight into the fields, replacing the whole unsupported list rather than adding to it.
// FormatConfig does not record the profile's name, only the values it left behind.
void ApplyProfile(DriveConfig& d, const std::string& name) {
  if (name == "atapi-legacy") {
    // An IDE/ATAPI drive as a virtual machine presents it: the TOC format in
    // the old ATAPI place, no default values of the capabilities page, no
    // track information or format capacities, 3Ah/00h without a medium,
    // sense with the VALID bit set (F0h) and only the 36 bytes of standard
    // INQUIRY data that SPC requires.
    d.tocFormatFromByte9 = true;
    d.refuseDefaultPage = true;
    d.unsupported = {0x52, 0x23};
    d.noMediumAscq = 0x00;
    d.senseCode = 0xF0;
    d.inquiryLength = 36;
  } else {
    throw std::runtime_error("unknown drive profile: " + name);
  }
}

// Splits "check op=28 count=2 asc=11" into kind "check", op 28h, count 2 and the argument
// asc="11". Only op, count and after are converted here; other names are stored without a check,
// for the code that handles the kind to read through Num. A blank line gives no fault.
std::optional<Fault> ParseFault(const std::string& line) {
  std::istringstream in(line);
  Fault f;
  if (!(in >> f.kind)) return std::nullopt;
  for (std::string tok; in >> tok;) {
    auto eq = tok.find('=');
    if (eq == std::string::npos) throw std::runtime_error("fault argument without '=': " + tok);
    std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
    if (k == "op") f.op = int(std::stoul(v, nullptr, 16));
    else if (k == "count") f.count = std::stoll(v);
    else if (k == "after") f.after = std::stoll(v);
    else f.args[k] = v;
  }
  return f;
}

LoadedConfig ParseConfig(const std::string& text, const std::string& path) {
  LoadedConfig lc;
  lc.path = path;
  // Nothing returns to kTop, so the top-level keys must stand before the first section.
  enum { kTop, kAdapter, kDrive } section = kTop;
  std::istringstream in(text);
  int lineNo = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++lineNo;
    std::string line = Trim(raw);
    // A '#' starts a comment only at the beginning of a line; further on it belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') throw std::runtime_error("bad section line " + std::to_string(lineNo));
      std::istringstream sec(line.substr(1, line.size() - 2));
      std::string kind, arg;
      sec >> kind >> arg;
      if (kind == "adapter") {
        AdapterConfig a;
        a.id = uint8_t(std::stoul(arg));
        lc.cfg.adapters.push_back(a);
        section = kAdapter;
      } else if (kind == "drive") {
        DriveConfig d;
        ParseAddress(arg, d);
        // The drive is stored at once and the keys that follow edit drives.back(), so a section
        // without keys still yields a drive with default settings.
        lc.cfg.drives.push_back(d);
        section = kDrive;
      } else {
        throw std::runtime_error("unknown section: " + kind);
      }
      continue;
    }
    // Only the first '=' separates key and value, which lets `fault = check op=28` keep "check
    // op=28" whole.
    auto eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error("line " + std::to_string(lineNo) + " has no '='");
    std::string k = Trim(line.substr(0, eq)), v = Trim(line.substr(eq + 1));
    if (section == kTop) {
      if (k == "state") lc.cfg.statePath = v;
      else if (k == "scale") lc.cfg.scale = std::stod(v);
      else if (k == "max_transfer") lc.cfg.maxTransfer = uint32_t(std::stoul(v));
      else if (k == "generation") lc.generation = v;
      else throw std::runtime_error("unknown key: " + k);
    } else if (section == kAdapter) {
      auto& a = lc.cfg.adapters.back();
      if (k == "manager") a.manager = Unescape(v);
      else if (k == "identifier") a.identifier = Unescape(v);
      else if (k == "scsi_id") a.scsiId = uint8_t(std::stoul(v));
      else throw std::runtime_error("unknown adapter key: " + k);
    } else {
      SetDriveKey(lc.cfg.drives.back(), k, v);
    }
  }
  if (lc.cfg.statePath.empty()) lc.cfg.statePath = path + ".state";
  // Without a generation of its own the text's hash stands in, so editing the file gives the
  // faults new keys and their use counts start afresh. A fixed `generation` line keeps the counts
  // across edits.
  if (lc.generation.empty()) lc.generation = std::to_string(std::hash<std::string>{}(text));
  for (const auto& a : lc.cfg.adapters) lc.adapterIds.push_back(a.id);
  for (const auto& d : lc.cfg.drives) {
    // A drive brings its adapter into being even when no section describes that adapter.
    lc.adapterIds.push_back(d.ha);
    DriveSetup s{d, {}};
    for (size_t i = 0; i < d.faults.size(); ++i) {
      auto f = ParseFault(d.faults[i]);
      if (!f) continue;
      // Execute counts a fault's uses under this key in the drive's saved state, which outlives
      // the process. The index is the position among the drive's fault lines, blank ones included,
      // so reordering them under the same generation would mix up the counts.
      f->key = lc.generation + "#" + std::to_string(i);
      s.faults.push_back(*f);
    }
    lc.drives.push_back(std::move(s));
  }
  // std::unique drops only neighbouring duplicates, hence the sort first; AdapterCount also relies
  // on the last id being the highest. Adapter 0 with drives 0:1:0 and 2:0:0 gives 0, 0, 2, then 0,
  // 2, and a count of 3.
  std::sort(lc.adapterIds.begin(), lc.adapterIds.end());
  lc.adapterIds.erase(std::unique(lc.adapterIds.begin(), lc.adapterIds.end()), lc.adapterIds.end());
  return lc;
}

// The counterpart of ParseConfig: a key added to SetDriveKey must be written here too, or
// Configure loses the setting without an error. Top-level keys go first because the parser refuses
// them once a section has begun.
std::string FormatConfig(const Config& cfg) {
  std::ostringstream o;
  if (!cfg.statePath.empty()) o << "state = " << cfg.statePath << "\n";
  if (cfg.scale > 0) o << "scale = " << cfg.scale << "\n";
  o << "max_transfer = " << cfg.maxTransfer << "\n";
  for (const auto& a : cfg.adapters) {
    // The casts to int matter: a uint8_t goes into a stream as a character, not as a number.
    o << "[adapter " << int(a.id) << "]\nmanager = " << Escape(a.manager) << "\n";
    if (!a.identifier.empty()) o << "identifier = " << Escape(a.identifier) << "\n";
    o << "scsi_id = " << int(a.scsiId) << "\n";
  }
  for (const auto& d : cfg.drives) {
    o << "[drive " << int(d.ha) << ":" << int(d.target) << ":" << int(d.lun) << "]\n"
      << "vendor = " << Escape(d.vendor) << "\nproduct = " << Escape(d.product) << "\nrevision = " << Escape(d.revision)
      << "\ntype = " << Hex2(d.deviceType) << "\n";
    if (d.letter) o << "letter = " << d.letter << "\n";
    o << "write_speeds = " << JoinList(d.writeSpeeds) << "\nread_speeds = " << JoinList(d.readSpeeds) << "\n";
    for (const auto& [cls, list] : d.mediumWriteSpeeds) o << "write_speeds." << cls << " = " << JoinList(list) << "\n";
    for (const auto& [cls, list] : d.mediumReadSpeeds) o << "read_speeds." << cls << " = " << JoinList(list) << "\n";
    o << "reads = " << JoinCaps(d.reads, kReadCaps) << "\nwrites = " << JoinCaps(d.writes, kWriteCaps)
      << "\nbuffer_kb = " << d.bufferKB
      << "\nwrite_rate = " << (d.writeRate == kAtWriteSpeed ? std::string("speed") : std::to_string(d.writeRate))
      << "\nbuffer_full = " << kBufferFullNames[int(d.bufferFull)] << "\nblock_descriptor = " << d.blockDescriptor
      << "\nvendor_page_30 = " << d.vendorPage30 << "\nimmediate = " << d.immediate << "\ntest_write = " << d.testWrite
      << "\nunderrun_protection = " << d.underrunProtection << "\npower_on_attention = " << d.powerOnAttention
      << "\nmedium = " << d.medium << "\ntray = " << (d.trayOpen ? "open" : "closed") << "\nblank_ms = " << d.blankMs
      << "\nminimal_blank_ms = " << d.minimalBlankMs << "\nformat_ms = " << d.formatMs << "\nclose_ms = " << d.closeMs
      << "\nleadout_ms = " << d.leadoutMs << "\ntoc_format_from_byte9 = " << d.tocFormatFromByte9
      << "\nrefuse_default_page = " << d.refuseDefaultPage << "\nunsupported =";
    for (uint8_t op : d.unsupported) o << " " << Hex2(op);
    // A negative value means that no ASCQ was set; it is written as an empty value, which
    // SetDriveKey reads back as -1. Writing 00 instead would set a real ASCQ.
    o << "\nno_medium_ascq = " << (d.noMediumAscq < 0 ? "" : Hex2(uint32_t(d.noMediumAscq)))
      << "\nsense_code = " << Hex2(d.senseCode) << "\ninquiry_length = " << d.inquiryLength << "\n";
    for (const auto& f : d.faults) o << "fault = " << f << "\n";
  }
  return o.str();
}

void Configure(const std::string& path, const Config& cfg) {
  // Tells apart two calls that see the same clock value, so that configuring the same settings
  // twice still gives a new generation and the faults count from zero again.
  static std::atomic<uint64_t> serial{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // The generation line must precede FormatConfig's output, which may end inside a drive section,
  // where the key would be unknown.
  std::string text = "generation = " + std::to_string(now) + "." + std::to_string(serial++) + "\n" + FormatConfig(cfg);
  // The file is written before the variable names it, so a reader that finds the new path also
  // finds the content.
  WriteFileAtomic(path, text);
  ::setenv(kConfigEnv, path.c_str(), 1);
}

std::shared_ptr<const LoadedConfig> CurrentConfig() {
  // Guards the three statics below. Callers get a shared_ptr, so a configuration still in use by
  // one thread stays alive when another thread replaces it.
  static std::mutex m;
  static std::string lastPath, lastText;
  static std::shared_ptr<const LoadedConfig> cached = std::make_shared<LoadedConfig>();
  const char* env = std::getenv(kConfigEnv);
  std::string path = env ? env : "";
  std::string text;
  if (!path.empty()) ReadFile(path, text);
  std::lock_guard<std::mutex> lock(m);
  // The file is small: comparing its text catches every change, even two
  // rewrites within one tick of the file system's clock.
  if (path != lastPath || text != lastText) {
    std::shared_ptr<LoadedConfig> lc;
    try {
      // Numbers that cannot be read throw std::invalid_argument or std::out_of_range, which are
      // not runtime errors, so the handler takes any std::exception.
      lc = std::make_shared<LoadedConfig>(ParseConfig(text, path));
    } catch (const std::exception& e) {
      // A broken file leaves no drive rather than a half-read one.
      std::fprintf(stderr, "vdrive: %s: %s\n", path.c_str(), e.what());
      lc = std::make_shared<LoadedConfig>();
    }
    // The time scale belongs to the clock, not to this object: a configuration without a positive
    // scale leaves the one in force unchanged.
    if (lc->cfg.scale > 0) vrlb::SetTimeScale(lc->cfg.scale);
    cached = lc;
    // Remembered after a failed parse as well, so a broken file is reported once and not again on
    // each call until its text changes.
    lastPath = path;
    lastText = text;
  }
  return cached;
}

}  // namespace vdrive
