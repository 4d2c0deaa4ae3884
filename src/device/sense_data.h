// One view of sense data, whichever format the unit returns it in (SPC-4
// 4.5): the sense key with the filemark, end-of-medium and incorrect-length
// flags, the additional sense code and its qualifier. Every reader of sense
// bytes goes through it instead of reading bytes 2, 12 and 13 itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrlb {

struct TSenseView {
  bool Valid = false;        // byte 0 bit 7
  uint8_t ResponseCode = 0;  // byte 0 without the VALID bit: 70h/71h fixed, 72h/73h descriptor
  uint8_t KeyByte = 0;       // the sense key in bits 3-0, filemark bit 7, end of medium 6, incorrect length 5
  uint8_t Asc = 0;
  uint8_t Ascq = 0;
  uint8_t AdditionalLength = 0;  // byte 7 in both formats: 0 when nothing follows

  // Reads `length` bytes of sense data. Data in neither format is read with
  // the fixed layout, as drives with an odd response code still fill it.
  static TSenseView Of(const uint8_t* sense, std::size_t length);

  bool Fixed() const { return ResponseCode == 0x70 || ResponseCode == 0x71; }
  bool Descriptor() const { return ResponseCode == 0x72 || ResponseCode == 0x73; }
  // The ASC and ASCQ are there: always in descriptor format, in fixed format
  // when the additional length reaches them.
  bool HasAdditionalSense() const { return Descriptor() || AdditionalLength != 0; }
  uint8_t Key() const { return KeyByte & 0x0F; }
  bool Filemark() const { return KeyByte & 0x80; }
  bool EndOfMedium() const { return KeyByte & 0x40; }
  bool IncorrectLength() const { return KeyByte & 0x20; }
};

// Sense keys (SPC-4 4.5.6) and the additional sense codes the library acts on.
inline constexpr uint8_t SENSE_KEY_NOT_READY = 0x2;
inline constexpr uint8_t ASC_NOT_READY = 0x04;                // LOGICAL UNIT NOT READY, ...
inline constexpr uint8_t ASCQ_LONG_WRITE_IN_PROGRESS = 0x08;  // ... LONG WRITE IN PROGRESS

// The ASC the waits for a drive go by: current sense with the VALID bit
// (response code F0h) counts as not ready, because some drives keep
// reporting their progress that way after TEST UNIT READY passes.
inline uint8_t WaitingAsc(const TSenseView& s) { return s.Valid && s.ResponseCode == 0x70 ? ASC_NOT_READY : s.Asc; }

}  // namespace vrlb
