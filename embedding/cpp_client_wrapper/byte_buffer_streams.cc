/*
 * Serves a codec's reads from a fixed byte range and its writes into a growing vector. The
 * reader's position never passes its size, so `size_ - location_` cannot wrap; a block read or
 * skip that asks for too much moves it to the end and marks the reader failed. Both sides count
 * alignment from the buffer's first byte, so the reader skips as much padding as the writer added.
 */
#include "byte_buffer_streams.h"

#include <cstring>

namespace flutter {

ByteBufferStreamReader::ByteBufferStreamReader(const uint8_t* bytes,
                                               size_t size)
    : bytes_(bytes), size_(bytes == nullptr ? 0 : size) {}

ByteBufferStreamReader::~ByteBufferStreamReader() = default;

uint8_t ByteBufferStreamReader::ReadByte() {
  if (location_ >= size_) {
    MarkFailed();
    return 0;
  }
  return bytes_[location_++];
}

void ByteBufferStreamReader::ReadBytes(uint8_t* buffer, size_t length) {
  // An empty message may have a null `bytes_`, which memcpy must not be given even for zero bytes.
  if (length == 0) {
    return;
  }
  // Comparing with what is left avoids `location_ + length`, which could wrap for a huge length.
  if (length > size_ - location_) {
    MarkFailed();
    location_ = size_;
    std::memset(buffer, 0, length);
    return;
  }
  std::memcpy(buffer, bytes_ + location_, length);
  location_ += length;
}

void ByteBufferStreamReader::ReadAlignment(uint8_t alignment) {
  if (alignment == 0) {
    return;
  }
  size_t misalignment = location_ % alignment;
  if (misalignment == 0) {
    return;
  }
  // At location 5 with alignment 8, the misalignment is 5 and 3 bytes are skipped.
  size_t padding = alignment - misalignment;
  if (padding > size_ - location_) {
    MarkFailed();
    location_ = size_;
    return;
  }
  location_ += padding;
}

ByteBufferStreamWriter::ByteBufferStreamWriter(std::vector<uint8_t>* buffer)
    : buffer_(buffer) {}

ByteBufferStreamWriter::~ByteBufferStreamWriter() = default;

void ByteBufferStreamWriter::WriteByte(uint8_t byte) {
  buffer_->push_back(byte);
}

void ByteBufferStreamWriter::WriteBytes(const uint8_t* bytes, size_t length) {
  if (length == 0) {
    return;
  }
  buffer_->insert(buffer_->end(), bytes, bytes + length);
}

void ByteBufferStreamWriter::WriteAlignment(uint8_t alignment) {
  if (alignment == 0) {
    return;
  }
  size_t misalignment = buffer_->size() % alignment;
  if (misalignment != 0) {
    buffer_->insert(buffer_->end(), alignment - misalignment, 0);
  }
}

}  // namespace flutter
