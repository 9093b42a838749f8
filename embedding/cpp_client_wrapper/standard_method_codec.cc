/*
 * Encodes method calls and their replies as consecutive serialized values, and decodes them again.
 * A call is the method name, then the arguments; a reply opens with one envelope byte, then the
 * result, or the code, message and details of an error. Absent parts are written as null, so the
 * number of values stays fixed. The decoders reject input that fails to read or leaves bytes over,
 * and take a reply of no bytes as not implemented.
 */
#include "include/flutter/standard_method_codec.h"

#include <utility>

#include "byte_buffer_streams.h"
#include "codec_instances.h"

namespace flutter {

namespace {

// The first byte of a reply envelope.
constexpr uint8_t kSuccessEnvelope = 0;
constexpr uint8_t kErrorEnvelope = 1;

}  // namespace

const StandardMethodCodec& StandardMethodCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  return internal::CodecInstance<StandardMethodCodec>(serializer);
}

StandardMethodCodec::StandardMethodCodec(
    const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}

StandardMethodCodec::~StandardMethodCodec() = default;

std::unique_ptr<MethodCall<EncodableValue>>
StandardMethodCodec::DecodeMethodCallInternal(const uint8_t* message,
                                              size_t message_size) const {
  ByteBufferStreamReader stream(message, message_size);
  EncodableValue method_name = serializer_->ReadValue(&stream);
  // Points into method_name, which must therefore live until the MethodCall is built. It is null
  // when the first value is not a string, which makes the message malformed.
  const auto* method_name_text = std::get_if<std::string>(&method_name);
  if (stream.failed() || method_name_text == nullptr) {
    return nullptr;
  }
  // The arguments are always there, if only as null.
  auto arguments =
      std::make_unique<EncodableValue>(serializer_->ReadValue(&stream));
  if (stream.failed() || stream.RemainingBytes() != 0) {
    return nullptr;
  }
  return std::make_unique<MethodCall<EncodableValue>>(*method_name_text,
                                                      std::move(arguments));
}

std::unique_ptr<std::vector<uint8_t>>
StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto encoded = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(encoded.get());
  serializer_->WriteValue(EncodableValue(method_call.method_name()), &stream);
  // Missing arguments still take up a value, because DecodeMethodCallInternal reads a second one
  // unconditionally.
  if (method_call.arguments() != nullptr) {
    serializer_->WriteValue(*method_call.arguments(), &stream);
  } else {
    serializer_->WriteValue(EncodableValue(), &stream);
  }
  return encoded;
}

std::unique_ptr<std::vector<uint8_t>>
StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  auto encoded = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(encoded.get());
  stream.WriteByte(kSuccessEnvelope);
  if (result != nullptr) {
    serializer_->WriteValue(*result, &stream);
  } else {
    serializer_->WriteValue(EncodableValue(), &stream);
  }
  return encoded;
}

std::unique_ptr<std::vector<uint8_t>>
StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
  auto encoded = std::make_unique<std::vector<uint8_t>>();
  ByteBufferStreamWriter stream(encoded.get());
  stream.WriteByte(kErrorEnvelope);
  serializer_->WriteValue(EncodableValue(error_code), &stream);
  // An empty message goes out as null, and the decoder turns null back into an empty string, so
  // the receiver sees no difference.
  if (error_message.empty()) {
    serializer_->WriteValue(EncodableValue(), &stream);
  } else {
    serializer_->WriteValue(EncodableValue(error_message), &stream);
  }
  if (error_details != nullptr) {
    serializer_->WriteValue(*error_details, &stream);
  } else {
    serializer_->WriteValue(EncodableValue(), &stream);
  }
  return encoded;
}

// Returns whether the envelope was well formed, not whether the call succeeded: a valid error
// envelope gives true as well. With a null result the bytes are only checked. When it returns
// false, no method of result has been called.
bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(
    const uint8_t* response, size_t response_size,
    MethodResult<EncodableValue>* result) const {
  if (response_size == 0) {
    if (result != nullptr) {
      result->NotImplemented();
    }
    return true;
  }
  ByteBufferStreamReader stream(response, response_size);
  uint8_t envelope = stream.ReadByte();
  if (envelope == kSuccessEnvelope) {
    EncodableValue value = serializer_->ReadValue(&stream);
    if (stream.failed() || stream.RemainingBytes() != 0) {
      return false;
    }
    if (result != nullptr) {
      result->Success(value);
    }
    return true;
  }
  if (envelope != kErrorEnvelope) {
    return false;
  }
  // Read in the order EncodeErrorEnvelopeInternal writes them; a failure in any of the three shows
  // in the one check below.
  EncodableValue code = serializer_->ReadValue(&stream);
  EncodableValue message = serializer_->ReadValue(&stream);
  EncodableValue details = serializer_->ReadValue(&stream);
  const auto* code_text = std::get_if<std::string>(&code);
  const auto* message_text = std::get_if<std::string>(&message);
  // The code must be a string, while the message may be a string or null; any other type makes the
  // envelope malformed.
  if (stream.failed() || stream.RemainingBytes() != 0 || code_text == nullptr ||
      (message_text == nullptr && !message.IsNull())) {
    return false;
  }
  if (result != nullptr) {
    std::string message_or_empty = message_text ? *message_text : "";
    // Details that are null and details that were never given look the same on the wire, so both
    // take the overload without details.
    if (details.IsNull()) {
      result->Error(*code_text, message_or_empty);
    } else {
      result->Error(*code_text, message_or_empty, details);
    }
  }
  return true;
}

}  // namespace flutter
