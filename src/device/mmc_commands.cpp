// The command set: one request block per command, CDB bytes in one place.
// Layouts follow SPC-3 (TEST UNIT READY, REQUEST SENSE, INQUIRY, MODE
// SENSE/SELECT (10)) and MMC-5.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/mmc_opcodes.h"
#include "device/unit_buffers.h"
#include "device/zrDrvLib.h"
#include "platform/ByteOrder.h"

namespace vrlb {

// Builds SCSI/MMC command blocks and sends them to the optical drive. Each command starts from
// Block(), which fills in the parts they share, then sets its own CDB bytes and passes the block
// to ExecScsiCommand. That call's return value tells only whether the block was sent, so the bool
// commands judge success by SRB_Status afterwards. Several commands move their data through the
// process-wide buffers defined here, so an answer must be used or copied before the next command
// that shares its buffer, and two commands must not overlap.
uint8_t buf1[500] = {};
// 65284 is FF04h, so a length clamped to this size still fits the 16-bit length field of the MODE
// commands.
uint8_t buf2[65284] = {};
uint8_t buf3[256] = {};
uint8_t FormatCapacityData[28] = {};
uint8_t ConfigurationData[114] = {};
uint8_t TOCData[114] = {};

namespace {

// The event flag makes ExecScsiCommand create a completion event and wait on it for up to the
// timeout. The direction bits must agree with the command, and a command without data sets
// neither.
constexpr uint8_t kNoData = SRB_EVENT_NOTIFY;
constexpr uint8_t kDataIn = SRB_EVENT_NOTIFY | SRB_DIR_IN;
constexpr uint8_t kDataOut = SRB_EVENT_NOTIFY | SRB_DIR_OUT;

// Starts a zeroed block, so a CDB byte that a command doesn't set goes out as 0. The CDB length
// follows from the operation code: 5Ah gives 10 bytes, BEh gives 12. Const is cast away because
// one pointer field serves both directions. ExecScsiCommand later puts the LUN in the top three
// bits of CDB byte 1, so commands can use only its low five.
TSRB_ExecSCSICmd Block(TOpCode op, uint8_t flags, const uint8_t* data = nullptr, uint32_t length = 0) {
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = flags;
  srb.SRB_CDBLen = CdbLength(op);
  srb.SRB_SenseLen = 32;
  srb.SRB_BufLen = length;
  srb.SRB_BufPointer = const_cast<uint8_t*>(data);
  srb.CDBByte[0] = op;
  return srb;
}

// Big-endian field of the answer to host order, in place.
void Host16(uint8_t* p) {
  const uint16_t v = GetBE16(p);
  std::memcpy(p, &v, 2);
}

void Host32(uint8_t* p) {
  const uint32_t v = GetBE32(p);
  std::memcpy(p, &v, 4);
}

}  // namespace

// The timeout is a request: ExecScsiCommand raises anything below 10000 to 10000. WaitForReady
// ignores this result in its polling loops and goes by the sense bytes instead.
bool TSCSIDevice::TestUnitReady(int32_t Timeout) {
  auto srb = Block(OP_TEST_UNIT_READY, kNoData);
  ExecScsiCommand(srb, Timeout);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::RequestSense(uint8_t* Buffer, uint8_t Length) {
  auto srb = Block(OP_REQUEST_SENSE, kDataIn, Buffer, Length);
  srb.CDBByte[4] = Length;
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

// False means either that the command failed or that the drive had no media event to report. Event
// and Status are then left as they were.
bool TSCSIDevice::GetMediaEvent(uint8_t& Event, uint8_t& Status, int32_t Timeout) {
  // Event header (4 bytes) and the media event descriptor (4 bytes).
  uint8_t data[8] = {};
  auto srb = Block(OP_GET_EVENT_STATUS, kDataIn, data, sizeof data);
  srb.CDBByte[1] = 0x01;  // Immed: polled
  srb.CDBByte[4] = 0x10;  // notification class request: media
  PutBE16(&srb.CDBByte[7], sizeof data);
  ExecScsiCommand(srb, Timeout);
  if (srb.SRB_Status != SS_COMP) return false;
  // NEA set, another class, or a descriptor shorter than the media one:
  // the drive gave no media event.
  if ((data[2] & 0x80) || (data[2] & 0x07) != 0x04 || GetBE16(data) < 6) return false;
  Event = data[4] & 0x0F;
  Status = data[5];
  return true;
}

bool TSCSIDevice::Inquiry() {
  auto srb = Block(OP_INQUIRY, kDataIn, FInquiryData, 128);
  srb.CDBByte[4] = 0x80;
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

// The answer arrives in buf2 and is copied out only on success; after a failure Buffer holds zeros
// in its first ClearLength + 1 bytes. Buffer needs room for that many bytes and also for the whole
// clamped allocation length, since the copy doesn't depend on how much the drive returned.
bool TSCSIDevice::ModeSense10(uint8_t PageCode, uint8_t* Buffer, uint32_t ClearLength, uint32_t AllocLength,
                              bool Defaults) {
  // buf2 bounds what one MODE SENSE can move; the CDB field holds 16 bits.
  const uint32_t alloc = std::min<uint32_t>(AllocLength, sizeof buf2);
  std::memset(Buffer, 0, ClearLength + 1);
  auto srb = Block(OP_MODE_SENSE_10, kDataIn, buf2, alloc);
  // The top two bits select which values are returned: 10b asks for the defaults, 00b for the
  // current ones. Page 2Ah with Defaults becomes AAh.
  srb.CDBByte[2] = static_cast<uint8_t>(PageCode | (Defaults ? 0x80 : 0x00));
  PutBE16(&srb.CDBByte[7], alloc);
  ExecScsiCommand(srb, kTimeoutModeSense);
  if (srb.SRB_Status != SS_COMP) return false;
  std::memcpy(Buffer, buf2, alloc);
  return true;
}

// Goes through buf2 as well, so it overwrites the raw answer of the last MODE SENSE.
bool TSCSIDevice::ModeSelect10(const uint8_t* Buffer, uint32_t Length) {
  const uint32_t len = std::min<uint32_t>(Length, sizeof buf2);
  std::memcpy(buf2, Buffer, len);
  auto srb = Block(OP_MODE_SELECT_10, kDataOut, buf2, len);
  srb.CDBByte[1] = 0x10;  // PF: the data holds pages in the standard format
  srb.CDBByte[8] = static_cast<uint8_t>(len);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::GetConfiguration(uint8_t RequestType, uint16_t StartingFeature, uint8_t* Buffer,
                                   uint32_t AllocLength) {
  auto srb = Block(OP_GET_CONFIGURATION, kDataIn, Buffer, AllocLength);
  srb.CDBByte[1] = RequestType;
  srb.CDBByte[3] = static_cast<uint8_t>(StartingFeature);
  srb.CDBByte[8] = static_cast<uint8_t>(AllocLength);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SetStreaming(const uint8_t* Buffer, uint16_t Length) {
  auto srb = Block(OP_SET_STREAMING, kDataOut, Buffer, Length);
  PutBE16(&srb.CDBByte[9], Length);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::GetWriteSpeedDescriptors(std::vector<TWriteSpeedDescriptor>& Speeds) {
  Speeds.clear();
  // An answer of its own (not a shared buffer): the list is read while
  // another command's data may still be wanted.
  constexpr uint16_t kMaxDescriptors = 64;
  // Room for an 8-byte header and 64 descriptors of 16 bytes, 1032 bytes in all.
  std::vector<uint8_t> data(8 + 16 * size_t{kMaxDescriptors}, 0);
  auto srb = Block(OP_GET_PERFORMANCE, kDataIn, data.data(), static_cast<uint32_t>(data.size()));
  PutBE16(&srb.CDBByte[8], kMaxDescriptors);
  srb.CDBByte[10] = 0x03;  // write speed descriptors
  ExecScsiCommand(srb, kTimeoutCommand);
  if (srb.SRB_Status != SS_COMP) return false;
  // The length counts the bytes after itself; whole descriptors only, and no
  // more than were asked for.
  const uint32_t length = GetBE32(data.data());
  // Four of the counted bytes are the rest of the header. A length of 52 gives (52 - 4) / 16 = 3
  // descriptors; a length below 4 gives none instead of wrapping around.
  const size_t count = std::min<size_t>(length >= 4 ? (length - 4) / 16 : 0, kMaxDescriptors);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* d = data.data() + 8 + 16 * i;
    // Filled by position, so the order of the members in TWriteSpeedDescriptor must stay that of
    // the answer.
    const TWriteSpeedDescriptor w{GetBE32(d + 4), GetBE32(d + 8), GetBE32(d + 12)};
    // An entry with no write speed is dropped, so the list can be empty although the call returns
    // true.
    if (w.WriteKBps != 0) Speeds.push_back(w);
  }
  // Fastest first, so the front element is the highest write speed.
  std::sort(Speeds.begin(), Speeds.end(),
            [](const TWriteSpeedDescriptor& a, const TWriteSpeedDescriptor& b) { return a.WriteKBps > b.WriteKBps; });
  return true;
}

// Speed is meant to be an entry from GetWriteSpeedDescriptors, whose end address and write speed
// go back to the drive. Bytes 0 to 7 stay zero, which makes the start address 0.
bool TSCSIDevice::SetWriteStreaming(const TWriteSpeedDescriptor& Speed, uint32_t ReadKBps) {
  // One performance descriptor (MMC-6 6.39.3.1): from sector 0 to the end
  // the drive named, so many kB per 1000 ms.
  uint8_t d[28] = {};
  PutBE32(d + 8, Speed.EndLba);
  PutBE32(d + 12, ReadKBps);
  PutBE32(d + 16, 1000);
  PutBE32(d + 20, Speed.WriteKBps);
  PutBE32(d + 24, 1000);
  return SetStreaming(d, sizeof d);
}

bool TSCSIDevice::SendDVDStructure(uint8_t Format, const uint8_t* Buffer, uint16_t Length) {
  auto srb = Block(OP_SEND_DVD_STRUCTURE, kDataOut, Buffer, Length);
  srb.CDBByte[7] = Format;
  PutBE16(&srb.CDBByte[8], Length);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SendDVDStructureTimeStamp(TDateTime When) {
  // Time stamp structure (format 0Fh): length word 20, four reserved bytes, then
  // "yyyymmddhhnnss" in ASCII.
  std::memset(buf1, 0, 498);
  // The length word doesn't count itself: 2 + 4 reserved bytes and 14 digits make 20, while the
  // whole transfer is 22.
  PutBE16(buf1, 0x0014);
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(When, y, mo, d, h, mi, s, ms);
  char text[32];
  // Zero padding keeps the text at 14 digits, and the modulo holds the year to four: 2 January
  // 2024, 03:04:05 becomes 20240102030405. The copy below leaves out the terminator.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", y % 10000, mo, d, h, mi, s);
  std::memcpy(buf1 + 8, text, 14);
  return SendDVDStructure(0x0F, buf1, 22);
}

// Only the allocation length is set, so the format, layer and address fields all go out as 0.
bool TSCSIDevice::ReadDVDStructure(uint8_t* Buffer, uint16_t Length) {
  auto srb = Block(OP_READ_DVD_STRUCTURE, kDataIn, Buffer, Length);
  PutBE16(&srb.CDBByte[8], Length);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

// The transfer is 16 bytes whatever the caller passes as the last argument, so ParameterList must
// have that many readable.
bool TSCSIDevice::FormatUnit(uint8_t FormatByte, const uint8_t* ParameterList, uint32_t) {
  auto srb = Block(OP_FORMAT_UNIT, kDataOut, ParameterList, 16);
  srb.CDBByte[1] = FormatByte;
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

// Unlike its neighbours it returns ExecScsiCommand's own value: 1 once the command was sent, even
// if the drive refused it, or kNotSent.
int32_t TSCSIDevice::Rewind() {
  auto srb = Block(OP_REWIND_UNIT, kNoData);
  return ExecScsiCommand(srb, kTimeoutCommand);
}

// Mind the sense of the argument: true allows removal again, false locks the medium in.
bool TSCSIDevice::LockMedium(bool Unlock) {
  auto srb = Block(OP_PREVENT_ALLOW_REMOVAL, kNoData);
  srb.CDBByte[4] = Unlock ? 0x00 : 0x01;
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::LoadMedium(bool Eject) {
  auto srb = Block(OP_START_STOP_UNIT, kNoData);
  srb.CDBByte[4] = Eject ? 0x02 : 0x03;  // LoEj, with Start when loading
  ExecScsiCommand(srb, kTimeoutMediumLoad);
  return srb.SRB_Status == SS_COMP;
}

// Blocks and ByteLength aren't checked against each other, so the caller must keep them in step:
// 16 blocks of 2048 bytes need 32768.
bool TSCSIDevice::Read10(uint32_t Lba, uint16_t Blocks, uint8_t* Buffer, uint32_t ByteLength) {
  auto srb = Block(OP_READ_10, kDataIn, Buffer, ByteLength);
  PutBE32(&srb.CDBByte[2], Lba);
  PutBE16(&srb.CDBByte[7], Blocks);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

// Byte1, Byte9 and Byte10 choose the sector type and the parts of each sector to return, so
// ByteLength has to be worked out from the same choice.
bool TSCSIDevice::ReadCD(uint32_t Lba, uint16_t Blocks, uint8_t* Buffer, uint32_t ByteLength, uint8_t Byte1,
                         uint8_t Byte9, uint8_t Byte10) {
  auto srb = Block(OP_READ_CD, kDataIn, Buffer, ByteLength);
  srb.CDBByte[1] = Byte1;
  PutBE32(&srb.CDBByte[2], Lba);
  // The length field is 24 bits wide from byte 6; that byte stays 0, as Blocks has only 16 bits.
  PutBE16(&srb.CDBByte[7], Blocks);
  srb.CDBByte[9] = Byte9;
  srb.CDBByte[10] = Byte10;
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

// The caller supplies the request flags here, including the data direction, where the other
// commands use the fixed constants.
bool TSCSIDevice::Write10(uint32_t Lba, uint16_t Blocks, const uint8_t* Buffer, uint32_t ByteLength, uint8_t Flags) {
  auto srb = Block(OP_WRITE_10, Flags, Buffer, ByteLength);
  PutBE32(&srb.CDBByte[2], Lba);
  PutBE16(&srb.CDBByte[7], Blocks);
  ExecScsiCommand(srb, kTimeoutWrite);
  // A block sent without the event flag may still be pending when the call returns.
  return srb.SRB_Status == SS_COMP || srb.SRB_Status == SS_PENDING;
}

bool TSCSIDevice::Blank(uint8_t BlankType, bool Immediate) {
  auto srb = Block(OP_BLANK, kNoData);
  srb.CDBByte[1] = static_cast<uint8_t>(BlankType | (Immediate ? 0x10 : 0x00));
  ExecScsiCommand(srb, kTimeoutBlank);
  return srb.SRB_Status == SS_COMP || srb.SRB_Status == SS_PENDING;
}

bool TSCSIDevice::ReserveTrack(uint32_t Blocks) {
  auto srb = Block(OP_RESERVE_TRACK, kDataIn, buf1, 8);
  PutBE32(&srb.CDBByte[5], Blocks);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::CloseTrack(bool Track, bool Immediate) {
  return CloseTrackSession(Track ? kCloseTrack : kCloseSession, 0, Immediate);
}

// With Immediate the drive answers before the closing is done, so true then means only that it was
// accepted.
bool TSCSIDevice::CloseTrackSession(uint8_t Function, uint16_t Track, bool Immediate) {
  auto srb = Block(OP_CLOSE_TRACK_SESSION, kNoData);
  srb.CDBByte[1] = Immediate ? 0x01 : 0x00;
  srb.CDBByte[2] = static_cast<uint8_t>(Function & 0x07);
  srb.CDBByte[4] = static_cast<uint8_t>(Track >> 8);
  srb.CDBByte[5] = static_cast<uint8_t>(Track & 0xFF);
  ExecScsiCommand(srb, kTimeoutCloseTrack);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::FlushCache(uint32_t Timeout, bool Immediate) {
  auto srb = Block(OP_SYNCHRONIZE_CACHE, kNoData);
  srb.CDBByte[1] = Immediate ? 0x02 : 0x00;
  // Without the clamp a huge unsigned timeout would turn negative, and ExecScsiCommand would raise
  // it to its 10000 minimum: the longest wait would become the shortest.
  ExecScsiCommand(srb, static_cast<int32_t>(std::min<uint32_t>(Timeout, INT32_MAX)));
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SendOPC() {
  auto srb = Block(OP_SEND_OPC_INFORMATION, kNoData);
  srb.CDBByte[1] = 0x01;
  ExecScsiCommand(srb, kTimeoutCalibration);
  return srb.SRB_Status == SS_COMP;
}

// Zero stands for maximum speed. 8 units give 1416 kB/s; 370 is the last value that fits, at
// 65490, and 371 wraps to 131.
bool TSCSIDevice::SetCDSpeed(uint32_t ReadSpeed, uint32_t WriteSpeed) {
  // Speeds in kB/s at 177 per unit; FFFFh asks for the drive's maximum. Only
  // the low 16 bits of a product fit the field.
  auto field = [](uint32_t x) { return x == 0 ? 0xFFFFu : (x * 177u) & 0xFFFFu; };
  auto srb = Block(OP_SET_CD_SPEED, kNoData);
  PutBE16(&srb.CDBByte[2], field(ReadSpeed));
  PutBE16(&srb.CDBByte[4], field(WriteSpeed));
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::ReadCapacity(uint32_t& LastBlock, uint32_t& BlockLength) {
  auto srb = Block(OP_READ_CAPACITY, kDataIn, buf1, 8);
  ExecScsiCommand(srb, kTimeoutCommand);
  if (srb.SRB_Status != SS_COMP) return false;
  // This is the address of the last block, not a count; the medium has one block more.
  LastBlock = GetBE32(buf1);
  BlockLength = GetBE32(buf1 + 4);
  return true;
}

bool TSCSIDevice::ReadBufferCapacity(uint32_t& BufferLength, uint32_t& FreeLength) {
  std::memset(buf1, 0, 32);
  auto srb = Block(OP_READ_BUFFER_CAPACITY, kDataIn, buf1, 32);
  srb.CDBByte[8] = 0x20;
  ExecScsiCommand(srb, kTimeoutCommand);
  if (srb.SRB_Status != SS_COMP) return false;
  BufferLength = GetBE32(buf1 + 4);
  FreeLength = GetBE32(buf1 + 8);
  // Two separate relaxed stores: another thread may see the new size beside the old free length. A
  // failed command leaves both members unchanged.
  FDeviceBufferSize.store(BufferLength, std::memory_order_relaxed);
  FDeviceFreeBufferSize.store(FreeLength, std::memory_order_relaxed);
  return true;
}

bool TSCSIDevice::GetFormatCapacity(uint32_t& Blocks, uint32_t& BlockLength) {
  std::memset(FormatCapacityData, 0, sizeof FormatCapacityData);
  auto srb = Block(OP_READ_FORMAT_CAPACITIES, kDataIn, FormatCapacityData, sizeof FormatCapacityData);
  srb.CDBByte[8] = 0x1C;
  ExecScsiCommand(srb, kTimeoutCommand);
  if (srb.SRB_Status != SS_COMP) return false;
  // Block length first: callers may pass the same variable for both and want the count.
  BlockLength = static_cast<uint32_t>((FormatCapacityData[10] << 8) | FormatCapacityData[11]);
  // The first descriptor follows a 4-byte header: its block count is in bytes 4 to 7, and the low
  // 16 bits of its block length in bytes 10 and 11, where 08h 00h reads as 2048.
  Blocks = GetBE32(FormatCapacityData + 4);
  return true;
}

bool TSCSIDevice::ReadTrackInformation(uint8_t Track) {
  std::memset(&FTrackInfo, 0, sizeof FTrackInfo);
  // The answer lands directly in the structure, so its members must match the wire layout byte for
  // byte, without padding.
  auto* raw = reinterpret_cast<uint8_t*>(&FTrackInfo);
  auto srb = Block(OP_READ_TRACK_INFORMATION, kDataIn, raw, sizeof FTrackInfo);
  srb.CDBByte[1] = 0x01;  // address is a track number; 255 names the incomplete track
  PutBE32(&srb.CDBByte[2], Track);
  srb.CDBByte[8] = 0x26;
  ExecScsiCommand(srb, kTimeoutTrackInformation);
  if (srb.SRB_Status != SS_COMP) return false;
  Host16(raw);
  // Converts the six 32-bit fields at offsets 8 to 28. Together with the length word above this
  // must happen once per answer, since a second pass on a little-endian host would swap the bytes
  // back. After a failure nothing is converted.
  for (size_t off = 8; off <= 28; off += 4) Host32(raw + off);
  return true;
}

bool TSCSIDevice::ReadDiscInformationRaw(uint8_t* Buffer, uint32_t Length) {
  std::memset(DiscInfo, 0, sizeof DiscInfo);
  auto srb = Block(OP_READ_DISC_INFORMATION, kDataIn, Buffer, Length);
  srb.CDBByte[8] = static_cast<uint8_t>(Length & 0xFF);
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

// Msf makes the drive give addresses as minute, second and frame instead of block numbers, so the
// caller must decode Buffer to match.
bool TSCSIDevice::ReadTOC(uint8_t Format, uint8_t* Buffer, uint32_t AllocLength, uint8_t TrackOrSession, bool Msf,
                          uint8_t Control) {
  auto srb = Block(OP_READ_TOC_PMA_ATIP, kDataIn, Buffer, AllocLength);
  srb.CDBByte[1] = Msf ? 0x02 : 0x00;
  srb.CDBByte[2] = Format;
  srb.CDBByte[6] = TrackOrSession;
  srb.CDBByte[8] = static_cast<uint8_t>(AllocLength);
  srb.CDBByte[9] = Control;
  ExecScsiCommand(srb, kTimeoutCommand);
  return srb.SRB_Status == SS_COMP;
}

}  // namespace vrlb
