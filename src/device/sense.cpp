// Turning a failed request into text: status bytes first, then the sense data.
#include <cstring>

#include "catalogue/zrConst.h"
#include "device/sense_data.h"
#include "device/zrDrvLib.h"

namespace vrlb {

// Turns the outcome of a request into text for the user and keeps it as the device's last error.
// DecodeSense is the entry: it gets a first text from the three status bytes through GetAspiError,
// replaces a check condition by the text of the sense key, stores the result in FLastError and
// then has AdditionalSenseInformation append the additional sense. That order matters, because the
// last step extends FLastError and does not set it. FTargetBusy is recomputed on each status
// decode and is true only after a busy target.
std::string TSCSIDevice::GetAspiError(uint8_t Status, uint8_t HaStat, uint8_t TargStat) {
  FTargetBusy = false;
  switch (Status) {
    case SS_PENDING:
    case SS_COMP: return LoadResString(ERR_NONE);
    case SS_ABORTED:
    case SS_ABORT_FAIL: return LoadResString(ERR_ABORTED);
    // Only this status looks deeper: the host adapter status comes first, and the target status
    // counts only when the adapter reports no trouble.
    case SS_ERR:
      switch (HaStat) {
        case HASTAT_OK:
          switch (TargStat) {
            // A request that failed although the target says GOOD is treated like a check
            // condition, so DecodeSense goes on to the sense data for the reason.
            case STATUS_GOOD:
            case STATUS_CHKCOND: return LoadResString(ERR_CHECKCONDITION);
            case STATUS_BUSY: FTargetBusy = true; return LoadResString(ERR_TARGETBUSY);
            case STATUS_RESCONF: return LoadResString(ERR_TARGETCONFLICT);
            case STATUS_QUEUEFULL: return LoadResString(ERR_QUEFULL);
            default: return LoadResString(ERR_UNKNOWN);
          }
        case HASTAT_TIMEOUT: return LoadResString(ERR_TIMEOUT);
        case HASTAT_COMMAND_TIMEOUT: return LoadResString(ERR_SRBTIMEOUT);
        case HASTAT_MESSAGE_REJECT: return LoadResString(ERR_MESSAGEREJECT);
        case HASTAT_BUS_RESET: return LoadResString(ERR_BUSRESET);
        case HASTAT_PARITY_ERROR: return LoadResString(ERR_PARITYERR);
        case HASTAT_REQUEST_SENSE_FAILED: return LoadResString(ERR_REQUESTSENSEFAILED);
        case HASTAT_SEL_TO: return LoadResString(ERR_SELECTIONTIMEOUT);
        case HASTAT_DO_DU: return LoadResString(ERR_DATAOVERRUN);
        case HASTAT_BUS_FREE: return LoadResString(ERR_UNEXPECTEDBUSFREE);
        // Adapter failures the SG_IO layer reports beyond ASPI's codes.
        case HASTAT_ADAPTER_ERROR: return LoadResString(ERR_ADAPTERERROR);
        case HASTAT_ADAPTER_BUSY: return LoadResString(ERR_ADAPTERBUSY);
        case HASTAT_ADAPTER_ABORTED: return LoadResString(ERR_ABORTEDCOMMAND);
        case HASTAT_TARGET_FAILURE: return LoadResString(ERR_HARDWAREERROR);
        case HASTAT_NEXUS_FAILURE: return LoadResString(ERR_TARGETCONFLICT);
        case HASTAT_MEDIUM_ERROR: return LoadResString(ERR_MEDIUMERROR);
        default: return LoadResString(ERR_UNKNOWN);
      }
    case SS_INVALID_CMD: return LoadResString(ERR_INVALIDREQUEST);
    case SS_INVALID_HA: return LoadResString(ERR_INVALIDHA);
    case SS_NO_DEVICE: return LoadResString(ERR_NODEVICE);
    case SS_INVALID_SRB: return LoadResString(ERR_INVALIDSRB);
    case SS_BUFFER_ALIGN: return LoadResString(ERR_BUFFERALIGNMENT);
    case SS_ASPI_IS_BUSY: return LoadResString(ERR_ASPIBUSY);
    case SS_BUFFER_TO_BIG: return LoadResString(ERR_BUFFERTOOBIG);
    default: return LoadResString(ERR_UNKNOWN);
  }
}

namespace {

// Text of the sense key; `keep` (CHECK CONDITION) for the keys that have none.
std::string SenseKeyText(const TSenseView& sense, const std::string& keep) {
  switch (sense.Key()) {
    case 0x0:
      // Key 0 can still carry flags. If several are set the first test wins: filemark, then end of
      // medium, then incorrect length.
      if (sense.Filemark()) return LoadResString(ERR_FILEMARK);
      if (sense.EndOfMedium()) return LoadResString(ERR_ENDOFMEDIA);
      if (sense.IncorrectLength()) return LoadResString(ERR_ILLEGALLENGTH);
      return AdditionalSenseText(0, 0);
    case 0x1: return LoadResString(ERR_RECOVEREDERROR);
    case 0x2: return LoadResString(ERR_NOTREADY);
    case 0x3: return LoadResString(ERR_MEDIUMERROR);
    case 0x4: return LoadResString(ERR_HARDWAREERROR);
    case 0x5: return LoadResString(ERR_ILLEGALREQUEST);
    case 0x6: return LoadResString(ERR_UNITATTENTION);
    case 0x7: return LoadResString(ERR_DATAPROTECT);
    case 0x8: return LoadResString(ERR_ERASECHECK);
    case 0xA: return LoadResString(ERR_COPYABORTED);
    case 0xB: return LoadResString(ERR_ABORTEDCOMMAND);
    case 0xD: return LoadResString(ERR_VOLUMEOVERFLOW);
    case 0xE: return LoadResString(ERR_MISCOMPARE);
    case 0xF: return LoadResString(ERR_RESERVED);
    default: return keep;  // 9 (vendor specific) and 0Ch
  }
}

// Passing the size of the whole area keeps the parser inside it, whatever lengths the sense data
// claims.
TSenseView SenseOf(const TSRB_ExecSCSICmd& SRB) { return TSenseView::Of(SRB.SenseArea, sizeof SRB.SenseArea); }

}  // namespace

// Text receives the message without the additional sense; FLastError gets the same message and may
// be extended.
void TSCSIDevice::DecodeSense(const TSRB_ExecSCSICmd& SRB, std::string& Text) {
  Text = GetAspiError(SRB.SRB_Status, SRB.SRB_HaStat, SRB.SRB_TargStat);
  // The decision is made on the text, so the ERR_CHECKCONDITION string must differ from the others
  // GetAspiError returns; an equal one would be decoded as sense data too.
  if (Text == LoadResString(ERR_CHECKCONDITION)) {
    const TSenseView sense = SenseOf(SRB);
    // A zero first byte means no sense data arrived. The raw byte is tested, while the format
    // tests ignore the VALID bit: F0h counts as 70h, fixed format.
    if (SRB.SenseArea[0] == 0) Text = LoadResString(ERR_NONE);
    else if (sense.Fixed() || sense.Descriptor()) Text = SenseKeyText(sense, Text);
    else Text = LoadResString(ERR_UNKNOWN);
  }
  FLastError = Text;
  AdditionalSenseInformation(SRB);
}

// Runs for successful requests too, so FLastSense reflects the latest decoded request and not the
// latest failure.
void TSCSIDevice::AdditionalSenseInformation(const TSRB_ExecSCSICmd& SRB) {
  const TSenseView sense = SenseOf(SRB);
  std::string s = AdditionalSenseText(sense.Asc, sense.Ascq);
  // Both arrays must hold at least SENSE_LEN bytes.
  std::memcpy(FLastSense, SRB.SenseArea, SENSE_LEN);
  // Codes without a text are shown as decimal numbers: ASC 3Ah with ASCQ 00h would become "58,0".
  if (s.empty()) s = std::to_string(sense.Asc) + "," + std::to_string(sense.Ascq);
  // In fixed format an additional length of 0 means no code was delivered, so nothing is appended;
  // a zeroed sense area therefore leaves FLastError as it was.
  if (sense.HasAdditionalSense()) FLastError += " (" + s + ")";
}

}  // namespace vrlb
