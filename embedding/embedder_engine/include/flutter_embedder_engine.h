#ifndef EMBEDDING_EMBEDDER_ENGINE_INCLUDE_FLUTTER_EMBEDDER_ENGINE_H_
#define EMBEDDING_EMBEDDER_ENGINE_INCLUDE_FLUTTER_EMBEDDER_ENGINE_H_

// A host of Flutter's real engine (libflutter_engine, through its embedder
// API) that implements the engine's C API a plugin imports (the functions of
// flutter_windows.h), as a desktop embedding does: the second backend of
// korvel's embedding stand-in, beside the test engine. One EmbedderEngine is
// one engine with one plugin registrar and one messenger, running a release
// (AOT) Dart app headless, drawn by the software renderer.
//
// Threads, as on Windows: the engine's platform thread is a thread of this
// host's own, which also runs the UI isolate (the platform and UI threads are
// merged). Platform messages reach the messenger's callbacks there; their
// responses may come from any thread; messages to Dart are sent from there.
// Raster and I/O threads are the engine's. What the app prints goes to
// standard output.

#include <flutter_plugin_registrar.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define FLUTTER_EMBEDDER_ENGINE_EXPORT __attribute__((visibility("default")))

namespace flutter_embedder_engine {

struct EngineOptions {
  // The app's AOT snapshot, an ELF library (gen_snapshot's app-aot-elf).
  std::string aot_library;
  // The app's flutter_assets folder; it may be empty.
  std::string assets_folder;
  // The Dart function to start, marked @pragma('vm:entry-point'); empty for
  // main.
  std::string entrypoint;
  // The arguments of the entry point (its List<String>).
  std::vector<std::string> dart_arguments;
  // The view's physical size.
  size_t width = 800;
  size_t height = 600;
};

class FLUTTER_EMBEDDER_ENGINE_EXPORT EmbedderEngine {
 public:
  // Runs the app: starts the platform thread, the engine on it, and there,
  // before any Dart code runs, `register_plugins` with the registrar (as an
  // app's runner calls its generated plugin registrant). Throws
  // std::runtime_error, naming the embedder API call and its result, when
  // the engine does not start.
  EmbedderEngine(const EngineOptions& options,
                 const std::function<void(FlutterDesktopPluginRegistrarRef)>&
                     register_plugins);
  // Shuts the engine down if Shutdown was not called.
  ~EmbedderEngine();

  EmbedderEngine(const EmbedderEngine&) = delete;
  EmbedderEngine& operator=(const EmbedderEngine&) = delete;

  // The engine's messenger, for the host's own channels. Valid for the life
  // of this object; unavailable after Shutdown.
  FlutterDesktopMessengerRef messenger() const;

  // Shuts the engine down on the platform thread, in the order of the
  // Windows embedding: the messenger becomes unavailable (responses sent
  // from then on are dropped), the registrar's destruction handler runs,
  // then the engine shuts down. Returns when it has; any thread but the
  // platform thread; once.
  void Shutdown();

  // How many frames the engine has presented to the software surface.
  uint64_t presented_frames() const;
  // Responses that plugins sent through FlutterDesktopMessengerSendResponse
  // while the messenger was unavailable, which the engine never saw. The
  // client wrapper checks availability first, so for its plugins this stays
  // 0.
  int dropped_responses() const;
  // How often FlutterDesktopMessengerIsAvailable answered false: the
  // client wrapper's replies withheld because the engine was going.
  int found_unavailable() const;
  // Responses that reached the engine while the registrar's destruction
  // handler ran; 0 while the shutdown keeps its order. Any thread.
  int responses_during_teardown() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace flutter_embedder_engine

#endif  // EMBEDDING_EMBEDDER_ENGINE_INCLUDE_FLUTTER_EMBEDDER_ENGINE_H_
