#ifndef EMBEDDING_TEST_ENGINE_ENGINE_CORE_H_
#define EMBEDDING_TEST_ENGINE_ENGINE_CORE_H_

#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>
#include <flutter_texture_registrar.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace flutter_test_engine {
class EngineCore;
}  // namespace flutter_test_engine

// The handles of the C API are pointers to these. Each belongs to one
// EngineCore, except the messenger, which may outlive it. A response handle
// points to nothing: it is the message's serial number, so that a stale one
// is merely not found.

struct FlutterDesktopPluginRegistrar {
  flutter_test_engine::EngineCore* engine;
};

struct FlutterDesktopTextureRegistrar {
  flutter_test_engine::EngineCore* engine;
};

// Reference counted: a reply that holds a reference may run after the
// engine is gone, and must then find it unavailable.
struct FlutterDesktopMessenger {
  // What FlutterDesktopMessengerLock takes.
  std::mutex lock;
  std::atomic<int> reference_count{1};
  // Guards `engine`, which is null once the engine is gone.
  std::mutex engine_mutex;
  flutter_test_engine::EngineCore* engine = nullptr;
};

namespace flutter_test_engine {

// The state of one engine: its registrar, messenger and the record of what
// was asked of it. Safe to use from several threads.
class EngineCore {
 public:
  struct Callback {
    FlutterDesktopMessageCallback function = nullptr;
    void* user_data = nullptr;
  };

  EngineCore();
  // Leaves the messenger unavailable and drops the engine's reference to it.
  ~EngineCore();

  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  FlutterDesktopPluginRegistrar* registrar() { return &registrar_; }
  FlutterDesktopTextureRegistrar* texture_registrar() {
    return &texture_registrar_;
  }
  FlutterDesktopMessengerRef messenger() const { return messenger_; }

  void RecordHostCall(std::string call);
  std::vector<std::string> host_calls() const;
  void ClearHostCalls();

  void SetCallback(const std::string& channel, Callback callback);
  // The callback for `channel`; its function is null when there is none.
  Callback GetCallback(const std::string& channel) const;
  void ClearCallbacks();

  void SetDestructionHandler(FlutterDesktopOnPluginRegistrarDestroyed handler);
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler() const;

  void SetAvailable(bool available);
  bool available() const;

  // What became of a message while it was being delivered.
  struct Responses {
    int count = 0;
    std::vector<uint8_t> first;
    // The first response's place among everything sent to Dart (0: none).
    uint64_t first_sequence = 0;
  };

  // A message the plugin sent to Dart, with its place among everything sent
  // (messages and responses, counted from 1).
  struct SentMessage {
    std::string channel;
    std::vector<uint8_t> message;
    uint64_t sequence = 0;
  };
  // Keeps a message sent while the engine is available; false otherwise.
  bool RecordSent(const char* channel, const uint8_t* data, size_t size);
  std::vector<SentMessage> sent_messages() const;
  // Messages sent while the engine was unavailable.
  int dropped_messages() const;

  // The handle for one more message being delivered.
  const FlutterDesktopMessageResponseHandle* OpenResponseHandle();
  // Ignores a handle whose delivery has ended.
  void RecordResponse(const FlutterDesktopMessageResponseHandle* handle,
                      const uint8_t* data, size_t data_size);
  // Ends the handle's delivery; responses sent later are not seen, but
  // counted in late_responses().
  Responses CloseResponseHandle(
      const FlutterDesktopMessageResponseHandle* handle);
  // Waits until the handle has had a response or `timeout` has passed, then
  // ends its delivery as CloseResponseHandle does.
  Responses WaitAndCloseResponseHandle(
      const FlutterDesktopMessageResponseHandle* handle,
      std::chrono::milliseconds timeout);
  // Responses sent for handles whose delivery had ended.
  int late_responses() const;

 private:
  mutable std::mutex mutex_;
  // Told of every response recorded.
  std::condition_variable responded_;
  int late_responses_ = 0;
  uint64_t last_sequence_ = 0;
  std::vector<SentMessage> sent_;
  int dropped_messages_ = 0;
  FlutterDesktopPluginRegistrar registrar_;
  FlutterDesktopTextureRegistrar texture_registrar_;
  FlutterDesktopMessengerRef messenger_;
  std::vector<std::string> host_calls_;
  std::map<std::string, Callback> callbacks_;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler_ = nullptr;
  bool available_ = true;
  uintptr_t last_response_serial_ = 0;
  std::map<uintptr_t, Responses> open_responses_;
};

// Drops one reference to `messenger`, freeing it with the last.
void ReleaseMessenger(FlutterDesktopMessengerRef messenger);

}  // namespace flutter_test_engine

#endif  // EMBEDDING_TEST_ENGINE_ENGINE_CORE_H_
