/*
 * Hosts one engine on a platform thread of its own, where both start and shutdown run while the
 * caller waits. The State is the user data of the engine's callbacks, which reach the frame
 * counter and the channel callbacks through it. A failed Start is undone by Stop on the same
 * thread, and the constructor then throws. Shutdown cuts the messenger off first, then lets the
 * plugins clean up, and stops the engine last.
 */
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "embedder_api.h"
#include "engine_state.h"
#include "flutter_embedder_engine.h"

namespace flutter_embedder_engine {
namespace {

using State = EmbedderEngine::State;

bool PresentSoftwareSurface(void* user_data, const void* /* allocation */,
                            size_t /* row_bytes */, size_t /* height */) {
  // The pixels are ignored and the frame only counted; the counter is atomic because the host may
  // read it from another thread.
  static_cast<State*>(user_data)->presented_frames.fetch_add(1);
  return true;
}

void PrintLog(const char* /* tag */, const char* message,
              void* /* user_data */) {
  std::printf("%s\n", message);
  std::fflush(stdout);
}

// A message from Dart, on the platform thread: to the channel's callback,
// which answers it through FlutterDesktopMessengerSendResponse; without one,
// an empty response at once (Dart's MissingPluginException). During the
// shutdown nothing answers: the engine is going, and with it the handle.
void DeliverPlatformMessage(const FlutterPlatformMessage* message,
                            void* user_data) {
  auto* state = static_cast<State*>(user_data);
  if (state->shutting_down) return;
  // Copied so that the mutex is free before the call: a callback may itself use
  // FlutterDesktopMessengerSetCallback, which takes the same non-recursive mutex.
  State::Callback callback;
  {
    std::lock_guard<std::mutex> lock(state->callbacks_mutex);
    auto entry = state->callbacks.find(message->channel);
    if (entry != state->callbacks.end()) callback = entry->second;
  }
  if (callback.function == nullptr) {
    FlutterEngineSendPlatformMessageResponse(
        state->engine, message->response_handle, nullptr, 0);
    return;
  }
  FlutterDesktopMessage desktop_message = {};
  desktop_message.struct_size = sizeof(desktop_message);
  desktop_message.channel = message->channel;
  desktop_message.message = message->message;
  desktop_message.message_size = message->message_size;
  desktop_message.response_handle =
      reinterpret_cast<const FlutterDesktopMessageResponseHandle*>(
          message->response_handle);
  callback.function(state->messenger, &desktop_message, callback.user_data);
}

std::string Failure(const char* call, FlutterEngineResult result) {
  return std::string(call) + " failed with result " +
         std::to_string(static_cast<int>(result));
}

// Starts the engine and registers the plugins; platform thread. Returns the
// failure, or an empty text.
std::string Start(State& state,
                  const std::function<void(FlutterDesktopPluginRegistrarRef)>&
                      register_plugins) {
  FlutterEngineAOTDataSource source = {};
  source.type = kFlutterEngineAOTDataSourceTypeElfPath;
  source.elf_path = state.options.aot_library.c_str();
  // Kept in the State, so that Stop can free it when a later step fails.
  FlutterEngineResult result =
      FlutterEngineCreateAOTData(&source, &state.aot_data);
  if (result != kSuccess) {
    return Failure("FlutterEngineCreateAOTData", result) + " for " +
           state.options.aot_library;
  }

  FlutterRendererConfig renderer = {};
  renderer.type = kSoftware;
  renderer.software.struct_size = sizeof(renderer.software);
  renderer.software.surface_present_callback = PresentSoftwareSurface;

  FlutterCustomTaskRunners task_runners = {};
  task_runners.struct_size = sizeof(task_runners);
  task_runners.platform_task_runner = state.platform_thread.Description();
  // The UI isolate runs on the platform thread, as on Windows.
  task_runners.ui_task_runner = state.platform_thread.Description();

  // Borrows the text of the option strings, which are const and live as long as the State. The
  // array of pointers itself goes when Start returns.
  std::vector<const char*> dart_arguments;
  for (const std::string& argument : state.options.dart_arguments) {
    dart_arguments.push_back(argument.c_str());
  }
  FlutterProjectArgs args = {};
  args.struct_size = sizeof(args);
  args.assets_path = state.options.assets_folder.c_str();
  // Debian's engine takes ICU's data from the system's library.
  args.icu_data_path = "";
  args.platform_message_callback = DeliverPlatformMessage;
  args.custom_task_runners = &task_runners;
  args.aot_data = state.aot_data;
  args.shutdown_dart_vm_when_done = true;
  if (!state.options.entrypoint.empty()) {
    args.custom_dart_entrypoint = state.options.entrypoint.c_str();
  }
  args.dart_entrypoint_argc = static_cast<int>(dart_arguments.size());
  args.dart_entrypoint_argv = dart_arguments.data();
  args.log_message_callback = PrintLog;

  // Two steps, so that state.engine is set before the app runs: the task runner and
  // DeliverPlatformMessage both use it.
  result = FlutterEngineInitialize(FLUTTER_ENGINE_VERSION, &renderer, &args,
                                   &state, &state.engine);
  if (result != kSuccess) return Failure("FlutterEngineInitialize", result);
  result = FlutterEngineRunInitialized(state.engine);
  if (result != kSuccess) return Failure("FlutterEngineRunInitialized", result);

  // With a ratio of 1.0, the default 800 by 600 physical pixels are also 800 by 600 logical ones.
  FlutterWindowMetricsEvent metrics = {};
  metrics.struct_size = sizeof(metrics);
  metrics.width = state.options.width;
  metrics.height = state.options.height;
  metrics.pixel_ratio = 1.0;
  result = FlutterEngineSendWindowMetricsEvent(state.engine, &metrics);
  if (result != kSuccess) {
    return Failure("FlutterEngineSendWindowMetricsEvent", result);
  }
  // Before the engine's first task on this thread, and with it Dart's main.
  register_plugins(&state.registrar);
  return std::string();
}

// Undoes what Start did, in the order the engine requires; platform thread.
void Stop(State& state) {
  // Start may have failed part way, so each handle is tested: a failure in FlutterEngineInitialize
  // leaves AOT data to free but no engine to shut down.
  if (state.engine != nullptr) {
    FlutterEngineShutdown(state.engine);
    state.engine = nullptr;
  }
  // A task still queued would run against state.engine, which is null by now.
  state.platform_thread.DropEngineTasks();
  // The engine runs code from this snapshot, so it is freed only after the engine has shut down.
  if (state.aot_data != nullptr) {
    FlutterEngineCollectAOTData(state.aot_data);
    state.aot_data = nullptr;
  }
}

}  // namespace

EmbedderEngine::EmbedderEngine(
    const EngineOptions& options,
    const std::function<void(FlutterDesktopPluginRegistrarRef)>&
        register_plugins)
    : state_(std::make_unique<State>(options)) {
  // Starts with one reference, this object's own. It is set up before Start because plugins fetch
  // it through the registrar while they register.
  state_->messenger = new FlutterDesktopMessenger();
  state_->messenger->engine = state_.get();
  std::string failure;
  // The lambda captures locals by reference and failure is read right after, so this relies on Run
  // returning only when the task is done.
  state_->platform_thread.Run([&] {
    failure = Start(*state_, register_plugins);
    if (!failure.empty()) Stop(*state_);
  });
  if (!failure.empty()) {
    // The destructor does not run when a constructor throws, so the reference is dropped here.
    ReleaseMessenger(state_->messenger);
    throw std::runtime_error(failure);
  }
}

EmbedderEngine::~EmbedderEngine() {
  // Does nothing more after an earlier Shutdown. It comes before the release because it locks the
  // messenger's mutexes.
  Shutdown();
  ReleaseMessenger(state_->messenger);
}

FlutterDesktopMessengerRef EmbedderEngine::messenger() const {
  return state_->messenger;
}

void EmbedderEngine::Shutdown() {
  State& state = *state_;
  state.platform_thread.Run([&state] {
    if (state.shut_down) return;
    // From here on DeliverPlatformMessage ignores what Dart sends.
    state.shutting_down = true;
    {
      // Waits for a response being sent under the lock.
      std::lock_guard<std::mutex> messenger_lock(state.messenger->lock);
      // Taken second, as when a plugin holds FlutterDesktopMessengerLock and sends a response; the
      // opposite order could deadlock with it.
      std::lock_guard<std::mutex> engine_lock(state.messenger->engine_mutex);
      state.messenger->engine = nullptr;
    }
    // The engine still exists here, but the messenger no longer leads to it, so a response sent by
    // the handler is counted as dropped.
    if (state.destruction_handler != nullptr) {
      state.tearing_down_plugins = true;
      state.destruction_handler(&state.registrar);
      state.tearing_down_plugins = false;
    }
    Stop(state);
    state.shut_down = true;
  });
}

uint64_t EmbedderEngine::presented_frames() const {
  return state_->presented_frames.load();
}

int EmbedderEngine::dropped_responses() const {
  // Still works after Shutdown, since this object's reference keeps the messenger alive.
  return state_->messenger->dropped_responses.load();
}

int EmbedderEngine::found_unavailable() const {
  return state_->messenger->found_unavailable.load();
}

int EmbedderEngine::responses_during_teardown() const {
  return state_->responses_during_teardown.load();
}

void ReleaseMessenger(FlutterDesktopMessengerRef messenger) {
  // fetch_sub returns the count before the subtraction. With two holders, the first release gets 2
  // and leaves the messenger alone; the second gets 1 and deletes it.
  if (messenger->reference_count.fetch_sub(1) == 1) {
    delete messenger;
  }
}

}  // namespace flutter_embedder_engine
