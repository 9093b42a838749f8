/*
 * Turns a whole message into bytes and back by giving the serializer a byte stream over the
 * buffer. The codec adds no framing, so a message that has bytes is exactly one serialized value.
 */
#include "include/flutter/standard_message_codec.h"

#include <memory>

#include "byte_buffer_streams.h"
#include "codec_instances.h"

namespace flutter {

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  return internal::CodecInstance<StandardMessageCodec>(serializer);
}

StandardMessageCodec::StandardMessageCodec(
    const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}

StandardMessageCodec::~StandardMessageCodec() = default;

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(
    const uint8_t* binary_message, size_t message_size) const {
  // A null message travels as no bytes at all.
  if (message_size == 0) {
    return std::make_unique<EncodableValue>();
  }
  ByteBufferStreamReader stream(binary_message, message_size);
  auto value =
      std::make_unique<EncodableValue>(serializer_->ReadValue(&stream));
  // A failed read or a byte left over rejects the whole message. The caller can tell this from a
  // null message, which decodes to a value holding null, not to a null pointer.
  if (stream.failed() || stream.RemainingBytes() != 0) {
    return nullptr;
  }
  return value;
}

std::unique_ptr<std::vector<uint8_t>>
StandardMessageCodec::EncodeMessageInternal(
    const EncodableValue& message) const {
  auto encoded = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(encoded.get());
  serializer_->WriteValue(message, &stream);
  return encoded;
}

}  // namespace flutter
