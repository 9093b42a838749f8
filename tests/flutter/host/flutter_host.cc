// The host program of the flutter step: runs a release Dart app on Flutter's
// real engine through korvel's embedder backend, with korvel's plugin
// registered as an app's runner registers it, and answers the app's channel
// "korvel_flutter_host" (frames, a held platform thread, an echo at once or
// from a thread of its own, messages to Dart, the codec cases, a planted fault,
// the verdict). It prints what the app prints and exits 0 when the app's
// verdict is that it passed, 1 otherwise.
//
//   korvel_flutter_host --app APP.so --assets FOLDER --entrypoint NAME
//                       [ARGUMENT...]
//
// The ARGUMENTs are the entry point's. When the verdict asks for it, the
// host shuts the engine down while the app's calls still run, and checks
// that this ends in bounded time and that no response reaches the engine
// after it.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>
#include <korvel/korvel_plugin_c_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec_cases.h"
#include "flutter_embedder_engine.h"
#include "thread_start_fault.h"

namespace korvel_flutter_test {
namespace {

using Clock = std::chrono::steady_clock;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

constexpr char kHostChannel[] = "korvel_flutter_host";
// Where the host sends messages to Dart, in the standard message codec.
constexpr char kToDartChannel[] = "korvel_flutter_host/to_dart";
// How long a run may take before the host gives up on its verdict.
constexpr auto kRunLimit = std::chrono::minutes(4);
// How long the engine's shutdown may take while a call runs: korvel's bound
// on the interpreter's finalisation (5 s) and the engine's own.
constexpr auto kShutdownLimit = std::chrono::seconds(8);
// How long the host watches after the shutdown: the app's call ends in
// that time (tests/flutter/app/lib/main.dart, shutdownDuringCall).
constexpr auto kWatchAfterShutdown = std::chrono::seconds(2);

struct Verdict {
  std::mutex mutex;
  std::condition_variable given;
  bool finished = false;
  bool passed = false;
  bool shut_down = false;
};

// A thread of the host's own that sends the responses handed to it: the
// benchmark's reply from another thread, which pays the two hand-overs
// between threads that a plugin answering off the platform thread pays,
// and nothing else.
class ReplyThread {
 public:
  ReplyThread() : thread_([this] { Loop(); }) {}
  ~ReplyThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReplyThread(const ReplyThread&) = delete;
  ReplyThread& operator=(const ReplyThread&) = delete;

  // Any thread. The response goes through `messenger` on the reply thread.
  void Hand(FlutterDesktopMessengerRef messenger,
            const FlutterDesktopMessageResponseHandle* handle,
            std::unique_ptr<std::vector<uint8_t>> reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(Reply{messenger, handle, std::move(reply)});
    }
    changed_.notify_one();
  }

 private:
  struct Reply {
    FlutterDesktopMessengerRef messenger;
    const FlutterDesktopMessageResponseHandle* handle;
    std::unique_ptr<std::vector<uint8_t>> bytes;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Reply reply = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      FlutterDesktopMessengerSendResponse(reply.messenger, reply.handle,
                                          reply.bytes->data(),
                                          reply.bytes->size());
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Reply> queue_;
  bool stopping_ = false;
  // Last: starts when the members it uses are made.
  std::thread thread_;
};

struct Host {
  flutter_embedder_engine::EmbedderEngine* engine = nullptr;
  ReplyThread reply_thread;
  Verdict verdict;
  // Dart's replies to the host's messages.
  std::mutex replies_mutex;
  EncodableList dart_replies;
};

void OnDartReply(const uint8_t* data, size_t size, void* user_data) {
  auto& host = *static_cast<Host*>(user_data);
  auto reply =
      flutter::StandardMessageCodec::GetInstance().DecodeMessage(data, size);
  std::lock_guard<std::mutex> lock(host.replies_mutex);
  host.dart_replies.push_back(reply ? *reply : EncodableValue("(malformed)"));
}

// Sends Dart two messages, one with a reply and one without; platform
// thread.
bool SendToDart(Host& host) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  const auto ping = codec.EncodeMessage(EncodableValue("ping"));
  const auto no_reply =
      codec.EncodeMessage(EncodableValue("ping without a reply"));
  FlutterDesktopMessengerRef messenger = host.engine->messenger();
  return FlutterDesktopMessengerSendWithReply(messenger, kToDartChannel,
                                              ping->data(), ping->size(),
                                              OnDartReply, &host) &&
         FlutterDesktopMessengerSend(messenger, kToDartChannel,
                                     no_reply->data(), no_reply->size());
}

const EncodableValue* Find(const EncodableMap& map, const char* key) {
  auto entry = map.find(EncodableValue(key));
  return entry == map.end() ? nullptr : &entry->second;
}

// The host channel's methods, on the platform thread. Returns the reply's
// value; sets `known` false for a method it does not know.
EncodableValue Answer(Host& host,
                      const flutter::MethodCall<EncodableValue>& call,
                      bool& known) {
  const std::string& method = call.method_name();
  const EncodableValue* arguments = call.arguments();
  if (method == "presentedFrames") {
    return EncodableValue(
        static_cast<int64_t>(host.engine->presented_frames()));
  }
  if (method == "blockPlatformThread") {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::get<int32_t>(*arguments)));
    return EncodableValue();
  }
  if (method == "echo" || method == "echoFromThread") return *arguments;
  if (method == "sendToDart") return EncodableValue(SendToDart(host));
  if (method == "dartReplies") {
    std::lock_guard<std::mutex> lock(host.replies_mutex);
    return EncodableValue(host.dart_replies);
  }
  if (method == "failNextPluginThreadStart") {
    FailNextThreadStartOf(
        reinterpret_cast<const void*>(&KorvelPluginCApiRegisterWithRegistrar));
    return EncodableValue();
  }
  if (method == "codecCase") {
    const auto& map = std::get<EncodableMap>(*arguments);
    const CodecCaseAnswer answer =
        AnswerCodecCase(std::get<std::string>(*Find(map, "name")),
                        std::get<std::vector<uint8_t>>(*Find(map, "bytes")));
    return EncodableValue(EncodableMap{
        {EncodableValue("problem"), answer.problem.empty()
                                        ? EncodableValue()
                                        : EncodableValue(answer.problem)},
        {EncodableValue("bytes"), EncodableValue(answer.bytes)}});
  }
  if (method == "finish") {
    const auto& map = std::get<EncodableMap>(*arguments);
    std::lock_guard<std::mutex> lock(host.verdict.mutex);
    host.verdict.finished = true;
    host.verdict.passed = std::get<bool>(*Find(map, "passed"));
    host.verdict.shut_down = std::get<bool>(*Find(map, "shutDown"));
    host.verdict.given.notify_all();
    return EncodableValue();
  }
  known = false;
  return EncodableValue();
}

