// Closing what a write left open, by the medium's own close functions.
#include "device/unit_buffers.h"
#include "device/zrDrvLib.h"
#include "platform/Clock.h"

namespace vrlb {

const TMediumRules& TSCSIDevice::MediumRules() {
  const uint8_t code = DiscType();
  // DiscType asked GET CONFIGURATION first; its profile tells apart what one
  // code covers (the two DVD-RW recording modes). A drive without profiles is
  // known by the code it gave from the ATIP.
  const TMediumRules& byProfile = RulesOfProfile(CurrentProfileOfConfiguration());
  return byProfile.Code == code && code != dtUnknown ? byProfile : RulesOfCode(code);
}

bool TSCSIDevice::DiscIsClosed(const TMediumRules& Rules) {
  if (Rules.Family != TMediumFamily::None && !Rules.Writable()) return true;
  // A random-writable disc with data says "complete" and still takes a new
  // session written over it.
  if (!Rules.Sequential()) return false;
  return ReadDiscInformation() && (DiscInfo[2] & 0x03) == 2;
}

bool TSCSIDevice::CloseSession(bool CloseDisc, int Attempts) {
  const TMediumRules& use = MediumRules();
  auto attempt = [this, Attempts](uint8_t Function, uint16_t Track) {
    for (int n = 0; n < Attempts; ++n) {
      if (CloseTrackSession(Function, Track, fImmedCT)) return true;
      // Busy or becoming ready: wait a second and ask again; any other
      // refusal is asked once more and then believed.
      if (!FTargetBusy && FLastSense[12] != 0x04) return CloseTrackSession(Function, Track, fImmedCT);
      Sleep(1000);
    }
    return false;
  };
  // DVD+R and BD-R: the track written into first, by its number (the
  // incomplete track's), then the session or the whole disc.
  if (use.CloseTrackFn != kCloseNone && use.Strategy == TWriteStrategy::SequentialPlus && ReadTrackInformation(255) &&
      (FTrackInfo.DataMode & 0x40) == 0 && FTrackInfo.NextWritable != FTrackInfo.TrackStart) {
    const auto track = static_cast<uint16_t>(FTrackInfo.TrackNumberMsb << 8 | FTrackInfo.TrackNumber);
    if (!attempt(use.CloseTrackFn, track)) return false;
  }
  const uint8_t function = CloseDisc ? use.CloseDiscFn : use.CloseSessionFn;
  if (function == kCloseNone) return true;
  return attempt(function, 0);
}

}  // namespace vrlb
