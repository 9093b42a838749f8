/*
 * Builds the fixed-width number reads and writes on the virtual ReadBytes and WriteBytes, so a
 * concrete stream handles only raw bytes. A double travels as the int64_t with the same bits.
 * Nothing here aligns; a caller that needs padding asks for it before the number.
 */
#include "include/flutter/byte_streams.h"

#include <cstring>

namespace flutter {

namespace {

// Assembled byte by byte so that the wire's byte order holds on any host.
uint64_t LittleEndianToHost(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i > 0; --i) {
    // Starts at the last, most significant byte: 0x34 0x12 gives 0x12, then 0x1234.
    value = (value << 8) | bytes[i - 1];
  }
  return value;
}

void HostToLittleEndian(uint64_t value, uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

int32_t ByteStreamReader::ReadInt32() {
  uint8_t bytes[4];
  ReadBytes(bytes, sizeof(bytes));
  // Narrowed to 32 bits before the sign is applied, so four 0xFF bytes give -1 and not 4294967295.
  return static_cast<int32_t>(
      static_cast<uint32_t>(LittleEndianToHost(bytes, sizeof(bytes))));
}

int64_t ByteStreamReader::ReadInt64() {
  uint8_t bytes[8];
  ReadBytes(bytes, sizeof(bytes));
  return static_cast<int64_t>(LittleEndianToHost(bytes, sizeof(bytes)));
}

double ByteStreamReader::ReadDouble() {
  uint64_t bits = static_cast<uint64_t>(ReadInt64());
  double value;
  // Copies the bits; a cast would convert the integer's numeric value instead.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

void ByteStreamWriter::WriteInt32(int32_t value) {
  uint8_t bytes[4];
  HostToLittleEndian(static_cast<uint32_t>(value), bytes, sizeof(bytes));
  WriteBytes(bytes, sizeof(bytes));
}

void ByteStreamWriter::WriteInt64(int64_t value) {
  uint8_t bytes[8];
  HostToLittleEndian(static_cast<uint64_t>(value), bytes, sizeof(bytes));
  WriteBytes(bytes, sizeof(bytes));
}

void ByteStreamWriter::WriteDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  WriteInt64(static_cast<int64_t>(bits));
}

}  // namespace flutter
