#ifndef EMBEDDING_EMBEDDER_ENGINE_ENGINE_STATE_H_
#define EMBEDDING_EMBEDDER_ENGINE_ENGINE_STATE_H_

#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>
#include <flutter_texture_registrar.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "embedder_api.h"
#include "flutter_embedder_engine.h"
#include "platform_thread.h"

// The handles of the C API are pointers to these. The registrar and the
// texture registrar belong to one engine's State; the messenger is reference
// counted and may outlive it. A response handle is the engine's own
// FlutterPlatformMessageResponseHandle, passed through unchanged.

struct FlutterDesktopPluginRegistrar {
  flutter_embedder_engine::EmbedderEngine::State* engine;
};

struct FlutterDesktopTextureRegistrar {
  flutter_embedder_engine::EmbedderEngine::State* engine;
};

struct FlutterDesktopMessenger {
  // What FlutterDesktopMessengerLock takes; the shutdown takes it too, so
  // that a response sent under it reaches a running engine or none.
  std::mutex lock;
  std::atomic<int> reference_count{1};
  // Guards `engine`, which is null once the messenger is unavailable.
  std::mutex engine_mutex;
  flutter_embedder_engine::EmbedderEngine::State* engine = nullptr;
  // Responses sent while it was unavailable.
  std::atomic<int> dropped_responses{0};
  // Times FlutterDesktopMessengerIsAvailable answered false.
  std::atomic<int> found_unavailable{0};
};

namespace flutter_embedder_engine {

struct EmbedderEngine::State {
  struct Callback {
    FlutterDesktopMessageCallback function = nullptr;
    void* user_data = nullptr;
  };

  explicit State(const EngineOptions& engine_options)
      : options(engine_options),
        platform_thread([this](const FlutterTask& task) {
          FlutterEngineRunTask(engine, &task);
        }) {}

  const EngineOptions options;
  FlutterEngineAOTData aot_data = nullptr;
  FLUTTER_API_SYMBOL(FlutterEngine) engine = nullptr;
  FlutterDesktopPluginRegistrar registrar{this};
  FlutterDesktopTextureRegistrar texture_registrar{this};
  FlutterDesktopMessengerRef messenger = nullptr;

  // The messenger's callbacks by channel. Set from any thread, called on
  // the platform thread.
  std::mutex callbacks_mutex;
  std::map<std::string, Callback> callbacks;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler = nullptr;

  std::atomic<uint64_t> presented_frames{0};
  // Responses that reached the engine while the destruction handler ran.
  std::atomic<int> responses_during_teardown{0};
  // Set on the platform thread while the destruction handler runs; read by
  // FlutterDesktopMessengerSendResponse on any thread.
  std::atomic<bool> tearing_down_plugins{false};
  // Platform thread only.
  bool shutting_down = false;
  bool shut_down = false;

  // Last, so that it stops before the rest goes.
  PlatformThread platform_thread;
};

// Drops one reference to `messenger`, freeing it with the last.
void ReleaseMessenger(FlutterDesktopMessengerRef messenger);

}  // namespace flutter_embedder_engine

#endif  // EMBEDDING_EMBEDDER_ENGINE_ENGINE_STATE_H_
