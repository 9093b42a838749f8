// The engine's C API over Flutter's embedder API.

#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>
#include <flutter_texture_registrar.h>
#include <flutter_windows.h>

#include <memory>
#include <mutex>

#include "embedder_api.h"
#include "engine_state.h"

using flutter_embedder_engine::EmbedderEngine;

namespace {

// The reply to one message a plugin sent to Dart.
struct PendingReply {
  FlutterDesktopBinaryReply reply;
  void* user_data;
};

void ForwardReply(const uint8_t* data, size_t size, void* user_data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(user_data));
  pending->reply(data, size, pending->user_data);
}

// Sends one message to Dart, with a reply when `reply` is set; on the
// platform thread, as channel messages to Dart are sent on Windows, where
// the engine's shutdown runs too. False when the messenger is unavailable
// or the engine refuses it.
bool SendToDart(FlutterDesktopMessengerRef messenger, const char* channel,
                const uint8_t* message, size_t message_size,
                FlutterDesktopBinaryReply reply, void* user_data) {
  EmbedderEngine::State* state = nullptr;
  {
    std::lock_guard<std::mutex> lock(messenger->engine_mutex);
    state = messenger->engine;
  }
  if (state == nullptr) return false;
  FlutterPlatformMessageResponseHandle* response_handle = nullptr;
  std::unique_ptr<PendingReply> pending;
  if (reply != nullptr) {
    pending.reset(new PendingReply{reply, user_data});
    if (FlutterPlatformMessageCreateResponseHandle(
            state->engine, ForwardReply, pending.get(), &response_handle) !=
        kSuccess) {
      return false;
    }
  }
  FlutterPlatformMessage platform_message = {};
  platform_message.struct_size = sizeof(platform_message);
  platform_message.channel = channel;
  platform_message.message = message;
  platform_message.message_size = message_size;
  platform_message.response_handle = response_handle;
  const bool sent = FlutterEngineSendPlatformMessage(
                        state->engine, &platform_message) == kSuccess;
  if (response_handle != nullptr) {
    FlutterPlatformMessageReleaseResponseHandle(state->engine, response_handle);
  }
  // Sent, the reply belongs to the engine until it calls ForwardReply.
  if (sent) static_cast<void>(pending.release());
  return sent;
}

}  // namespace

// The engine's implicit view, which the software renderer draws.
struct FlutterDesktopView {};

extern "C" {

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  return registrar->engine->messenger;
}

FlutterDesktopTextureRegistrarRef FlutterDesktopRegistrarGetTextureRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->engine->texture_registrar;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar,
    FlutterDesktopOnPluginRegistrarDestroyed callback) {
  registrar->engine->destruction_handler = callback;
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef /* registrar */) {
  static FlutterDesktopView implicit_view;
  return &implicit_view;
}

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger,
                                 const char* channel, const uint8_t* message,
                                 const size_t message_size) {
  return SendToDart(messenger, channel, message, message_size, nullptr,
                    nullptr);
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger,
                                          const char* channel,
                                          const uint8_t* message,
                                          const size_t message_size,
                                          const FlutterDesktopBinaryReply reply,
                                          void* user_data) {
  return SendToDart(messenger, channel, message, message_size, reply,
                    user_data);
}

void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef messenger,
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length) {
  std::lock_guard<std::mutex> lock(messenger->engine_mutex);
  EmbedderEngine::State* state = messenger->engine;
  if (state == nullptr) {
    // Only a caller that did not check availability under the lock.
    ++messenger->dropped_responses;
    return;
  }
  // Counted so that the host can tell the shutdown's order: with the
  // messenger unavailable first, none reaches the engine here.
  if (state->tearing_down_plugins.load()) ++state->responses_during_teardown;
  // From whichever thread the plugin replies on, as the engine allows.
  FlutterEngineSendPlatformMessageResponse(
      state->engine,
      reinterpret_cast<const FlutterPlatformMessageResponseHandle*>(handle),
      data, data_length);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger,
                                        const char* channel,
                                        FlutterDesktopMessageCallback callback,
                                        void* user_data) {
  std::lock_guard<std::mutex> lock(messenger->engine_mutex);
  EmbedderEngine::State* state = messenger->engine;
  if (state == nullptr) return;
  std::lock_guard<std::mutex> callbacks_lock(state->callbacks_mutex);
  if (callback == nullptr) {
    state->callbacks.erase(channel);
  } else {
    state->callbacks[channel] =
        EmbedderEngine::State::Callback{callback, user_data};
  }
}

FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(
    FlutterDesktopMessengerRef messenger) {
  messenger->reference_count.fetch_add(1);
  return messenger;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger) {
  flutter_embedder_engine::ReleaseMessenger(messenger);
}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  std::lock_guard<std::mutex> lock(messenger->engine_mutex);
  if (messenger->engine != nullptr) return true;
  ++messenger->found_unavailable;
  return false;
}

FlutterDesktopMessengerRef FlutterDesktopMessengerLock(
    FlutterDesktopMessengerRef messenger) {
  messenger->lock.lock();
  return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger) {
  messenger->lock.unlock();
}

int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef /* texture_registrar */,
    const FlutterDesktopTextureInfo* /* info */) {
  // The software renderer composites no external textures.
  return -1;
}

void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef /* texture_registrar */,
    int64_t /* texture_id */, void (*callback)(void* user_data),
    void* user_data) {
  // No texture was ever registered, so it is gone already.
  if (callback != nullptr) callback(user_data);
}

bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef /* texture_registrar */,
    int64_t /* texture_id */) {
  return false;
}

}  // extern "C"
