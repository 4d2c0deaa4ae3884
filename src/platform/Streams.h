// Byte streams. Errors throw EFileError naming the file and the operation.
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vrlb {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class VRLB_EXPORT TStream {
 public:
  virtual ~TStream() = default;
  // Read up to count bytes; returns the number read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Write count bytes; returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t p) { Seek(p, TSeekOrigin::soBeginning); }
  virtual int64_t Size();
  // Exactly count bytes or throw.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copy count bytes from source (all from its start when count is 0).
  int64_t CopyFrom(TStream& source, int64_t count);

 protected:
  virtual std::string Describe() const { return "stream"; }
};

class VRLB_EXPORT TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t n);
  void Clear() {
    FData.clear();
    FPos = 0;
  }
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  const std::vector<uint8_t>& Bytes() const { return FData; }
  void SaveToFile(const std::string& file) const;
  void LoadFromFile(const std::string& file);

 private:
  std::vector<uint8_t> FData;
  int64_t FPos = 0;
};

// File open modes, as the framework named them.
enum TFileMode : unsigned {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,
};

class VRLB_EXPORT TFileStream : public TStream {
 public:
  TFileStream(const std::string& file, unsigned mode);
  ~TFileStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  const std::string& FileName() const { return FName; }
  int Handle() const { return FFd; }

 protected:
  std::string Describe() const override { return FName; }

 private:
  std::string FName;
  int FFd = -1;
};

}  // namespace vrlb
