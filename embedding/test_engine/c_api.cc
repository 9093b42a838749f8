// The engine's C API, as the test engine answers it. Every call made with one
// of an engine's handles is recorded by name in that engine's host calls.

#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>
#include <flutter_texture_registrar.h>
#include <flutter_windows.h>

#include <mutex>
#include <string>
#include <utility>

#include "engine_core.h"

using flutter_test_engine::EngineCore;

namespace {

// Runs `use` with the messenger's engine under the messenger's engine mutex;
// does nothing once the engine is gone.
template <typename Use>
void WithEngine(FlutterDesktopMessengerRef messenger, Use use) {
  // Held for the whole of `use`. The engine's destructor takes the same mutex to clear the
  // pointer, so the engine cannot go away halfway through. The mutex is not recursive: `use` must
  // not call anything that comes back here with the same messenger.
  std::lock_guard<std::mutex> lock(messenger->engine_mutex);
  if (messenger->engine != nullptr) {
    use(messenger->engine);
  }
}

void Record(FlutterDesktopMessengerRef messenger, const char* call) {
  WithEngine(messenger,
             [call](EngineCore* engine) { engine->RecordHostCall(call); });
}

}  // namespace

extern "C" {

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  // The registrar is a member of its engine, so unlike the messenger it has no state for an engine
  // that is gone: the handle may be used only while the engine lives.
  registrar->engine->RecordHostCall(__func__);
  // No reference is added for the caller. One that keeps the messenger beyond the engine's life
  // must call FlutterDesktopMessengerAddRef.
  return registrar->engine->messenger();
}

FlutterDesktopTextureRegistrarRef FlutterDesktopRegistrarGetTextureRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  registrar->engine->RecordHostCall(__func__);
  return registrar->engine->texture_registrar();
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar,
    FlutterDesktopOnPluginRegistrarDestroyed callback) {
  registrar->engine->RecordHostCall(__func__);
  registrar->engine->SetDestructionHandler(callback);
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
  registrar->engine->RecordHostCall(__func__);
  // The test engine runs headless.
  return nullptr;
}

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger,
                                 const char* channel, const uint8_t* message,
                                 const size_t message_size) {
  // Taken outside the lambda, where __func__ would name the lambda's own call operator instead of
  // this function.
  const char* name = __func__;
  // Stays false when the engine is gone; RecordSent also returns false while the engine is
  // unavailable.
  bool sent = false;
  WithEngine(messenger, [&](EngineCore* engine) {
    engine->RecordHostCall(name);
    sent = engine->RecordSent(channel, message, message_size);
  });
  return sent;
}

bool FlutterDesktopMessengerSendWithReply(
    FlutterDesktopMessengerRef messenger, const char* /* channel */,
    const uint8_t* /* message */, const size_t /* message_size */,
    const FlutterDesktopBinaryReply /* reply */, void* /* user_data */) {
  // Only the call's name is kept. The message appears neither among the sent nor the dropped ones,
  // and `reply` is never called.
  Record(messenger, __func__);
  return false;
}

void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef messenger,
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length) {
  const char* name = __func__;
  WithEngine(messenger, [&](EngineCore* engine) {
    engine->RecordHostCall(name);
    // A handle that is no longer open is counted as late there. Once the engine is gone, the
    // response leaves no trace at all.
    engine->RecordResponse(handle, data, data_length);
  });
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger,
                                        const char* channel,
                                        FlutterDesktopMessageCallback callback,
                                        void* user_data) {
  const char* name = __func__;
  WithEngine(messenger, [&](EngineCore* engine) {
    // Clearing the channel "battery" is recorded as "FlutterDesktopMessengerSetCallback battery
    // (cleared)".
    std::string call = std::string(name) + " " + channel;
    if (callback == nullptr) {
      call += " (cleared)";
    }
    engine->RecordHostCall(std::move(call));
    engine->SetCallback(channel, EngineCore::Callback{callback, user_data});
  });
}

FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(
    FlutterDesktopMessengerRef messenger) {
  Record(messenger, __func__);
  // Works after the engine is gone too, as the count lives in the messenger; the caller must rely
  // on a reference that is still held.
  messenger->reference_count.fetch_add(1);
  return messenger;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger) {
  // Recorded first, because the release may free the messenger.
  Record(messenger, __func__);
  flutter_test_engine::ReleaseMessenger(messenger);
}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  const char* name = __func__;
  // The answer is the same for an engine that is gone and for one set unavailable.
  bool available = false;
  WithEngine(messenger, [&](EngineCore* engine) {
    engine->RecordHostCall(name);
    available = engine->available();
  });
  return available;
}

FlutterDesktopMessengerRef FlutterDesktopMessengerLock(
    FlutterDesktopMessengerRef messenger) {
  Record(messenger, __func__);
  // Taken after Record has let go of the engine mutex. The engine's destructor takes this lock
  // first and the engine mutex second, so waiting here with the engine mutex held could deadlock.
  messenger->lock.lock();
  return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger) {
  Record(messenger, __func__);
  // Must run on the thread that took the lock, as std::mutex requires.
  messenger->lock.unlock();
}

int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar,
    const FlutterDesktopTextureInfo* /* info */) {
  texture_registrar->engine->RecordHostCall(__func__);
  return -1;
}

void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar,
    int64_t /* texture_id */, void (*callback)(void* user_data),
    void* user_data) {
  texture_registrar->engine->RecordHostCall(__func__);
  // No texture was ever registered, so it is gone already.
  if (callback != nullptr) {
    // Runs on the caller's thread before this function returns, so the caller must not hold a lock
    // that the callback takes.
    callback(user_data);
  }
}

bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef texture_registrar,
    int64_t /* texture_id */) {
  texture_registrar->engine->RecordHostCall(__func__);
  return false;
}

}  // extern "C"
