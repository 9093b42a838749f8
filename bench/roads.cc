/*
 * Carries the same Python call over several roads, so that korvel's time can be set against
 * handlers that do less. "floor" uses the standard codec, "strict" reads and writes the message
 * bytes by hand, and "threaded" and "spinning" do the strict work on a worker thread. These four
 * share one FloorState with two loaded `process` functions. The Engine calls korvel once before it
 * touches Python itself, then loads the functions and registers the handlers; its destructor stops
 * the workers and drops the functions before the registrar goes.
 */
#include "roads.h"

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_method_codec.h>
#include <flutter_messenger.h>
#include <korvel/korvel_plugin_c_api.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "keep.h"
#include "plugin/cpu_pause.h"

namespace korvel_bench {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

// Deliver, PostKorvel and Post count into one counter, and every 64th delivery clears the host
// calls the test engine has gathered, so that they do not pile up over a long run.
constexpr unsigned kHostCallsKept = 64;
// Bounds only a fault: a reply that never comes.
constexpr std::chrono::seconds kReplyWait{60};

// Loads a script file as its own module, outside sys.modules.
constexpr char kFloorLoader[] = R"py(
import importlib.util as _util

def load(name, location):
    spec = _util.spec_from_file_location(name, location)
    module = _util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.process
)py";

// To be called with the GIL held and a Python error set. The traceback goes to standard error and
// the error is cleared, so the C++ exception carries only `what`.
[[noreturn]] void ThrowPythonError(const char* what) {
  PyErr_Print();
  throw std::runtime_error(what);
}

// Returns a reference of its own to the script's `process`. The function keeps its module's
// globals alive, so the module object and the loader's globals may go. `gil` is declared first so
// that it is released last, after the other references made here are dropped.
PyRef LoadProcess(const std::string& name, const std::string& location) {
  GilHold gil;
  PyRef globals(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__",
                                       PyEval_GetBuiltins()) != 0) {
    ThrowPythonError("no globals for the floor's loader");
  }
  PyRef done(
      PyRun_String(kFloorLoader, Py_file_input, globals.get(), globals.get()));
  if (!done) ThrowPythonError("the floor's loader did not run");
  // PyDict_GetItemString gives a borrowed reference, good for as long as `globals` lives.
  PyRef process(
      PyObject_CallFunction(PyDict_GetItemString(globals.get(), "load"), "ss",
                            ("floor_" + name).c_str(), location.c_str()));
  if (!process) ThrowPythonError("the floor could not load a script");
  return process;
}

// The texts under `keys` in one pass over the map, as korvel reads them.
template <size_t N>
bool Texts(const EncodableMap& map, const std::string_view (&keys)[N],
           const std::string* (&texts)[N]) {
  // The entries of `texts` must be null on the way in, as null marks a key not yet found. The walk
  // ends as soon as all N are there, so later entries of the map are not looked at. Other keys are
  // passed over.
  size_t found = 0;
  for (auto entry = map.begin(); entry != map.end() && found < N; ++entry) {
    const auto* key = std::get_if<std::string>(&entry->first);
    if (key == nullptr) continue;
    for (size_t i = 0; i < N; ++i) {
      if (texts[i] == nullptr && std::string_view(*key) == keys[i]) {
        texts[i] = std::get_if<std::string>(&entry->second);
        // A wanted key with a value that is not a string fails the whole lookup.
        if (texts[i] == nullptr) return false;
        ++found;
        break;
      }
    }
  }
  return found == N;
}

#if defined(_WIN32)
// The least a Windows plugin must do for a UTF-8 path: convert it to UTF-16
// and ask for its attributes.
bool Exists(const std::string& path) {
  const int size = static_cast<int>(path.size());
  // The first conversion only measures. The size is given explicitly, so no terminator is counted;
  // the wstring supplies its own for the call below. An empty path measures 0 and counts as
  // absent.
  const int wide_size =
      MultiByteToWideChar(CP_UTF8, 0, path.data(), size, nullptr, 0);
  if (wide_size <= 0) return false;
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), size, wide.data(), wide_size);
  return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
