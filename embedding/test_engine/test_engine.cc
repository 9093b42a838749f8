/*
 * Plays the engine's part for a plugin: it hands channel messages to the callbacks registered with
 * the core and collects their replies. Deliver does both in one call, while Post starts a delivery
 * and Await finishes it later, joined by an open response handle. DestroyRegistrar, which the
 * destructor also runs, ends this for good, and afterwards Deliver and Post reach no callback. The
 * record of sent messages, drops and host calls is kept in the core and only passed on here.
 */
#include <flutter_messenger.h>

#include <utility>

#include "engine_core.h"
#include "flutter_test_engine.h"

namespace flutter_test_engine {

struct TestEngine::State {
  EngineCore core;
  // Goes from false to true once and is never reset, so a destroyed registrar stays destroyed.
  bool registrar_destroyed = false;
};

TestEngine::TestEngine() : state_(std::make_unique<State>()) {}

TestEngine::~TestEngine() { DestroyRegistrar(); }

FlutterDesktopPluginRegistrarRef TestEngine::registrar() const {
  return state_->registrar_destroyed ? nullptr : state_->core.registrar();
}

// Unlike registrar(), this does not turn null after DestroyRegistrar.
FlutterDesktopMessengerRef TestEngine::messenger() const {
  return state_->core.messenger();
}

Delivery TestEngine::Deliver(const std::string& channel, const uint8_t* message,
                             size_t message_size) {
  Delivery delivery;
  if (state_->registrar_destroyed) {
    return delivery;
  }
  EngineCore::Callback callback = state_->core.GetCallback(channel);
  if (callback.function == nullptr) {
    return delivery;
  }
  // Opened before the callback runs, because a handler may answer before it returns.
  const FlutterDesktopMessageResponseHandle* handle =
      state_->core.OpenResponseHandle();
  // The struct is a local and its channel and message pointers are borrowed, so a handler that
  // works on after returning must have copied what it needs.
  FlutterDesktopMessage desktop_message = {};
  desktop_message.struct_size = sizeof(desktop_message);
  desktop_message.channel = channel.c_str();
  desktop_message.message = message;
  desktop_message.message_size = message_size;
  desktop_message.response_handle = handle;
  callback.function(state_->core.messenger(), &desktop_message,
                    callback.user_data);
  // Closing right after the callback returns means that only replies given by then are collected.
  // A handler that answers later needs Post and Await.
  EngineCore::Responses responses = state_->core.CloseResponseHandle(handle);
  delivery.handled = true;
  delivery.response_count = responses.count;
  delivery.response = std::move(responses.first);
  delivery.response_sequence = responses.first_sequence;
  return delivery;
}

TestEngine::PendingDelivery TestEngine::Post(
    const std::string& channel, const std::vector<uint8_t>& message) {
  if (state_->registrar_destroyed) {
    // 0 stands for "no handler took it", which Await turns into an untouched Delivery without
    // waiting.
    return 0;
  }
  EngineCore::Callback callback = state_->core.GetCallback(channel);
  if (callback.function == nullptr) {
    return 0;
  }
  const FlutterDesktopMessageResponseHandle* handle =
      state_->core.OpenResponseHandle();
  FlutterDesktopMessage desktop_message = {};
  desktop_message.struct_size = sizeof(desktop_message);
  desktop_message.channel = channel.c_str();
  desktop_message.message = message.data();
  desktop_message.message_size = message.size();
  desktop_message.response_handle = handle;
  callback.function(state_->core.messenger(), &desktop_message,
                    callback.user_data);
  // The handle stays open and travels as an integer; passing it to Await is what closes it.
  return reinterpret_cast<PendingDelivery>(handle);
}

Delivery TestEngine::Await(PendingDelivery pending,
                           std::chrono::milliseconds timeout) {
  Delivery delivery;
  if (pending == 0) {
    return delivery;
  }
  // This closes the handle as well as waiting, so each pending value is good for one Await.
  EngineCore::Responses responses = state_->core.WaitAndCloseResponseHandle(
      reinterpret_cast<const FlutterDesktopMessageResponseHandle*>(pending),
      timeout);
  // Means that a callback took the message, not that it answered: response_count tells that.
  delivery.handled = true;
  delivery.response_count = responses.count;
  delivery.response = std::move(responses.first);
  delivery.response_sequence = responses.first_sequence;
  return delivery;
}

int TestEngine::late_responses() const { return state_->core.late_responses(); }

std::vector<SentMessage> TestEngine::sent_messages() const {
  std::vector<SentMessage> sent;
  for (auto& message : state_->core.sent_messages()) {
    sent.push_back({message.channel, message.message, message.sequence});
  }
  return sent;
}

int TestEngine::dropped_messages() const {
  return state_->core.dropped_messages();
}

void TestEngine::SetAvailable(bool available) {
  state_->core.SetAvailable(available);
}

void TestEngine::DestroyRegistrar() {
  if (state_->registrar_destroyed) {
    return;
  }
  // In the Windows engine's order: the messenger is unavailable before the
  // registrar's destruction handler runs.
  state_->core.SetAvailable(false);
  FlutterDesktopOnPluginRegistrarDestroyed handler =
      state_->core.destruction_handler();
  if (handler != nullptr) {
    handler(state_->core.registrar());
  }
  // Set only after the handler has run, so registrar() still returns the registrar while the
  // handler executes.
  state_->registrar_destroyed = true;
  state_->core.ClearCallbacks();
}

std::vector<std::string> TestEngine::host_calls() const {
  return state_->core.host_calls();
}

void TestEngine::ClearHostCalls() { state_->core.ClearHostCalls(); }

}  // namespace flutter_test_engine
