#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_BYTE_BUFFER_STREAMS_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_BYTE_BUFFER_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/flutter/byte_streams.h"

namespace flutter {

// Reads a message held in memory; never reads outside it.
class ByteBufferStreamReader : public ByteStreamReader {
 public:
  // `bytes` must outlive the reader; it may be null when `size` is 0.
  ByteBufferStreamReader(const uint8_t* bytes, size_t size);
  ~ByteBufferStreamReader() override;

  uint8_t ReadByte() override;
  void ReadBytes(uint8_t* buffer, size_t length) override;
  void ReadAlignment(uint8_t alignment) override;
  size_t RemainingBytes() const override { return size_ - location_; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t location_ = 0;
};

// Appends to a vector, whose start is the start of the message.
class ByteBufferStreamWriter : public ByteStreamWriter {
 public:
  // `buffer` must outlive the writer.
  explicit ByteBufferStreamWriter(std::vector<uint8_t>* buffer);
  ~ByteBufferStreamWriter() override;

  void WriteByte(uint8_t byte) override;
  void WriteBytes(const uint8_t* bytes, size_t length) override;
  void WriteAlignment(uint8_t alignment) override;

 private:
  std::vector<uint8_t>* buffer_;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_BYTE_BUFFER_STREAMS_H_