bool Exists(const std::string& path) {
  struct stat status;
  // Folders count as well as files, which the test for ".venv" needs. Any failure of stat counts
  // as absent.
  return ::stat(path.c_str(), &status) == 0;
}
#endif

}  // namespace

// Only the script decides the result; the second answer goes to Keep just so that the test is
// really made. For "/a", "b" and "main.py" the paths are "/a/b/main.py" and then "/a/b/.venv",
// built in the same string by cutting it back to "/a/b/".
bool FloorExistenceTests(std::string_view folder, std::string_view name,
                         std::string_view script) {
  std::string path;
  // The spare 8 bytes cover the two slashes and the five characters of ".venv" even when the
  // script's name is empty, so the string does not grow again.
  path.reserve(folder.size() + name.size() + script.size() + 8);
  path.append(folder).append("/").append(name).append("/");
  const size_t algorithm_size = path.size();
  path.append(script);
  if (!Exists(path)) return false;
  path.resize(algorithm_size);
  path.append(".venv");
  Keep(Exists(path));
  return true;
}

// Filled in the Engine's constructor and emptied under the GIL in its destructor. In between the
// handlers only read it, from the delivering thread and both workers, and so need no lock for it.
struct Engine::FloorState {
  PyRef identity;
  PyRef upper;
};

namespace {

// The least a plugin on this channel does for one "pythonCall": decode the
// message with the standard codec, the two existence tests, text to str, one
// call of `process`, the result's UTF-8 into the reply value, encode the
// success envelope and hand it to the engine.
void FloorHandler(FlutterDesktopMessengerRef messenger,
                  const FlutterDesktopMessage* message, void* user_data) {
  const auto& state = *static_cast<const Engine::FloorState*>(user_data);
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  // A response without bytes is what a Flutter method channel takes for "not implemented". Each
  // way out of the handler answers exactly once, either here or at the end.
  const auto fail = [&] {
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                        nullptr, 0);
  };
  std::unique_ptr<flutter::MethodCall<EncodableValue>> call =
      codec.DecodeMethodCall(message->message, message->message_size);
  if (!call || call->method_name() != "pythonCall") return fail();
  const auto* arguments = std::get_if<EncodableMap>(call->arguments());
  if (arguments == nullptr) return fail();
  static constexpr std::string_view kKeys[] = {
      "algorithmFolder", "algorithmName", "scriptName", "input"};
  const std::string* texts[std::size(kKeys)] = {};
  if (!Texts(*arguments, kKeys, texts)) return fail();
  const std::string* folder = texts[0];
  const std::string* name = texts[1];
  const std::string* script = texts[2];
  const std::string* input = texts[3];

  if (!FloorExistenceTests(*folder, *name, *script)) return fail();

  // Any name but kIdentity gets `upper`. The pointer is borrowed from the state, which has to
  // outlive the call.
  PyObject* process = (*name == kIdentity ? state.identity : state.upper).get();
  EncodableValue value;
  {
    // The GIL covers only the Python part. The result is copied into `value` inside this block
    // because `utf8` points into the Python string and dies with `result`; encoding and sending
    // then run without the GIL.
    GilHold gil;
    PyRef result;
    {
      PyRef text(PyUnicode_DecodeUTF8(
          input->data(), static_cast<Py_ssize_t>(input->size()), "strict"));
      if (text) result.reset(PyObject_CallOneArg(process, text.get()));
    }
    Py_ssize_t size = 0;
    const char* utf8 =
        result ? PyUnicode_AsUTF8AndSize(result.get(), &size) : nullptr;
    // One test for three failures: input that is not valid UTF-8, an exception from `process`, and
    // a result that is not a string or cannot be encoded. The error is cleared so that it does not
    // stay behind in this thread's state.
    if (utf8 == nullptr) {
      PyErr_Clear();
      return fail();
    }
    value = EncodableValue(std::string(utf8, static_cast<size_t>(size)));
  }
  std::unique_ptr<std::vector<uint8_t>> envelope =
      codec.EncodeSuccessEnvelope(&value);
  FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                      envelope->data(), envelope->size());
}

