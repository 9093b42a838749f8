#include "include/flutter/standard_message_codec.h"

#include <map>
#include <mutex>

#include "byte_buffer_streams.h"

namespace flutter {

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  if (serializer == nullptr) {
    serializer = &StandardCodecSerializer::GetInstance();
  }
  // Never freed: channels may use a codec until the very end of the process.
  static auto* const mutex = new std::mutex();
  static auto* const codecs =
      new std::map<const StandardCodecSerializer*,
                   std::unique_ptr<StandardMessageCodec>>();
  std::lock_guard<std::mutex> lock(*mutex);
  std::unique_ptr<StandardMessageCodec>& codec = (*codecs)[serializer];
  if (!codec) {
    codec = std::make_unique<StandardMessageCodec>(serializer);
  }
  return *codec;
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
