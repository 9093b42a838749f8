#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_BYTE_STREAMS_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_BYTE_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <limits>

namespace flutter {

// The bytes a codec reads from. Multi-byte numbers are little-endian.
//
// Bytes from the other side are untrusted: a read past the end yields zeros
// and marks the reader failed, and so may a decoder that finds the bytes make
// no sense. Once failed, what was read is meaningless and the decoder gives
// up; it never throws.
class ByteStreamReader {
 public:
  ByteStreamReader() = default;
  virtual ~ByteStreamReader() = default;

  ByteStreamReader(const ByteStreamReader&) = delete;
  ByteStreamReader& operator=(const ByteStreamReader&) = delete;

  virtual uint8_t ReadByte() = 0;
  // Fills `buffer` with `length` bytes.
  virtual void ReadBytes(uint8_t* buffer, size_t length) = 0;
  // Skips to the next multiple of `alignment` from the start of the message.
  virtual void ReadAlignment(uint8_t alignment) = 0;

  // Lets a decoder reject a declared size before allocating for it. A reader
  // that cannot tell reports the largest size, and then has a declared size
  // trusted.
  virtual size_t RemainingBytes() const {
    return std::numeric_limits<size_t>::max();
  }

  int32_t ReadInt32();
  int64_t ReadInt64();
  double ReadDouble();

  bool failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

  // How many lists and maps enclose the value being read; the serializer
  // bounds it so that a deeply nested message cannot exhaust the stack.
  int nesting_depth() const { return nesting_depth_; }
  void set_nesting_depth(int depth) { nesting_depth_ = depth; }

 private:
  bool failed_ = false;
  int nesting_depth_ = 0;
};

// The bytes a codec writes to. Multi-byte numbers are little-endian.
class ByteStreamWriter {
 public:
  ByteStreamWriter() = default;
  virtual ~ByteStreamWriter() = default;

  ByteStreamWriter(const ByteStreamWriter&) = delete;
  ByteStreamWriter& operator=(const ByteStreamWriter&) = delete;

  virtual void WriteByte(uint8_t byte) = 0;
  virtual void WriteBytes(const uint8_t* bytes, size_t length) = 0;
  // Pads with zeros to the next multiple of `alignment` from the start of the
  // message.
  virtual void WriteAlignment(uint8_t alignment) = 0;

  void WriteInt32(int32_t value);
  void WriteInt64(int64_t value);
  void WriteDouble(double value);
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_BYTE_STREAMS_H_