// The stricter floor: the least any plugin must do for one "pythonCall".
// The call is read by hand from the message bytes, which must be the method
// name and a map of string keys to string values, the texts staying where
// they are; the existence tests and the Python calls are the floor's; the
// envelope is written by hand with the result's UTF-8 copied into it once.
class MessageReader {
 public:
  // Copies nothing: the views that Text hands out point into these bytes, which must outlive them.
  // Each method checks what is left before it moves `next_`, so `next_` stays at or before `end_`.
  // After a false the position may already have moved, so the message has to be given up.
  MessageReader(const uint8_t* bytes, size_t size)
      : next_(bytes), end_(bytes + size) {}

  bool AtEnd() const { return next_ == end_; }

  bool Byte(uint8_t& byte) {
    if (next_ == end_) return false;
    byte = *next_++;
    return true;
  }

  // A size in the codec's one-, three- or five-byte form.
  bool Size(size_t& size) {
    uint8_t first = 0;
    if (!Byte(first)) return false;
    if (first < 254) {
      size = first;
      return true;
    }
    // A first byte of 254 announces two bytes and 255 four, lowest first. The loop takes them from
    // the highest down: FE 2C 01 gives 0x01, then 0x012C, which is 300.
    const size_t width = first == 254 ? 2 : 4;
    if (static_cast<size_t>(end_ - next_) < width) return false;
    size = 0;
    for (size_t i = width; i > 0; --i) size = (size << 8) | next_[i - 1];
    next_ += width;
    return true;
  }

  // A string value, its type byte included.
  bool Text(std::string_view& text) {
    uint8_t type = 0;
    size_t size = 0;
    // The order matters, as each step consumes bytes: type, size, and only then the comparison of
    // that size with what is left.
    if (!Byte(type) || type != kStringType || !Size(size) ||
        static_cast<size_t>(end_ - next_) < size) {
      return false;
    }
    text = std::string_view(reinterpret_cast<const char*>(next_), size);
    next_ += size;
    return true;
  }

  static constexpr uint8_t kStringType = 7;
  static constexpr uint8_t kMapType = 13;

 private:
  const uint8_t* next_;
  const uint8_t* end_;
};

