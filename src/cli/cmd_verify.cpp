/*
 * Carries out two disc checks that need no source files. One hands sessions of an image file or a
 * drive to TDiscVerifier through a TSessionSource, so the verifier reads both the same way; the
 * other reads sector ranges directly, timing the reads and collecting unreadable and slow
 * stretches. AddVerifyCommands binds the command-line options to one shared TVerifyCommands, and
 * after parsing RunVerifyCommands picks the command and passes back its exit code. Both print
 * their result as text or JSON on stdout, while progress goes to stderr.
 */
#include "cmd_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "cmd_burn.h"
#include "drive_option.h"
#include "image/disc_verify.h"
#include "image/ecma119_reader.h"
#include "progress.h"
#include "runner.h"
#include "speed_plot.h"
#include "writer/zrCDBC.h"
#include "writer/zrCDReader.h"

namespace vrlb {

// One object serves both subcommands: drive, json, quiet and verbose are bound by each of them, so
// a changed default here affects both. The two CLI::App pointers are what RunVerifyCommands asks
// which subcommand was parsed.
struct TVerifyCommands {
  CLI::App* verify = nullptr;
  CLI::App* checkMedia = nullptr;
  std::string drive;
  std::string image;
  // -1 stands for the last session; RunVerify refuses 0, anything below -1 and anything above 99.
  int session = -1;
  bool all = false;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  // Negative means not given. Giving either one makes RunCheckMedia read a single range instead of
  // the sessions' volumes.
  int64_t from = -1, to = -1;
  int retries = 3;
  std::string plot;
};

namespace {

// Names read from a disc shown on a terminal: control characters escaped.
std::string Shown(const std::string& s) {
  std::string out;
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would compare below
  // 0x20 and be escaped. Here bytes from 0x80 up pass unchanged, while ESC (0x1B) becomes the four
  // characters \x1b.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* KindName(TFindingKind k) {
  switch (k) {
    case TFindingKind::Differs: return "differs";
    case TFindingKind::Unreadable: return "unreadable";
    case TFindingKind::Edited: return "edited";
    case TFindingKind::Structure: return "structure";
  }
  return "differs";
}

// An image file as a disc of one session from sector 0.
class TImageSource {
 public:
  // Only a regular file gets a sector count; a failed open or another file type leaves FSectors at
  // 0, which Ok() reports as false. The division drops an incomplete last sector: 5000 bytes count
  // as 2 sectors.
  explicit TImageSource(const std::string& Path) : FFd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (FFd >= 0 && ::fstat(FFd, &st) == 0 && S_ISREG(st.st_mode)) FSectors = static_cast<uint64_t>(st.st_size) / 2048;
  }
  ~TImageSource() {
    if (FFd >= 0) ::close(FFd);
  }
  // The object owns the descriptor and Source() hands out lambdas holding its address, so a copy
  // would close the descriptor twice.
  TImageSource(const TImageSource&) = delete;
  TImageSource& operator=(const TImageSource&) = delete;
  bool Ok() const { return FFd >= 0 && FSectors > 0; }
  // The Read and DiscSectors callbacks capture this, so the TImageSource must outlive the returned
  // source and whatever uses it.
  TSessionSource Source() {
    TSessionSource s;
    s.SessionsOnDisc = [] { return 1u; };
    s.SessionStart = [](uint8_t session, uint32_t& start) {
      start = 0;
      return session == 1;
    };
    s.Read = [this](uint32_t lba, uint16_t count, uint8_t* buf) {
      // The sum is formed in 64 bits, as a 32-bit one could wrap near the top of the address range
      // and pass the check.
      if (uint64_t{lba} + count > FSectors) return false;
      const size_t want = size_t{count} * 2048;
      size_t got = 0;
      // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped. A
      // return of 0 means the file ended early, for instance because it shrank after its size was
      // taken, and fails the read.
      while (got < want) {
        const ssize_t n = ::pread(FFd, buf + got, want - got, static_cast<off_t>(uint64_t{lba} * 2048 + got));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return true;
    };
    s.DiscSectors = [this] { return FSectors; };
    return s;
  }

 private:
  int FFd;
  uint64_t FSectors = 0;
};

// The JSON goes out as one string built beforehand. Paths and texts from the disc pass through
// JsonText there and through Shown in the plain form, so that odd characters in a file name upset
// neither a parser nor the terminal.
void PrintReport(const TVerifyReport& r, bool json) {
  if (json) {
    std::ostringstream j;
    j << "{\"sessions\": [";
    for (size_t i = 0; i < r.Sessions.size(); ++i) {
      const TSessionVerify& s = r.Sessions[i];
      j << (i ? ", " : "") << "{\"session\": " << s.Session << ", \"start\": " << s.Start
        << ", \"checksums\": " << (s.Recorded ? "true" : "false") << ", \"files\": " << s.Files
        << ", \"carried\": " << s.Carried << ", \"sectors\": " << s.Sectors << ", \"findings\": [";
      for (size_t k = 0; k < s.Findings.size(); ++k) {
        const TVerifyFinding& f = s.Findings[k];
        j << (k ? ", " : "") << "{\"kind\": \"" << KindName(f.Kind) << "\", \"path\": " << JsonText(f.Path)
          << ", \"sector\": " << f.Sector << ", \"text\": " << JsonText(f.Text) << "}";
      }
      j << "]}";
    }
    j << "], \"cancelled\": " << (r.Cancelled ? "true" : "false") << ", \"read_seconds\": " << r.ReadSeconds
      << ", \"exit\": " << r.ExitCode() << ", \"summary\": " << JsonText(r.Summary()) << "}\n";
    std::fputs(j.str().c_str(), stdout);
    return;
  }
  for (const TSessionVerify& s : r.Sessions) {
    std::printf("session %u (from sector %u): %llu %s %s", s.Session, s.Start, static_cast<unsigned long long>(s.Files),
                s.Files == 1 ? "file" : "files",
                s.Recorded ? "against recorded checksums" : "verified structurally: no recorded checksums");
    if (s.Carried)
      std::printf(", %llu of an earlier session checked there", static_cast<unsigned long long>(s.Carried));
    std::printf("\n");
    for (const TVerifyFinding& f : s.Findings) std::printf("  %s: %s\n", KindName(f.Kind), Shown(f.Text).c_str());
  }
  std::printf("%s\n", r.Summary().c_str());
}

// Settles the source first and the sessions second, then lets the verifier do the reading.
// Problems found before verification return through Fail with their own exit codes; after it the
// report supplies the code.
int RunVerify(const TVerifyCommands& o) {
  if (o.session == 0 || o.session < -1 || o.session > 99)
    return Fail("--session takes a session number from 1, or -1 for the last", kExitUsage);
  // Declared ahead of source and verifier so that it is destroyed after them; their callbacks
  // point into this object or the burner.
  std::unique_ptr<TImageSource> image;
  TVRLBurner burner;
  // Set before OpenDrive, so that messages raised while the drive is being opened are shown as
  // well.
  burner.OnDebugMessage = [&o](TObject*, const std::string& line, uint8_t) {
    if (o.verbose) std::cerr << line << "\n";
  };
  TSessionSource source;
  // An image path takes precedence: when one is given, no drive is opened and --drive has no
  // effect.
  if (!o.image.empty()) {
    image = std::make_unique<TImageSource>(o.image);
    if (!image->Ok()) return Fail("not a readable image file: " + o.image, kExitUsage);
    source = image->Source();
  } else {
    std::string error;
    if (!OpenDrive(burner, o.drive, error)) return Fail(error, kExitNoDrive);
    if (!burner.GetDiscInformation().Ready) return Fail("no readable disc in " + burner.DeviceID());
    source = DriveSessionSource(burner);
  }
  const uint32_t sessions = source.SessionsOnDisc();
  if (sessions == 0) return Fail("the disc holds no session to verify");
  std::vector<uint32_t> chosen;
  if (o.all) {
    for (uint32_t s = 1; s <= sessions && s <= 99; ++s) chosen.push_back(s);
  } else if (o.session > 0) {
    // Checked against the sessions really present: with two on the disc, --session 3 is refused
    // here rather than passed to the verifier.
    if (static_cast<uint32_t>(o.session) > sessions)
      return Fail(NoSuchSession(sessions, std::to_string(o.session)), kExitRefused);
    chosen.push_back(static_cast<uint32_t>(o.session));
  } else {
    chosen.push_back(sessions);
  }
  TDiscVerifier verifier(source);
  // The sectors the arrays name are read while the trees are read; the files
  // no array of these sessions names (carried ones) add to them after.
  std::optional<TProgressDisplay> progress;
  uint64_t last = 0;
  if (!o.quiet && !o.json)
    verifier.OnProgress = [&](uint64_t done, uint64_t total) {
      // Redraws at most once per 512 sectors (1 MiB), except that the final call, where done
      // equals total, gets through.
      if (done - last < 512 && done != total) return;
      last = done;
      // The display is created on the first report that passes the throttle, because the total is
      // not known earlier. Later reports set the total again, as it can grow while carried files
      // are added.
      if (!progress) progress.emplace(stderr, static_cast<int64_t>(total * 2048));
      else progress->SetTotal(static_cast<int64_t>(total * 2048));
      progress->Update(static_cast<int64_t>(done * 2048), 0);
    };
  verifier.Cancelled = [] { return Interrupted(); };
  const TVerifyReport report = verifier.Verify(chosen);
  // Finishes at the last amount shown, so a cancelled run does not appear complete. With no
  // display created there is nothing to finish.
  if (progress) progress->Finish(static_cast<int64_t>(last * 2048));
  PrintReport(report, o.json);
  return report.ExitCode();
}

// ---- check-media ----

struct TScan {
  uint32_t From = 0, To = 0;  // sectors checked, both included
  std::vector<TSpeedSample> Samples;
  std::vector<std::pair<uint32_t, uint32_t>> Unreadable;  // first and last sector of each range
  std::vector<std::pair<uint32_t, uint32_t>> Slow;
  double Median = 0;
  double Seconds = 0;
};

// Extends the last range when the sector follows it directly, otherwise opens a new one: 100, 101,
// 105 give 100-101 and 105-105. Sectors must arrive in ascending order, since only the last range
// is looked at.
void AddBad(TScan& s, uint32_t sector) {
  if (!s.Unreadable.empty() && s.Unreadable.back().second + 1 == sector) s.Unreadable.back().second = sector;
  else s.Unreadable.emplace_back(sector, sector);
}

// Works in stages: find the written extent, choose the ranges, read them in timed chunks, then
// derive the median and the slow stretches from the samples. Unreadable sectors do not end the
// scan; they are gathered and decide the exit code at the end.
int RunCheckMedia(const TVerifyCommands& o) {
  if (o.retries < 0 || o.retries > 20) return Fail("--retries takes 0 to 20", kExitUsage);
  TVRLBurner dev;
  dev.OnDebugMessage = [&o](TObject*, const std::string& line, uint8_t) {
    if (o.verbose) std::cerr << line << "\n";
  };
  std::string error;
  if (!OpenDrive(dev, o.drive, error)) return Fail(error, kExitNoDrive);
  if (!dev.GetDiscInformation().Ready) return Fail("no readable disc in " + dev.DeviceID());
  uint32_t lastSector = 0, length = 0;
  uint64_t written = 0;
  // ReadCapacity yields the address of the last sector, hence the + 1 for a count. If it fails or
  // gives 0, the drive's count of used blocks is taken instead.
  if (dev.ReadCapacity(lastSector, length) && lastSector > 0) written = uint64_t{lastSector} + 1;
  else written = dev.UsedBlocksOnDisc();
  if (written == 0) return Fail("the disc in " + dev.DeviceID() + " holds no written sector", kExitRefused);
  TScan scan;
  // The written area: each session's volume, from its first sector to the
  // last its descriptor counts (what lies between sessions, and the run-out
  // blocks of a track, never held data). --from and --to choose a range.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const auto last = static_cast<uint32_t>(std::min<uint64_t>(written - 1, UINT32_MAX));
  if (o.from >= 0 || o.to >= 0) {
    // The side not given falls back to sector 0 or the last written sector. Values are capped at
    // UINT32_MAX before the cast, which would otherwise cut off high bits and name a different
    // sector.
    ranges.emplace_back(o.from >= 0 ? static_cast<uint32_t>(std::min<int64_t>(o.from, UINT32_MAX)) : 0,
                        o.to >= 0 ? static_cast<uint32_t>(std::min<int64_t>(o.to, UINT32_MAX)) : last);
    if (ranges[0].first > ranges[0].second) return Fail("--from lies after --to", kExitUsage);
  } else {
    const TSessionSource source = DriveSessionSource(dev);
    const auto readOne = [&source](uint32_t lba, uint8_t* buf) { return source.Read(lba, 1, buf); };
    for (uint32_t n = 1; n <= source.SessionsOnDisc() && n <= 99; ++n) {
      uint32_t start = 0;
      // A session whose start cannot be found, or lies past the written area, is passed over and
      // the others are still read.
      if (!source.SessionStart(static_cast<uint8_t>(n), start) || start > last) continue;
      const TVolumeDescriptorSet set = ReadVolumeDescriptors(readOne, start, 21);
      uint64_t end = last;
      if (set.Primary && set.Primary->VolumeSpaceSize > 0) {
        const uint64_t size = set.Primary->VolumeSpaceSize;
        // Some writers count a later session's volume from sector 0.
        end = std::min<uint64_t>(start + size - 1 <= last ? start + size - 1 : size - 1, last);
      }
      // Keeps the ranges ascending and without overlap. The code below depends on it: From and To
      // come from the first and last range, and AddBad needs rising sectors.
      if (end >= start && (ranges.empty() || start > ranges.back().second))
        ranges.emplace_back(start, static_cast<uint32_t>(end));
    }
    if (ranges.empty()) ranges.emplace_back(0, last);
  }
  scan.From = ranges.front().first;
  scan.To = ranges.back().second;

  constexpr uint16_t kChunk = 31;
  uint64_t sectors = 0;
  for (const auto& [a, b] : ranges) sectors += uint64_t{b} - a + 1;
  // About 400 points along the disc, each of whole reads.
  const uint64_t bin = std::max<uint64_t>(kChunk, (sectors / 400 + kChunk - 1) / kChunk * kChunk);
  std::vector<uint8_t> buffer(size_t{kChunk} * 2048);
  using TClock = std::chrono::steady_clock;
  const auto begun = TClock::now();
  TProgressDisplay progress(stderr, static_cast<int64_t>(sectors * 2048));
  const bool show = !o.quiet && !o.json;
  bool stopped = false;
  uint64_t done = 0;
  for (const auto& [first, lastOfRange] : ranges) {
    // Started afresh for each range, so that no sample spans the gap between two sessions.
    TSpeedSample sample{first, 0, 0};
    double sampleSeconds = 0;
    // The position is 64 bits wide because a range may end at UINT32_MAX; a 32-bit counter would
    // wrap to 0 and never leave the loop.
    for (uint64_t at = first; at <= lastOfRange && !stopped;) {
      if (Interrupted()) {
        stopped = true;
        break;
      }
      const auto n = static_cast<uint16_t>(std::min<uint64_t>(kChunk, uint64_t{lastOfRange} - at + 1));
      const auto t0 = TClock::now();
      if (!dev.Read10(static_cast<uint32_t>(at), n, buffer.data(), uint32_t{n} * 2048)) {
        // Sector by sector, each with its retries: the range is named exactly.
        for (uint64_t s = at; s < at + n; ++s) {
          bool read = false;
          // The first pass is the plain read and the rest are retries, so 3 retries mean up to 4
          // single reads after the failed chunk. One success is enough to keep the sector off the
          // list.
          for (int t = 0; t <= o.retries && !read; ++t)
            read = dev.Read10(static_cast<uint32_t>(s), 1, buffer.data(), 2048);
          if (!read) AddBad(scan, static_cast<uint32_t>(s));
        }
      }
      // The time includes the sector-by-sector reads and retries, so a damaged stretch also shows
      // up as a drop in speed.
      sampleSeconds += std::chrono::duration<double>(TClock::now() - t0).count();
      sample.Sectors += n;
      at += n;
      done += n;
      // A sample closes when its bin is full or its range ends, so the last one of a range may be
      // shorter.
      if (sample.Sectors >= bin || at > lastOfRange) {
        // A sector is 2.048 kB in units of 1000 bytes: 930 sectors in 0.5 s come to about 3809
        // kB/s.
        sample.KBps = sampleSeconds > 0 ? static_cast<double>(sample.Sectors) * 2.048 / sampleSeconds : 0;
        scan.Samples.push_back(sample);
        sample = {static_cast<uint32_t>(std::min<uint64_t>(at, UINT32_MAX)), 0, 0};
        sampleSeconds = 0;
      }
      if (show) progress.Update(static_cast<int64_t>(done * 2048), 0);
    }
  }
  scan.Seconds = std::chrono::duration<double>(TClock::now() - begun).count();
  if (show) progress.Finish(static_cast<int64_t>(sectors * 2048));
  // Slow: under half the median speed of the disc.
  std::vector<double> speeds;
  // Copied out because nth_element reorders its input, while the samples must stay in disc order
  // for merging slow stretches and for the curve.
  for (const TSpeedSample& s : scan.Samples) speeds.push_back(s.KBps);
  if (!speeds.empty()) {
    std::nth_element(speeds.begin(), speeds.begin() + static_cast<ptrdiff_t>(speeds.size() / 2), speeds.end());
    // For an even number of samples this is the upper of the two middle values, not their mean.
    scan.Median = speeds[speeds.size() / 2];
  }
  for (const TSpeedSample& s : scan.Samples) {
    if (s.KBps >= scan.Median / 2) continue;
    const uint32_t end = s.First + s.Sectors - 1;
    // Slow samples that touch are joined into one stretch; one starting after a gap opens another.
    if (!scan.Slow.empty() && scan.Slow.back().second + 1 == s.First) scan.Slow.back().second = end;
    else scan.Slow.emplace_back(s.First, end);
  }
  const double average = scan.Seconds > 0 ? static_cast<double>(sectors) * 2.048 / scan.Seconds : 0;
  uint64_t bad = 0;
  for (const auto& [a, b] : scan.Unreadable) bad += uint64_t{b} - a + 1;
  if (!o.plot.empty()) {
    std::string why;
    if (!WriteSpeedPlot(o.plot, scan.From, scan.To, scan.Samples, scan.Unreadable, scan.Slow, why))
      return Fail("cannot write the plot " + o.plot + ": " + why);
  }
  // Averages the samples that start inside the stretch, each with equal weight. Stretches are
  // built from whole samples, so the start alone tells whether a sample belongs.
  const auto slowSpeed = [&scan](const std::pair<uint32_t, uint32_t>& r) {
    double sum = 0;
    int n = 0;
    for (const TSpeedSample& s : scan.Samples)
      if (s.First >= r.first && s.First <= r.second) sum += s.KBps, ++n;
    return n ? sum / n : 0;
  };
  if (o.json) {
    std::ostringstream j;
    j << "{\"from\": " << scan.From << ", \"to\": " << scan.To << ", \"seconds\": " << scan.Seconds
      << ", \"average_kbps\": " << static_cast<int64_t>(average)
      << ", \"median_kbps\": " << static_cast<int64_t>(scan.Median) << ", \"unreadable_sectors\": " << bad
      << ", \"unreadable\": [";
    for (size_t i = 0; i < scan.Unreadable.size(); ++i)
      j << (i ? ", " : "") << "[" << scan.Unreadable[i].first << ", " << scan.Unreadable[i].second << "]";
    j << "], \"slow\": [";
    for (size_t i = 0; i < scan.Slow.size(); ++i)
      j << (i ? ", " : "") << "{\"from\": " << scan.Slow[i].first << ", \"to\": " << scan.Slow[i].second
        << ", \"kbps\": " << static_cast<int64_t>(slowSpeed(scan.Slow[i])) << "}";
    j << "], \"speed\": [";
    for (size_t i = 0; i < scan.Samples.size(); ++i)
      j << (i ? ", " : "") << "[" << scan.Samples[i].First << ", " << static_cast<int64_t>(scan.Samples[i].KBps) << "]";
    j << "], \"stopped\": " << (stopped ? "true" : "false") << "}\n";
    std::fputs(j.str().c_str(), stdout);
  } else {
    std::printf("sectors %u-%u (%llu sectors, %.1f MiB) read in %.1f s: %.0f kB/s on average, median %.0f kB/s\n",
                scan.From, scan.To, static_cast<unsigned long long>(sectors),
                static_cast<double>(sectors) * 2048 / 1048576.0, scan.Seconds, average, scan.Median);
    for (const auto& [a, b] : scan.Unreadable)
      std::printf("unreadable: sectors %u-%u (%u %s, %d %s each)\n", a, b, b - a + 1, b == a ? "sector" : "sectors",
                  o.retries, o.retries == 1 ? "retry" : "retries");
    for (const auto& r : scan.Slow) std::printf("slow: sectors %u-%u at %.0f kB/s\n", r.first, r.second, slowSpeed(r));
    if (bad == 0) std::printf("every sector read\n");
    else std::printf("%llu unreadable sectors\n", static_cast<unsigned long long>(bad));
    if (!o.plot.empty()) std::printf("speed curve: %s\n", o.plot.c_str());
  }
  // Tested after the report is printed, so an interrupted scan still shows what it found; its exit
  // code takes precedence over the one for unreadable sectors.
  if (stopped) return Fail("interrupted before the end of the range", kExitInterrupted);
  return bad == 0 ? kExitOk : 1;
}

}  // namespace

// CLI11 keeps references to the bound fields and writes to them while parsing, so the caller must
// hold the returned object at least until parsing is done.
std::shared_ptr<TVerifyCommands> AddVerifyCommands(CLI::App& app) {
  auto o = std::make_shared<TVerifyCommands>();
  o->verify = app.add_subcommand(
      "verify", "Check sessions of a disc or an image file against the checksums they recorded, without the sources");
  o->verify->add_option("image", o->image, "Image file to verify instead of the disc in a drive");
  o->verify->add_option("--drive", o->drive,
                        "Drive ID (1:0:0), drive letter, or vdrive:STATEFILE; default the first drive");
  // The option is kept so that --all can exclude it: giving both is a parse error, and RunVerify
  // never has to choose between them.
  auto* session = o->verify->add_option("--session", o->session, "Session number to verify (default: the last)");
  o->verify->add_flag("--all", o->all, "Verify every session (a file carried into a later one is checked once)")
      ->excludes(session);
  o->verify->add_flag("--json", o->json, "Print the result as JSON");
  o->verify->add_flag("-q,--quiet", o->quiet, "No progress");
  o->verify->add_flag("-v,--verbose", o->verbose, "Print the library's log lines");

  o->checkMedia = app.add_subcommand(
      "check-media", "Read every sector of the written area: unreadable ranges and the read speed along the disc");
  o->checkMedia->add_option("--drive", o->drive,
                            "Drive ID (1:0:0), drive letter, or vdrive:STATEFILE; default the first drive");
  o->checkMedia->add_option("--from", o->from, "First sector to read (default 0)");
  o->checkMedia->add_option("--to", o->to, "Last sector to read (default the last written)");
  o->checkMedia->add_option("--retries", o->retries, "Reads more of a sector that failed (default 3)");
  o->checkMedia->add_option("--plot", o->plot, "Write the read speed along the disc as a PNG image");
  o->checkMedia->add_flag("--json", o->json, "Print the result as JSON");
  o->checkMedia->add_flag("-q,--quiet", o->quiet, "No progress");
  o->checkMedia->add_flag("-v,--verbose", o->verbose, "Print the library's log lines");
  return o;
}

// Call it after app has parsed the command line and while app still exists, as it owns both
// subcommands. When neither was given, code is left untouched.
bool RunVerifyCommands(const TVerifyCommands& o, int& code) {
  if (o.verify->parsed()) {
    code = RunVerify(o);
    return true;
  }
  if (o.checkMedia->parsed()) {
    code = RunCheckMedia(o);
    return true;
  }
  return false;
}

}  // namespace vrlb
