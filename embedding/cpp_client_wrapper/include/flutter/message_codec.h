/*
 * Defines a codec interface whose public functions are plain forwards to protected virtual ones. A
 * derived codec overrides one decode and one encode function, and both public decode overloads
 * reach the same override.
 */
#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_MESSAGE_CODEC_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_MESSAGE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace flutter {

// Turns single values into bytes and back.
template <typename T>
class MessageCodec {
 public:
  MessageCodec() = default;
  virtual ~MessageCodec() = default;

  MessageCodec(const MessageCodec&) = delete;
  MessageCodec& operator=(const MessageCodec&) = delete;

  // Null when the bytes are not one value.
  std::unique_ptr<T> DecodeMessage(const uint8_t* binary_message,
                                   size_t message_size) const {
    return DecodeMessageInternal(binary_message, message_size);
  }
  std::unique_ptr<T> DecodeMessage(
      const std::vector<uint8_t>& binary_message) const {
    // For an empty vector the pointer may be null, so an override must check the size before it
    // reads.
    return DecodeMessageInternal(binary_message.data(), binary_message.size());
  }

  std::unique_ptr<std::vector<uint8_t>> EncodeMessage(const T& message) const {
    return EncodeMessageInternal(message);
  }

 protected:
  // Overrides report undecodable bytes by returning null, which reaches the caller unchanged; the
  // bytes stay the caller's.
  virtual std::unique_ptr<T> DecodeMessageInternal(
      const uint8_t* binary_message, size_t message_size) const = 0;
  virtual std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
      const T& message) const = 0;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_MESSAGE_CODEC_H_