// The strict floor's work on one message: the envelope of its success in
// `envelope`, or false. Takes the GIL with `Gil`.
template <typename Gil, typename... GilArguments>
bool StrictEnvelope(const Engine::FloorState& state, const uint8_t* bytes,
                    size_t size, std::vector<uint8_t>& envelope,
                    GilArguments&&... gil_arguments) {
  // Reading the message and the existence tests need no GIL and come before it is taken. `Gil` is
  // the only difference between the callers: the delivering thread takes it with GilHold, a worker
  // with the thread state it has kept.
  MessageReader reader(bytes, size);
  std::string_view method;
  uint8_t type = 0;
  size_t entries = 0;
  if (!reader.Text(method) || method != "pythonCall" || !reader.Byte(type) ||
      type != MessageReader::kMapType || !reader.Size(entries)) {
    return false;
  }
  // All five keys must be present, but the text of "pythonFolder" is not used; that is why the
  // indexes below go from 0 to 2.
  static constexpr std::string_view kKeys[] = {"algorithmFolder",
                                               "pythonFolder", "algorithmName",
                                               "scriptName", "input"};
  std::string_view texts[std::size(kKeys)];
  // Kept apart from `texts` because an empty text is a valid value. If a key comes twice, the
  // later value counts; an unknown key is passed over as long as its value is a string.
  bool found[std::size(kKeys)] = {};
  for (size_t i = 0; i < entries; ++i) {
    std::string_view key;
    std::string_view value;
    if (!reader.Text(key) || !reader.Text(value)) return false;
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (key == kKeys[k]) {
        texts[k] = value;
        found[k] = true;
        break;
      }
    }
  }
  // Bytes left over after the last entry make the message invalid, as does a missing key.
  if (!reader.AtEnd() ||
      std::find(std::begin(found), std::end(found), false) != std::end(found)) {
    return false;
  }
  const std::string_view folder = texts[0];
  const std::string_view name = texts[2];
  const std::string_view script = texts[3];
  const std::string_view input = texts[4];

  if (!FloorExistenceTests(folder, name, script)) return false;

  PyObject* process = (name == kIdentity ? state.identity : state.upper).get();
  // Declared before `result`, so that on every return the Python reference is dropped while the
  // GIL is still held. The copy into `envelope` happens under it too, as `utf8` belongs to
  // `result`.
  Gil gil(std::forward<GilArguments>(gil_arguments)...);
  PyRef result;
  {
    PyRef text(PyUnicode_DecodeUTF8(
        input.data(), static_cast<Py_ssize_t>(input.size()), "strict"));
    if (text) result.reset(PyObject_CallOneArg(process, text.get()));
  }
  Py_ssize_t utf8_size = 0;
  const char* utf8 =
      result ? PyUnicode_AsUTF8AndSize(result.get(), &utf8_size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  // Success, a string, its size; then the UTF-8 itself.
  const size_t length = static_cast<size_t>(utf8_size);
  // A 0 for success, the string type, then the size. 300 bytes give 00 07 FE 2C 01; 100000 bytes
  // give 00 07 FF A0 86 01 00, the longest form, which fills all seven.
  uint8_t header[7] = {0, MessageReader::kStringType};
  // The two fixed bytes and the first byte of the size; a longer size adds its width below.
  size_t header_size = 3;
  if (length < 254) {
    header[2] = static_cast<uint8_t>(length);
  } else {
    const size_t width = length <= 0xFFFF ? 2 : 4;
    header[2] = width == 2 ? 254 : 255;
    for (size_t i = 0; i < width; ++i) {
      header[3 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    header_size += width;
  }
  // Room for everything at once, so the result is copied a single time. The inserts append, so
  // `envelope` must come in empty.
  envelope.reserve(header_size + length);
  envelope.insert(envelope.end(), header, header + header_size);
  envelope.insert(envelope.end(), reinterpret_cast<const uint8_t*>(utf8),
                  reinterpret_cast<const uint8_t*>(utf8) + length);
  return true;
}

void StrictFloorHandler(FlutterDesktopMessengerRef messenger,
                        const FlutterDesktopMessage* message, void* user_data) {
  const auto& state = *static_cast<const Engine::FloorState*>(user_data);
  std::vector<uint8_t> envelope;
  // The whole call runs on the delivering thread. A failure is answered with an empty response, as
  // in FloorHandler.
  if (!StrictEnvelope<GilHold>(state, message->message, message->message_size,
                               envelope)) {
    envelope.clear();
  }
  FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                      envelope.data(), envelope.size());
}

// Holds the GIL with a thread state kept by its thread.
class KeptStateGil {
 public:
  // `state` must belong to the calling thread, which must not hold the GIL already. Reusing it
  // spares making and destroying a thread state on each call.
  explicit KeptStateGil(PyThreadState* state) { PyEval_RestoreThread(state); }
  ~KeptStateGil() { PyEval_SaveThread(); }
  KeptStateGil(const KeptStateGil&) = delete;
  KeptStateGil& operator=(const KeptStateGil&) = delete;
};

}  // namespace

// Moves the strict floor's work to one thread of its own, which answers in the order of arrival.
// Handler puts a copy of the message into `queue_`; Main takes it out, calls StrictEnvelope and
// replies. `mutex_` guards `queue_` and `stopping_`. `has_work_` is written under the same lock
// but read without it, so that Spin can watch for work while Handler is free to queue it.
class Engine::WorkerFloor {
 public:
  WorkerFloor(FlutterDesktopMessengerRef messenger, const FloorState& state,
              bool spin)
      : messenger_(messenger), state_(state), spin_(spin) {
    // Started in the body, when every member Main uses has been constructed.
    worker_ = std::thread([this] { Main(); });
  }

