#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_METHOD_CHANNEL_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_METHOD_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "engine_method_result.h"
#include "method_call.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

class EncodableValue;

template <typename T>
using MethodCallHandler = std::function<void(
    const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

// Method calls on one named channel. The channel object is only a front: the
// handler it installs lives in the messenger, so the channel may be destroyed
// while its handler stays registered.
template <typename T = EncodableValue>
class MethodChannel {
 public:
  // `messenger` and `codec` must outlive the channel and its handler.
  MethodChannel(BinaryMessenger* messenger, const std::string& name,
                const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}

  ~MethodChannel() = default;

  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // Sends a call to Dart; `result`, when given, receives the reply.
  void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments,
                    std::unique_ptr<MethodResult<T>> result = nullptr) const {
    MethodCall<T> method_call(method, std::move(arguments));
    std::unique_ptr<std::vector<uint8_t>> message =
        codec_->EncodeMethodCall(method_call);
    if (!result) {
      messenger_->Send(name_, message->data(), message->size(), nullptr);
      return;
    }
    // BinaryReply must be copyable; the result is not.
    std::shared_ptr<MethodResult<T>> shared_result(std::move(result));
    const MethodCodec<T>* codec = codec_;
    std::string channel_name = name_;
    BinaryReply on_reply = [shared_result, codec, channel_name](
                               const uint8_t* reply, size_t reply_size) {
      if (!codec->DecodeAndProcessResponseEnvelope(reply, reply_size,
                                                   shared_result.get())) {
        std::cerr << "Unable to decode reply to method call on channel "
                  << channel_name << std::endl;
      }
    };
    messenger_->Send(name_, message->data(), message->size(),
                     std::move(on_reply));
  }

  // Replaces the channel's handler; null removes it. The handler gets every
  // call that decodes; anything else is answered as not implemented here.
  void SetMethodCallHandler(MethodCallHandler<T> handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const MethodCodec<T>* codec = codec_;
    std::string channel_name = name_;
    BinaryMessageHandler binary_handler =
        [handler = std::move(handler), codec, channel_name](
            const uint8_t* message, size_t message_size, BinaryReply reply) {
          auto result =
              std::make_unique<EngineMethodResult<T>>(std::move(reply), codec);
          std::unique_ptr<MethodCall<T>> method_call =
              codec->DecodeMethodCall(message, message_size);
          if (!method_call) {
            std::cerr << "Unable to construct method call from message on "
                         "channel "
                      << channel_name << std::endl;
            result->NotImplemented();
            return;
          }
          handler(*method_call, std::move(result));
        };
    messenger_->SetMessageHandler(name_, std::move(binary_handler));
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_METHOD_CHANNEL_H_
