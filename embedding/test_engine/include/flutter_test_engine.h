#ifndef EMBEDDING_TEST_ENGINE_INCLUDE_FLUTTER_TEST_ENGINE_H_
#define EMBEDDING_TEST_ENGINE_INCLUDE_FLUTTER_TEST_ENGINE_H_

// A host engine for tests and tools. It implements the engine's C API (the
// functions of flutter_windows.h that a plugin imports) and adds this small C++
// interface to drive it: one TestEngine is one engine with one plugin registrar
// and one messenger. A message is delivered on the thread that delivers it;
// its responses may come from any thread, as the engine allows.

#include <flutter_plugin_registrar.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#if defined(FLUTTER_TEST_ENGINE_IMPL)
#define FLUTTER_TEST_ENGINE_EXPORT __declspec(dllexport)
#else
#define FLUTTER_TEST_ENGINE_EXPORT __declspec(dllimport)
#endif
#else
#define FLUTTER_TEST_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

namespace flutter_test_engine {

// What became of one message delivered to the engine's messenger.
struct Delivery {
  // A callback was installed for the channel and was called.
  bool handled = false;
  // How many times FlutterDesktopMessengerSendResponse was called for the
  // message's response handle (a well-behaved plugin makes it exactly 1).
  int response_count = 0;
  // The bytes of the first response; empty for an empty (not implemented)
  // reply or when there was none.
  std::vector<uint8_t> response;
  // The first response's place among everything sent to Dart (see
  // SentMessage); 0 when there was none.
  std::uint64_t response_sequence = 0;
};

// A message a plugin sent to Dart with FlutterDesktopMessengerSend.
struct SentMessage {
  std::string channel;
  // Empty for an empty message (an event channel's end of stream).
  std::vector<uint8_t> message;
  // Its place among the messages and the responses sent to Dart, counted
  // from 1 in the order they were sent: a Delivery's response_sequence is
  // on the same count.
  std::uint64_t sequence = 0;
};

class FLUTTER_TEST_ENGINE_EXPORT TestEngine {
 public:
  TestEngine();
  // Destroys the registrar first if DestroyRegistrar was not called.
  ~TestEngine();

  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  // The handle a Flutter app's registrant passes to a plugin's registration
  // function. Null after DestroyRegistrar.
  FlutterDesktopPluginRegistrarRef registrar() const;
  FlutterDesktopMessengerRef messenger() const;

  // Delivers one message on `channel` as Dart would, on this thread, and
  // returns once the channel's callback has returned.
  Delivery Deliver(const std::string& channel, const uint8_t* message,
                   size_t message_size);
  Delivery Deliver(const std::string& channel,
                   const std::vector<uint8_t>& message) {
    return Deliver(channel, message.data(), message.size());
  }

  // A message delivered with Post whose responses are still being recorded.
  // 0 names a message that no callback took.
  using PendingDelivery = std::uint64_t;

  // Delivers one message on `channel` on this thread, as Deliver does, but
  // keeps recording its responses after the channel's callback has
  // returned, until Await. Any thread; several at once.
  PendingDelivery Post(const std::string& channel,
                       const std::vector<uint8_t>& message);
  // Waits until `pending` has had a response or `timeout` has passed, and
  // returns what became of it; responses after this are counted in
  // late_responses() only. Call once per PendingDelivery; any thread.
  Delivery Await(PendingDelivery pending, std::chrono::milliseconds timeout);
  // Post and Await in one.
  Delivery DeliverAndWait(const std::string& channel,
                          const std::vector<uint8_t>& message,
                          std::chrono::milliseconds timeout) {
    return Await(Post(channel, message), timeout);
  }
  // How many responses came for messages whose delivery had ended (after
  // Deliver returned, or after Await).
  int late_responses() const;

  // The messages sent while the engine was available, in order (there is no
  // Dart side: none gets a reply), and how many came while it was not.
  std::vector<SentMessage> sent_messages() const;
  int dropped_messages() const;

  // While unavailable, FlutterDesktopMessengerIsAvailable returns false and a
  // response sent anyway is counted but its bytes are not kept.
  void SetAvailable(bool available);

  // Tears the registrar down as the engine does at shutdown: makes the
  // messenger unavailable (as SetAvailable(false)), then runs the
  // destruction handler that was set for it (if any) with its handle; what
  // plugins answer from then on reaches nothing. After this, messages are
  // no longer delivered.
  void DestroyRegistrar();

  // The engine C API functions called with this engine's handles, by name, in
  // call order (for example "FlutterDesktopPluginRegistrarGetMessenger"). For
  // FlutterDesktopMessengerSetCallback the entry is the name, a blank and the
  // channel; a callback cleared with null is recorded with " (cleared)".
  std::vector<std::string> host_calls() const;
  void ClearHostCalls();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace flutter_test_engine

#endif  // EMBEDDING_TEST_ENGINE_INCLUDE_FLUTTER_TEST_ENGINE_H_