  ~WorkerFloor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // Set for stopping as well, or a worker in Spin would not notice it there.
      has_work_.store(true, std::memory_order_release);
    }
    work_.notify_one();
    worker_.join();
  }

  WorkerFloor(const WorkerFloor&) = delete;
  WorkerFloor& operator=(const WorkerFloor&) = delete;

  // The delivering thread: the message copied into the queue.
  static void Handler(FlutterDesktopMessengerRef /*messenger*/,
                      const FlutterDesktopMessage* message, void* user_data) {
    auto& self = *static_cast<WorkerFloor*>(user_data);
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      // The bytes are copied because they are the engine's and the worker reads them after this
      // handler has returned. The response handle is passed on for the worker to answer with.
      self.queue_.push_back(
          Job{std::vector<uint8_t>(message->message,
                                   message->message + message->message_size),
              message->response_handle});
      self.has_work_.store(true, std::memory_order_release);
    }
    self.work_.notify_one();
  }

 private:
  struct Job {
    std::vector<uint8_t> message;
    const FlutterDesktopMessageResponseHandle* response_handle;
  };

  void Main() {
    // Makes this thread's Python state once for the whole loop. PyEval_SaveThread then lets the
    // GIL go at once, so the worker does not hold it while it waits for messages.
    const PyGILState_STATE kept = PyGILState_Ensure();
    PyThreadState* const state = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Spins without the lock, or Handler could not queue anything. Whatever ended the spin, the
      // wait below looks at the queue under the lock and sleeps if it is still empty.
      if (spin_ && queue_.empty()) {
        lock.unlock();
        Spin();
        lock.lock();
      }
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping goes before the queue: jobs still in it are dropped without a reply.
      if (stopping_) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Follows the queue under the lock. Left at true after the last job, it would end the next
      // spin at once.
      has_work_.store(!queue_.empty(), std::memory_order_release);
      lock.unlock();
      std::vector<uint8_t> envelope;
      if (!StrictEnvelope<KeptStateGil>(state_, job.message.data(),
                                        job.message.size(), envelope, state)) {
        envelope.clear();
      }
      // As any reply from another thread than the engine's own.
      FlutterDesktopMessengerLock(messenger_);
      // The messenger stays locked over the test and the reply, so that it cannot become
      // unavailable between them.
      if (FlutterDesktopMessengerIsAvailable(messenger_)) {
        FlutterDesktopMessengerSendResponse(messenger_, job.response_handle,
                                            envelope.data(), envelope.size());
      }
      FlutterDesktopMessengerUnlock(messenger_);
      lock.lock();
    }
    // The mutex is released before the GIL is taken, so the two are not held together.
    // PyGILState_Release then needs the GIL and the same thread state that PyGILState_Ensure gave.
    lock.unlock();
    PyEval_RestoreThread(state);
    PyGILState_Release(kept);
  }

  // korvel's idle spin, on the floor's flag.
  void Spin() const {
    korvel::SpinUntil(
        [this] { return has_work_.load(std::memory_order_acquire); });
  }

  FlutterDesktopMessengerRef const messenger_;
  const FloorState& state_;
  const bool spin_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::atomic<bool> has_work_{false};
  std::thread worker_;
};

Engine::Engine(const AlgorithmFolder& folder)
    : floor_(std::make_unique<FloorState>()) {
  KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
  bool success = false;
  // This call comes before LoadProcess, which takes the GIL and so needs a running interpreter. It
  // also proves the road: the identity script has to give "start" back.
  const std::string reply = DecodeReply(
      Korvel(EncodePythonCall(folder, kIdentity, "start")), &success);
  if (!success || reply != "start") {
    throw std::runtime_error("korvel's first call failed: " + reply);
  }
  floor_->identity = LoadProcess(kIdentity, folder.script_path(kIdentity));
  floor_->upper = LoadProcess(kUpper, folder.script_path(kUpper));
  // Keeps a Python thread state for the constructing thread until the destructor. The GIL itself
  // is given up right away, so that korvel and the workers can take it.
  kept_gil_state_ = PyGILState_Ensure();
  kept_thread_state_ = PyEval_SaveThread();
  // The callbacks hold plain pointers to the floor's state and, below, to the workers; neither may
  // go while messages can still arrive on these channels.
  FlutterDesktopMessengerSetCallback(engine_.messenger(), "floor",
                                     &FloorHandler, floor_.get());
  FlutterDesktopMessengerSetCallback(engine_.messenger(), "strict",
                                     &StrictFloorHandler, floor_.get());
  threaded_ = std::make_unique<WorkerFloor>(engine_.messenger(), *floor_,
                                            /*spin=*/false);
  spinning_ = std::make_unique<WorkerFloor>(engine_.messenger(), *floor_,
                                            /*spin=*/true);
  FlutterDesktopMessengerSetCallback(engine_.messenger(), "threaded",
                                     &WorkerFloor::Handler, threaded_.get());
  FlutterDesktopMessengerSetCallback(engine_.messenger(), "spinning",
                                     &WorkerFloor::Handler, spinning_.get());
}

