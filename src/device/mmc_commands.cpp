// The MMC command set: one request block per command, CDB bytes in one place.
// Layouts follow SPC-3 (INQUIRY, MODE SENSE/SELECT (10)) and MMC-5.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/zrDrvLib.h"
#include "platform/ByteOrder.h"

namespace vrlb {

uint8_t buf1[500] = {};
uint8_t buf2[65284] = {};
uint8_t buf3[256] = {};
uint8_t FormatCapacityData[28] = {};
uint8_t ConfigurationData[114] = {};
uint8_t TOCData[114] = {};

namespace {

constexpr uint8_t kNoData = SRB_EVENT_NOTIFY;
constexpr uint8_t kDataIn = SRB_EVENT_NOTIFY | SRB_DIR_IN;
constexpr uint8_t kDataOut = SRB_EVENT_NOTIFY | SRB_DIR_OUT;

// CDB length from the operation code's group (SPC-3 4.3.4.1).
uint8_t CdbLength(uint8_t op) {
  if (op < 0x20) return 6;
  if (op < 0x60) return 10;
  return 12;
}

TSRB_ExecSCSICmd Block(uint8_t op, uint8_t flags, const uint8_t* data = nullptr, uint32_t length = 0) {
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

bool TSCSIDevice::Inquiry() {
  auto srb = Block(0x12, kDataIn, FInquiryData, 128);
  srb.CDBByte[4] = 0x80;
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::ModeSense10(uint8_t PageCode, uint8_t* Buffer, uint32_t ClearLength, uint32_t AllocLength,
                              bool Defaults) {
  // buf2 bounds what one MODE SENSE can move; the CDB field holds 16 bits.
  const uint32_t alloc = std::min<uint32_t>(AllocLength, sizeof buf2);
  std::memset(Buffer, 0, ClearLength + 1);
  auto srb = Block(0x5A, kDataIn, buf2, alloc);
  srb.CDBByte[2] = static_cast<uint8_t>(PageCode | (Defaults ? 0x80 : 0x00));
  PutBE16(&srb.CDBByte[7], alloc);
  ExecScsiCommand(srb, 20000);
  if (srb.SRB_Status != SS_COMP) return false;
  std::memcpy(Buffer, buf2, alloc);
  return true;
}

bool TSCSIDevice::ModeSelect10(const uint8_t* Buffer, uint32_t Length) {
  const uint32_t len = std::min<uint32_t>(Length, sizeof buf2);
  std::memcpy(buf2, Buffer, len);
  auto srb = Block(0x55, kDataOut, buf2, len);
  srb.CDBByte[1] = 0x10;  // PF: the data holds pages in the standard format
  srb.CDBByte[8] = static_cast<uint8_t>(len);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::GetConfiguration(uint8_t RequestType, uint16_t StartingFeature, uint8_t* Buffer,
                                   uint32_t AllocLength) {
  auto srb = Block(0x46, kDataIn, Buffer, AllocLength);
  srb.CDBByte[1] = RequestType;
  srb.CDBByte[3] = static_cast<uint8_t>(StartingFeature);
  srb.CDBByte[8] = static_cast<uint8_t>(AllocLength);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SetStreaming(const uint8_t* Buffer, uint16_t Length) {
  auto srb = Block(0xB6, kDataOut, Buffer, Length);
  PutBE16(&srb.CDBByte[9], Length);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SendDVDStructure(uint8_t Format, const uint8_t* Buffer, uint16_t Length) {
  auto srb = Block(0xBF, kDataOut, Buffer, Length);
  srb.CDBByte[7] = Format;
  PutBE16(&srb.CDBByte[8], Length);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SendDVDStructureTimeStamp(TDateTime When) {
  // Time stamp structure (format 0Fh): length word 20, four reserved bytes, then
  // "yyyymmddhhnnss" in ASCII.
  std::memset(buf1, 0, 498);
  PutBE16(buf1, 0x0014);
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(When, y, mo, d, h, mi, s, ms);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", y % 10000, mo, d, h, mi, s);
  std::memcpy(buf1 + 8, text, 14);
  return SendDVDStructure(0x0F, buf1, 22);
}

bool TSCSIDevice::ReadDVDStructure(uint8_t* Buffer, uint16_t Length) {
  auto srb = Block(0xAD, kDataIn, Buffer, Length);
  PutBE16(&srb.CDBByte[8], Length);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::FormatUnit(uint8_t FormatByte, const uint8_t* ParameterList, uint32_t) {
  auto srb = Block(0x04, kDataOut, ParameterList, 16);
  srb.CDBByte[1] = FormatByte;
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

int32_t TSCSIDevice::Rewind() {
  auto srb = Block(0x01, kNoData);
  return ExecScsiCommand(srb, 10000);
}

bool TSCSIDevice::LockMedium(bool Unlock) {
  auto srb = Block(0x1E, kNoData);
  srb.CDBByte[4] = Unlock ? 0x00 : 0x01;
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::LoadMedium(bool Eject) {
  auto srb = Block(0x1B, kNoData);
  srb.CDBByte[4] = Eject ? 0x02 : 0x03;  // LoEj, with Start when loading
  ExecScsiCommand(srb, 20000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::Read10(uint32_t Lba, uint16_t Blocks, uint8_t* Buffer, uint32_t ByteLength) {
  auto srb = Block(0x28, kDataIn, Buffer, ByteLength);
  PutBE32(&srb.CDBByte[2], Lba);
  PutBE16(&srb.CDBByte[7], Blocks);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::ReadCD(uint32_t Lba, uint16_t Blocks, uint8_t* Buffer, uint32_t ByteLength, uint8_t Byte1,
                         uint8_t Byte9, uint8_t Byte10) {
  auto srb = Block(0xBE, kDataIn, Buffer, ByteLength);
  srb.CDBByte[1] = Byte1;
  PutBE32(&srb.CDBByte[2], Lba);
  PutBE16(&srb.CDBByte[7], Blocks);
  srb.CDBByte[9] = Byte9;
  srb.CDBByte[10] = Byte10;
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::Write10(uint32_t Lba, uint16_t Blocks, const uint8_t* Buffer, uint32_t ByteLength,
                          uint8_t Flags) {
  auto srb = Block(0x2A, Flags, Buffer, ByteLength);
  PutBE32(&srb.CDBByte[2], Lba);
  PutBE16(&srb.CDBByte[7], Blocks);
  ExecScsiCommand(srb, 120000);
  // A block sent without the event flag may still be pending when the call returns.
  return srb.SRB_Status == SS_COMP || srb.SRB_Status == SS_PENDING;
}

bool TSCSIDevice::ReserveTrack(uint32_t Blocks) {
  auto srb = Block(0x53, kDataIn, buf1, 8);
  PutBE32(&srb.CDBByte[5], Blocks);
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::CloseTrack(bool Track, bool Immediate) {
  auto srb = Block(0x5B, kNoData);
  srb.CDBByte[1] = Immediate ? 0x01 : 0x00;
  srb.CDBByte[2] = Track ? 0x01 : 0x02;
  ExecScsiCommand(srb, 180000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::FlushCache(uint32_t Timeout, bool Immediate) {
  auto srb = Block(0x35, kNoData);
  srb.CDBByte[1] = Immediate ? 0x02 : 0x00;
  ExecScsiCommand(srb, static_cast<int32_t>(std::min<uint32_t>(Timeout, INT32_MAX)));
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SendOPC() {
  auto srb = Block(0x54, kNoData);
  srb.CDBByte[1] = 0x01;
  ExecScsiCommand(srb, 150000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::SetCDSpeed(uint32_t ReadSpeed, uint32_t WriteSpeed) {
  // Speeds in kB/s at 177 per unit; FFFFh asks for the drive's maximum. Only
  // the low 16 bits of a product fit the field.
  auto field = [](uint32_t x) { return x == 0 ? 0xFFFFu : (x * 177u) & 0xFFFFu; };
  auto srb = Block(0xBB, kNoData);
  PutBE16(&srb.CDBByte[2], field(ReadSpeed));
  PutBE16(&srb.CDBByte[4], field(WriteSpeed));
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

bool TSCSIDevice::ReadCapacity(uint32_t& LastBlock, uint32_t& BlockLength) {
  auto srb = Block(0x25, kDataIn, buf1, 8);
  ExecScsiCommand(srb, 10000);
  if (srb.SRB_Status != SS_COMP) return false;
  LastBlock = GetBE32(buf1);
  BlockLength = GetBE32(buf1 + 4);
  return true;
}

bool TSCSIDevice::ReadBufferCapacity(uint32_t& BufferLength, uint32_t& FreeLength) {
  std::memset(buf1, 0, 32);
  auto srb = Block(0x5C, kDataIn, buf1, 32);
  srb.CDBByte[8] = 0x20;
  ExecScsiCommand(srb, 10000);
  if (srb.SRB_Status != SS_COMP) return false;
  BufferLength = GetBE32(buf1 + 4);
  FreeLength = GetBE32(buf1 + 8);
  FDeviceBufferSize.store(BufferLength, std::memory_order_relaxed);
  FDeviceFreeBufferSize.store(FreeLength, std::memory_order_relaxed);
  return true;
}

bool TSCSIDevice::GetFormatCapacity(uint32_t& Blocks, uint32_t& BlockLength) {
  std::memset(FormatCapacityData, 0, sizeof FormatCapacityData);
  auto srb = Block(0x23, kDataIn, FormatCapacityData, sizeof FormatCapacityData);
  srb.CDBByte[8] = 0x1C;
  ExecScsiCommand(srb, 10000);
  if (srb.SRB_Status != SS_COMP) return false;
  // Block length first: callers may pass the same variable for both and want the count.
  BlockLength = static_cast<uint32_t>((FormatCapacityData[10] << 8) | FormatCapacityData[11]);
  Blocks = GetBE32(FormatCapacityData + 4);
  return true;
}

bool TSCSIDevice::ReadTrackInformation(uint8_t Track) {
  std::memset(&FTrackInfo, 0, sizeof FTrackInfo);
  auto* raw = reinterpret_cast<uint8_t*>(&FTrackInfo);
  auto srb = Block(0x52, kDataIn, raw, sizeof FTrackInfo);
  srb.CDBByte[1] = 0x01;  // address is a track number; 255 names the incomplete track
  PutBE32(&srb.CDBByte[2], Track);
  srb.CDBByte[8] = 0x26;
  ExecScsiCommand(srb, 60000);
  if (srb.SRB_Status != SS_COMP) return false;
  Host16(raw);
  for (size_t off = 8; off <= 28; off += 4) Host32(raw + off);
  return true;
}

bool TSCSIDevice::ReadTOC(uint8_t Format, uint8_t* Buffer, uint32_t AllocLength, uint8_t TrackOrSession,
                          bool Msf, uint8_t Control) {
  auto srb = Block(0x43, kDataIn, Buffer, AllocLength);
  srb.CDBByte[1] = Msf ? 0x02 : 0x00;
  srb.CDBByte[2] = Format;
  srb.CDBByte[6] = TrackOrSession;
  srb.CDBByte[8] = static_cast<uint8_t>(AllocLength);
  srb.CDBByte[9] = Control;
  ExecScsiCommand(srb, 10000);
  return srb.SRB_Status == SS_COMP;
}

}  // namespace vrlb
