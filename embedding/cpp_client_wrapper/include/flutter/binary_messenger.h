#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_BINARY_MESSENGER_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_BINARY_MESSENGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// Answers one incoming message; call it once.
typedef std::function<void(const uint8_t* reply, size_t reply_size)>
    BinaryReply;

typedef std::function<void(const uint8_t* message, size_t message_size,
                           BinaryReply reply)>
    BinaryMessageHandler;

// Raw messages between this side and Dart, by channel name.
class BinaryMessenger {
 public:
  BinaryMessenger() = default;
  virtual ~BinaryMessenger() = default;

  BinaryMessenger(const BinaryMessenger&) = delete;
  BinaryMessenger& operator=(const BinaryMessenger&) = delete;

  // `reply`, when given, receives Dart's answer.
  virtual void Send(const std::string& channel, const uint8_t* message,
                    size_t message_size, BinaryReply reply = nullptr) const = 0;

  // Replaces the channel's handler; a null handler removes it.
  virtual void SetMessageHandler(const std::string& channel,
                                 BinaryMessageHandler handler) = 0;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_BINARY_MESSENGER_H_