void OnHostMessage(FlutterDesktopMessengerRef messenger,
                   const FlutterDesktopMessage* message, void* user_data) {
  auto& host = *static_cast<Host*>(user_data);
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  std::unique_ptr<std::vector<uint8_t>> reply;
  try {
    auto call = codec.DecodeMethodCall(message->message, message->message_size);
    bool known = true;
    const EncodableValue value =
        call ? Answer(host, *call, known) : EncodableValue();
    if (call && known) reply = codec.EncodeSuccessEnvelope(&value);
    if (reply && call->method_name() == "echoFromThread") {
      host.reply_thread.Hand(messenger, message->response_handle,
                             std::move(reply));
      return;
    }
  } catch (const std::exception& e) {
    reply = codec.EncodeErrorEnvelope("HOST_ERROR", e.what());
  }
  FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                      reply ? reply->data() : nullptr,
                                      reply ? reply->size() : 0);
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

int Run(int argc, char** argv) {
  flutter_embedder_engine::EngineOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 < argc && argument == "--app") {
      options.aot_library = argv[++i];
    } else if (i + 1 < argc && argument == "--assets") {
      options.assets_folder = argv[++i];
    } else if (i + 1 < argc && argument == "--entrypoint") {
      options.entrypoint = argv[++i];
    } else {
      options.dart_arguments.push_back(argument);
    }
  }
  if (options.aot_library.empty() || options.assets_folder.empty()) {
    std::fprintf(stderr,
                 "usage: %s --app APP.so --assets FOLDER [--entrypoint NAME] "
                 "[ARGUMENT...]\n",
                 argv[0]);
    return 2;
  }
  const std::string run =
      options.entrypoint.empty() ? "main" : options.entrypoint;

  Host host;
  flutter_embedder_engine::EmbedderEngine engine(
      options, [&host](FlutterDesktopPluginRegistrarRef registrar) {
        // As the app's generated registrant does.
        KorvelPluginCApiRegisterWithRegistrar(registrar);
        FlutterDesktopMessengerSetCallback(
            FlutterDesktopPluginRegistrarGetMessenger(registrar), kHostChannel,
            OnHostMessage, &host);
      });
  host.engine = &engine;

  std::unique_lock<std::mutex> lock(host.verdict.mutex);
  if (!host.verdict.given.wait_for(lock, kRunLimit,
                                   [&] { return host.verdict.finished; })) {
    std::fprintf(stderr, "host: %s gave no verdict within %lld s\n",
                 run.c_str(),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(kRunLimit)
                         .count()));
    std::fflush(stderr);
    // The engine's shutdown would wait for what hangs.
    std::_Exit(1);
  }
  bool passed = host.verdict.passed;
  const bool shut_down_during_calls = host.verdict.shut_down;
  lock.unlock();

  const Clock::time_point before = Clock::now();
  engine.Shutdown();
  const Clock::duration shutdown = Clock::now() - before;
  if (shut_down_during_calls) {
    // Whatever the plugin still does must not reach the engine.
    std::this_thread::sleep_for(kWatchAfterShutdown);
    const bool bounded = shutdown < kShutdownLimit;
    const int dropped = engine.dropped_responses();
    // korvel answers the running call as it goes; with the messenger
    // unavailable first, the client wrapper withholds that answer.
    const int withheld = engine.found_unavailable();
    std::printf(
        "host: the engine shut down during a running call in %.2f s (limit "
        "%.0f s): %s; responses that reached the messenger after it: %d; "
        "answers withheld as the messenger was unavailable: %d (at least 1)\n",
        Seconds(shutdown), Seconds(kShutdownLimit), bounded ? "ok" : "FAIL",
        dropped, withheld);
    passed = passed && bounded && dropped == 0 && withheld >= 1;
  }
  // The order of the shutdown, for every run: no response reaches the
  // engine while the plugins are torn down.
  if (engine.responses_during_teardown() != 0) {
    std::printf(
        "host: FAIL %d response(s) reached the engine while the registrar's "
        "destruction handler ran: the messenger was still available\n",
        engine.responses_during_teardown());
    passed = false;
  }
  if (run == "codec") {
    for (const std::string& name : CodecCasesNotAsked()) {
      std::printf("host: FAIL the C++ codec case \"%s\" was not asked for\n",
                  name.c_str());
      passed = false;
    }
  }
  std::printf("host: %s %s\n", run.c_str(), passed ? "passed" : "FAILED");
  std::fflush(stdout);
  return passed ? 0 : 1;
}

}  // namespace
}  // namespace korvel_flutter_test

int main(int argc, char** argv) {
  try {
    return korvel_flutter_test::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host: %s\n", e.what());
    return 1;
  }
}