Engine::~Engine() {
  // The two channels are unhooked first, so that no message reaches a worker that is being
  // destroyed.
  FlutterDesktopMessengerSetCallback(engine_.messenger(), "threaded", nullptr,
                                     nullptr);
  FlutterDesktopMessengerSetCallback(engine_.messenger(), "spinning", nullptr,
                                     nullptr);
  // Their workers take the GIL: stopped while this thread does not hold it.
  threaded_.reset();
  spinning_.reset();
  {
    // First: the last engine's shutdown finalises korvel's interpreter.
    GilHold gil;
    floor_.reset();
  }
  // Undoes the constructor's pair in reverse order. A thread state belongs to its thread, so the
  // Engine must be destroyed on the thread that made it.
  PyEval_RestoreThread(kept_thread_state_);
  PyGILState_Release(kept_gil_state_);
  engine_.DestroyRegistrar();
}

// The pointer is borrowed and good while the Engine lives; calling it takes the GIL.
PyObject* Engine::process(const std::string& algorithm) const {
  return (algorithm == kIdentity ? floor_->identity : floor_->upper).get();
}

std::vector<uint8_t> Engine::Deliver(const std::string& channel,
                                     const std::vector<uint8_t>& message) {
  if (++deliveries_ % kHostCallsKept == 0) engine_.ClearHostCalls();
  return std::move(engine_.Deliver(channel, message).response);
}

flutter_test_engine::TestEngine::PendingDelivery Engine::PostKorvel(
    const std::vector<uint8_t>& message) {
  if (++deliveries_ % kHostCallsKept == 0) engine_.ClearHostCalls();
  return engine_.Post("korvel", message);
}

flutter_test_engine::TestEngine::PendingDelivery Engine::Post(
    const std::string& channel, const std::vector<uint8_t>& message) {
  if (++deliveries_ % kHostCallsKept == 0) engine_.ClearHostCalls();
  return engine_.Post(channel, message);
}

std::vector<uint8_t> Engine::Await(
    flutter_test_engine::TestEngine::PendingDelivery pending) {
  return std::move(engine_.Await(pending, kReplyWait).response);
}

std::vector<uint8_t> Engine::AwaitKorvel(
    flutter_test_engine::TestEngine::PendingDelivery pending) {
  return std::move(engine_.Await(pending, kReplyWait).response);
}

// The Python part of the floor alone. It takes no GIL, so the caller must hold it. Returns the
// size of the result in UTF-8 bytes, and throws where the handlers would send an empty response.
size_t BareCall(PyObject* process, const std::string& input,
                std::string* copy) {
  PyRef result;
  {
    PyRef text(PyUnicode_DecodeUTF8(
        input.data(), static_cast<Py_ssize_t>(input.size()), "strict"));
    if (text) result.reset(PyObject_CallOneArg(process, text.get()));
  }
  Py_ssize_t size = 0;
  const char* utf8 =
      result ? PyUnicode_AsUTF8AndSize(result.get(), &size) : nullptr;
  if (utf8 == nullptr) ThrowPythonError("the bare call failed");
  Keep(utf8);
  // Copied before the return, as `utf8` ends with `result`. Without `copy` only the conversion is
  // made.
  if (copy != nullptr) copy->assign(utf8, static_cast<size_t>(size));
  return static_cast<size_t>(size);
}

}  // namespace korvel_bench
