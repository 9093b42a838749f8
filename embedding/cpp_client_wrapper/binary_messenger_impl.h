#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_BINARY_MESSENGER_IMPL_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_BINARY_MESSENGER_IMPL_H_

#include <flutter_messenger.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "include/flutter/binary_messenger.h"

namespace flutter {

// The BinaryMessenger over the engine's C messenger.
class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger);
  // Leaves the engine's callbacks installed: the engine delivers nothing more
  // once it destroys the registrar that owns this messenger.
  ~BinaryMessengerImpl() override;

  BinaryMessengerImpl(const BinaryMessengerImpl&) = delete;
  BinaryMessengerImpl& operator=(const BinaryMessengerImpl&) = delete;

  void Send(const std::string& channel, const uint8_t* message,
            size_t message_size, BinaryReply reply) const override;

  void SetMessageHandler(const std::string& channel,
                         BinaryMessageHandler handler) override;

 private:
  FlutterDesktopMessengerRef messenger_;
  // The engine's callback for a channel gets a pointer to the channel's entry
  // as its user data; map entries keep their address.
  std::map<std::string, BinaryMessageHandler> handlers_;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_BINARY_MESSENGER_IMPL_H_
