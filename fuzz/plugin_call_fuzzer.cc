// The plugin on any message that comes in on its channel, through the
// exported registration function and the test engine as in an app. The
// Python work is one echo script in a scratch folder.
//
// An input is one flags byte and then the message. The message goes to the
// channel as it is, unless it decodes as a call whose arguments are a map
// and the flags ask for keys to be set: then those keys get the echo
// script's values and the call is encoded again. Random bytes cannot spell
// the scratch folder's path, so without this the Python call path would hardly
// ever be reached. For the same reason inputs that are calls are mostly
// mutated as calls (CallMutator), and only now and then as bytes.
//
// Every delivery must get exactly one reply, one that decodes as an envelope
// and is the kind of reply the channel promises for the call (see
// CheckReply); an echo call must come back as its input. A "pythonCall" is
// answered from korvel's Python thread: each input waits for its reply, and
// a second reply would show as a late one at the next input.

#include <Python.h>
#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_method_codec.h>
#include <flutter_test_engine.h>
#include <korvel/korvel_plugin_c_api.h>
#include <sanitizer/lsan_interface.h>
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "call_mutator.h"
#include "common/scratch_folder.h"
#include "fuzz_support.h"
#include "plugin/channel_client.h"

namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;
using korvel_fuzz::Check;
using korvel_fuzz::Fail;
using korvel_test::Reply;
using Kind = korvel_test::Reply::Kind;

// The flags byte.
constexpr uint8_t kSetAlgorithmFolder = 1 << 0;
constexpr uint8_t kSetEchoScript = 1 << 1;

// Inputs between two leak checks of our own (see __lsan_default_options).
constexpr uint64_t kLeakCheckInterval = 10000;

constexpr char kChannel[] = "korvel";
constexpr char kAlgorithm[] = "echo";
constexpr char kScript[] = "echo.py";
constexpr char kEchoSource[] = "def process(text):\n    return text\n";
// Entries beside the echo script that are no file and no folder: a pipe
// that no one writes to, and a link to a device that never ends.
constexpr char kPipeScript[] = "pipe.py";
constexpr char kDeviceScript[] = "zero.py";

// The keys of a "pythonCall", each of which must hold a string.
const std::vector<std::string>& PythonCallKeys() {
  static const std::vector<std::string> keys = {"algorithmFolder",
                                                "pythonFolder", "algorithmName",
                                                "scriptName", "input"};
  return keys;
}

// Keeps the scripts that the fuzzer's inputs can name from touching anything
// outside the scratch folder and the interpreter's own installation: a path
// of an input may name any file on the machine, and loading it runs it. What
// it refuses fails with PermissionError, which the plugin replies with like
// any other failure of a script.
constexpr char kGuardSource[] = R"py(
import os
import sys

def _guard(scratch):
    def real(path):
        return os.path.realpath(os.fsdecode(path))

    scratch = real(scratch)
    readable = tuple({scratch} | {real(p) for p in (
        sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix)})
    writable = (scratch,)

    def inside(path, roots):
        try:
            path = real(path)
        except (TypeError, ValueError):
            return False
        return any(path == r or path.startswith(r + os.sep) for r in roots)

    refused = frozenset((
        "ctypes.dlopen", "os.chdir", "os.exec", "os.fork", "os.forkpty",
        "os.kill", "os.killpg", "os.posix_spawn", "os.putenv", "os.spawn",
        "os.system", "os.unsetenv", "pty.spawn", "signal.pthread_kill",
        "socket.bind", "socket.connect", "socket.sendmsg", "socket.sendto",
        "subprocess.Popen", "webbrowser.open"))
    changes_files = frozenset((
        "os.chflags", "os.chmod", "os.chown", "os.link", "os.lchflags",
        "os.mkdir", "os.mkfifo", "os.mknod", "os.remove", "os.removexattr",
        "os.rename", "os.rmdir", "os.setxattr", "os.symlink", "os.truncate",
        "os.utime", "shutil.chown", "shutil.copyfile", "shutil.copymode",
        "shutil.copystat", "shutil.copytree", "shutil.make_archive",
        "shutil.move", "shutil.rmtree", "shutil.unpack_archive"))
    write_flags = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND

    def hook(event, args):
        if event == "open":
            path, mode, flags = args
            if isinstance(path, int):
                return
            writes = (mode is not None and any(c in mode for c in "wax+")) or \
                     (flags or 0) & write_flags
            if not inside(path, writable if writes else readable):
                raise PermissionError(f"fuzzing: no access to {path!r}")
        elif event == "import":
            if args[1] is not None and not inside(args[1], readable):
                raise PermissionError(f"fuzzing: no loading of {args[1]!r}")
        elif event in changes_files:
            for arg in args:
                if isinstance(arg, (str, bytes, os.PathLike)) and \
                        not inside(arg, writable):
                    raise PermissionError(f"fuzzing: no change to {arg!r}")
        elif event in refused:
            raise PermissionError(f"fuzzing: no {event}")

    sys.addaudithook(hook)

_guard(scratch)
)py";

// Runs `source` in a fresh namespace holding `scratch`. The plugin has started
// the interpreter and released the GIL.
void RunPython(const char* source, const std::string& scratch) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* globals = PyDict_New();
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* folder = PyUnicode_DecodeFSDefault(scratch.c_str());
  bool ran = false;
  if (globals != nullptr && folder != nullptr &&
      PyDict_SetItemString(globals, "__builtins__", builtins) == 0 &&
      PyDict_SetItemString(globals, "scratch", folder) == 0) {
    PyObject* result = PyRun_String(source, Py_file_input, globals, globals);
    ran = result != nullptr;
    Py_XDECREF(result);
  }
  if (!ran) PyErr_Print();
  Py_XDECREF(folder);
  Py_XDECREF(globals);
  PyGILState_Release(gil);
  Check(ran, "the guard of the scratch folder did not install");
}

// Everything that lives across inputs: the scratch folder with the echo
// script, and the engine with the plugin registered.
class Harness {
 public:
  Harness() {
    const std::string algorithm = std::string("algorithms/") + kAlgorithm;
    scratch_.Write(algorithm + "/" + kScript, kEchoSource);
    // The algorithm's own environment, which the bridge puts on sys.path.
    scratch_.MakeFolder(algorithm + "/.venv/Lib/site-packages");
    scratch_.MakeFolder("runtime");
    const std::filesystem::path algorithm_path = scratch_.path() / algorithm;
    if (mkfifo((algorithm_path / kPipeScript).c_str(), 0600) != 0) {
      Fail("cannot make the pipe in the scratch folder");
    }
    std::filesystem::create_symlink("/dev/zero",
                                    algorithm_path / kDeviceScript);
    algorithm_folder_ = (scratch_.path() / "algorithms").string();
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());

    // The interpreter starts with the first call: make it this one, so that
    // no input decides the runtime folder.
    const Reply reply = korvel_test::Send(
        engine_, "pythonCall",
        korvel_test::PythonCallArguments(algorithm_folder_,
                                         (scratch_.path() / "runtime").string(),
                                         kAlgorithm, kScript, "ready"));
    if (reply.kind != Kind::kSuccess || reply.text() != "ready") {
      Fail("the echo script does not answer: " + reply.text() + reply.message);
    }
    RunPython(kGuardSource, scratch_.path().string());
  }

  flutter_test_engine::TestEngine& engine() { return engine_; }
  const std::string& algorithm_folder() const { return algorithm_folder_; }

 private:
  ScratchFolder scratch_;
  flutter_test_engine::TestEngine engine_;
  std::string algorithm_folder_;
};

// Made by LLVMFuzzerInitialize; destroyed at exit, removing the scratch
// folder.
std::unique_ptr<Harness> harness;

// What became of the inputs, by the kind of call they were. Printed at exit
// when KORVEL_FUZZ_TALLY is set, to see how often inputs get as far as the
// Python call.
enum Outcome {
  kNoCall,
  kUnknownMethod,
  kVersion,
  kBadArguments,
  kPythonCall,  // a well-formed call, with any script
  kEcho,        // a well-formed call of the echo script
  kInvoke,      // a well-formed "pythonInvoke", with any script
  kInvokeEcho,  // a well-formed "pythonInvoke" of the echo script
  kOutcomes
};

uint64_t outcome_counts[kOutcomes] = {};

void PrintTally() {
  static const char* const kNames[kOutcomes] = {"no call",
                                                "unknown method",
                                                "getPlatformVersion",
                                                "bad arguments",
                                                "pythonCall, other script",
                                                "pythonCall, echo",
                                                "pythonInvoke, other script",
                                                "pythonInvoke, echo"};
  std::string text = "plugin_call_fuzzer tally:";
  for (int i = 0; i < kOutcomes; ++i) {
    text += std::string(" ") + kNames[i] + " " +
            std::to_string(outcome_counts[i]) +
            (i + 1 < kOutcomes ? ";" : "\n");
  }
  korvel_fuzz::Report(text);
}

// Strict UTF-8 as Python decodes it: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&text](size_t at) {
      return static_cast<uint8_t>(text[at]);
    };
    const uint8_t lead = byte(i);
    size_t length;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (length > text.size() - i) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t next = byte(i + k);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// The value under `key` in `map`, or null.
const EncodableValue* EntryAt(const EncodableMap& map, const char* key) {
  const auto entry = map.find(EncodableValue(key));
  return entry == map.end() ? nullptr : &entry->second;
}

// The text under `key` in `map`, or null when there is none or it is no text.
const std::string* TextAt(const EncodableMap& map, const char* key) {
  const EncodableValue* value = EntryAt(map, key);
  return value != nullptr ? std::get_if<std::string>(value) : nullptr;
}

// Whether a "timeoutMs" value is one korvel takes: an integer above 0.
bool IsTimeout(const EncodableValue& value) {
  if (const auto* narrow = std::get_if<int32_t>(&value)) return *narrow > 0;
  if (const auto* wide = std::get_if<int64_t>(&value)) return *wide > 0;
  return false;
}

bool IsInteger(const EncodableValue& value) {
  return std::holds_alternative<int32_t>(value) ||
         std::holds_alternative<int64_t>(value);
}

// The options of a "pythonCall" or a "pythonInvoke" in `map` (none when
// null): `fit` when each is absent or holds what korvel takes ("timeoutMs"
// an integer above 0, "callId" an integer, "captureOutput" a bool,
// "interpreter" "own" or "shared"); korvel refuses the call otherwise.
struct SeenOptions {
  const EncodableValue* timeout = nullptr;
  bool fit = true;
};
SeenOptions OptionsIn(const EncodableMap* map) {
  SeenOptions seen;
  if (map == nullptr) return seen;
  seen.timeout = EntryAt(*map, "timeoutMs");
  const EncodableValue* call_id = EntryAt(*map, "callId");
  const EncodableValue* capture = EntryAt(*map, "captureOutput");
  const EncodableValue* interpreter = EntryAt(*map, "interpreter");
  const std::string* name =
      interpreter != nullptr ? std::get_if<std::string>(interpreter) : nullptr;
  seen.fit = (seen.timeout == nullptr || IsTimeout(*seen.timeout)) &&
             (call_id == nullptr || IsInteger(*call_id)) &&
             (capture == nullptr || std::holds_alternative<bool>(*capture)) &&
             (interpreter == nullptr ||
              (name != nullptr && (*name == "own" || *name == "shared")));
  return seen;
}

// `value` with every int as a 64-bit one: the codec sends an int that fits
// 32 bits as one, whatever the width it was made with. Sets `plain` false
// when a map has a key that is not a string (Python may take two of them as
// one: 1, 1.0 and True), a string is not UTF-8, or a number is a NaN.
EncodableValue Widened(const EncodableValue& value, bool& plain) {
  if (const auto* narrow = std::get_if<int32_t>(&value)) {
    return EncodableValue(int64_t{*narrow});
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (!IsUtf8(*text)) plain = false;
    return value;
  }
  // A NaN is equal to nothing, not even itself.
  if (const auto* number = std::get_if<double>(&value)) {
    if (std::isnan(*number)) plain = false;
    return value;
  }
  if (const auto* numbers = std::get_if<std::vector<double>>(&value)) {
    for (double number : *numbers) plain = plain && !std::isnan(number);
    return value;
  }
  if (const auto* numbers = std::get_if<std::vector<float>>(&value)) {
    for (float number : *numbers) plain = plain && !std::isnan(number);
    return value;
  }
  if (const auto* list = std::get_if<flutter::EncodableList>(&value)) {
    flutter::EncodableList widened;
    for (const EncodableValue& item : *list) {
      widened.push_back(Widened(item, plain));
    }
    return EncodableValue(std::move(widened));
  }
  if (const auto* map = std::get_if<EncodableMap>(&value)) {
    EncodableMap widened;
    for (const auto& [key, item] : *map) {
      if (!std::holds_alternative<std::string>(key)) plain = false;
      widened[Widened(key, plain)] = Widened(item, plain);
    }
    return EncodableValue(std::move(widened));
  }
  return value;
}

// "pythonInvoke": refused with BAD_ARGS unless its arguments are a map with
// the four texts (no NUL in them), an "input" of any value and options that
// fit (OptionsIn); otherwise a success, or an error with one of
// its own codes (or TIMEOUT with a "timeoutMs"); the echo script gives back
// its input, up to the width of ints, or BAD_INPUT for what Python cannot
// hold.
Outcome CheckInvokeReply(const flutter::MethodCall<EncodableValue>& call,
                         const Reply& reply) {
  const auto* map = std::get_if<EncodableMap>(call.arguments());
  bool well_formed = map != nullptr;
  for (const std::string& key : PythonCallKeys()) {
    if (!well_formed) break;
    if (key == "input") {
      well_formed = map->count(EncodableValue("input")) == 1;
      continue;
    }
    const std::string* text = TextAt(*map, key.c_str());
    well_formed = text != nullptr && text->find('\0') == std::string::npos;
  }
  const SeenOptions options = OptionsIn(map);
  const EncodableValue* timeout = options.timeout;
  if (!well_formed || !options.fit) {
    Check(reply.kind == Kind::kError && reply.code == "BAD_ARGS",
          "a pythonInvoke with bad arguments was not refused with BAD_ARGS");
    return kBadArguments;
  }
  static const char* const kCodes[] = {
      "PYTHON_ERROR",       "SCRIPT_NOT_FOUND",  "SCRIPT_PATH_INVALID",
      "SCRIPT_LOAD_FAILED", "PROCESS_NOT_FOUND", "BAD_INPUT",
      "BAD_RESULT",         "TIMEOUT",           "PY_INIT_FAILED"};
  if (reply.kind == Kind::kError) {
    bool known = false;
    for (const char* code : kCodes) known = known || reply.code == code;
    Check(known && (reply.code != "TIMEOUT" || timeout != nullptr),
          ("a well-formed pythonInvoke failed with " + reply.code).c_str());
  } else {
    Check(reply.kind == Kind::kSuccess,
          "a well-formed pythonInvoke got no success and no error");
  }
  const std::string* script = TextAt(*map, "scriptName");
  if (*TextAt(*map, "algorithmFolder") != harness->algorithm_folder() ||
      *TextAt(*map, "algorithmName") != kAlgorithm || *script != kScript) {
    return kInvoke;
  }
  bool plain = true;
  const EncodableValue input =
      Widened(map->find(EncodableValue("input"))->second, plain);
  if (reply.kind == Kind::kError) {
    Check(reply.code == "BAD_INPUT" || reply.code == "TIMEOUT" || !plain,
          ("the echo script's pythonInvoke failed with " + reply.code).c_str());
    return kInvokeEcho;
  }
  if (plain) {
    bool ignored = true;
    Check(Widened(reply.value, ignored) == input,
          "the echo script's pythonInvoke reply is not its input");
  }
  return kInvokeEcho;
}

// The reply the channel promises: calls that do not decode and unknown
// methods are not implemented; "getPlatformVersion" succeeds with a text;
// "pythonCancel" with the number of calls it cancelled, none here, since
// every input waits for its reply (BAD_ARGS for a map whose "callId" is no
// integer); "pythonCall" succeeds with a text when
// its arguments are a map with the five keys holding strings, none of the
// four that name files with a NUL in it, and options that fit (OptionsIn)
// (a failed script run included; with a "timeoutMs" it may end as TIMEOUT
// instead) and is refused with BAD_ARGS otherwise; the echo script gives
// back its input.
Outcome CheckReply(const flutter::MethodCall<EncodableValue>* call,
                   const Reply& reply) {
  Check(reply.kind != Kind::kUndecodable, "the reply is not an envelope");
  if (call == nullptr) {
    Check(reply.kind == Kind::kNotImplemented,
          "a message that is no call got other than not implemented");
    return kNoCall;
  }
  const std::string& method = call->method_name();
  if (method == "getPlatformVersion") {
    Check(reply.kind == Kind::kSuccess &&
              std::holds_alternative<std::string>(reply.value),
          "getPlatformVersion did not succeed with a text");
    return kVersion;
  }
  if (method == "pythonCancel") {
    const auto* map = std::get_if<EncodableMap>(call->arguments());
    const EncodableValue* id =
        map != nullptr ? EntryAt(*map, "callId") : nullptr;
    if (id != nullptr && !IsInteger(*id)) {
      Check(reply.kind == Kind::kError && reply.code == "BAD_ARGS",
            "a pythonCancel with a callId of no integer was not refused with "
            "BAD_ARGS");
      return kBadArguments;
    }
    Check(reply.kind == Kind::kSuccess &&
              reply.value == EncodableValue(int64_t{0}),
          "pythonCancel with nothing outstanding did not succeed with 0");
    return kVersion;
  }
  if (method == "pythonInvoke") return CheckInvokeReply(*call, reply);
  if (method != "pythonCall") {
    Check(reply.kind == Kind::kNotImplemented,
          "an unknown method got other than not implemented");
    return kUnknownMethod;
  }
  const auto* map = std::get_if<EncodableMap>(call->arguments());
  bool five_texts = map != nullptr;
  for (const std::string& key : PythonCallKeys()) {
    const std::string* text = five_texts ? TextAt(*map, key.c_str()) : nullptr;
    five_texts = text != nullptr &&
                 (key == "input" || text->find('\0') == std::string::npos);
  }
  const SeenOptions options = OptionsIn(map);
  const EncodableValue* timeout = options.timeout;
  if (!five_texts || !options.fit) {
    Check(reply.kind == Kind::kError && reply.code == "BAD_ARGS",
          "a pythonCall with bad arguments was not refused with BAD_ARGS");
    return kBadArguments;
  }
  if (timeout != nullptr && reply.kind == Kind::kError &&
      reply.code == "TIMEOUT") {
    return kPythonCall;
  }
  Check(reply.kind == Kind::kSuccess &&
            std::holds_alternative<std::string>(reply.value),
        "a well-formed pythonCall did not succeed with a text");
  const std::string& input = *TextAt(*map, "input");
  const std::string& script = *TextAt(*map, "scriptName");
  if (*TextAt(*map, "algorithmFolder") == harness->algorithm_folder() &&
      *TextAt(*map, "algorithmName") == kAlgorithm &&
      (script == kPipeScript || script == kDeviceScript)) {
    Check(reply.text().rfind("Python script is a ", 0) == 0,
          "a pipe or device as the script was not refused");
    return kPythonCall;
  }
  if (*TextAt(*map, "algorithmFolder") == harness->algorithm_folder() &&
      *TextAt(*map, "algorithmName") == kAlgorithm && script == kScript) {
    if (IsUtf8(input)) {
      Check(reply.text() == input, "the echo script's reply is not its input");
    }
    return kEcho;
  }
  return kPythonCall;
}

// What the mutator tries as method names, keys and values: the channel's
// names, the echo script's, paths that lead elsewhere, and texts that are
// not valid UTF-8 or hold a NUL.
const std::vector<std::string>& MutationTexts() {
  static const std::vector<std::string> texts = {"pythonCall",
                                                 "pythonInvoke",
                                                 "getPlatformVersion",
                                                 "pythonCancel",
                                                 "timeoutMs",
                                                 "algorithmFolder",
                                                 "pythonFolder",
                                                 "algorithmName",
                                                 "scriptName",
                                                 "input",
                                                 kAlgorithm,
                                                 kScript,
                                                 "",
                                                 ".",
                                                 "..",
                                                 "../echo",
                                                 "/",
                                                 ".venv",
                                                 "__init__.py",
                                                 "echo/echo.py",
                                                 "absent.py",
                                                 "hello",
                                                 "\xFF",
                                                 "\xED\xA0\x80",
                                                 std::string("a\0b", 3),
                                                 std::string("echo\0", 5),
                                                 std::string("echo.py\0", 8),
                                                 kPipeScript,
                                                 kDeviceScript,
                                                 "/dev/zero"};
  return texts;
}

}  // namespace

// Leaks are looked for with the interpreter running: by libFuzzer after an
// input that allocates more than it frees (-detect_leaks), and every
// kLeakCheckInterval inputs here, since libFuzzer stops looking after a
// thousand such inputs and the interpreter's caches make many. Not at exit:
// the sanitizer runtime, linked into this program, checks before the plugin
// library's own exit handler has finalised the interpreter, and would report
// the whole interpreter. The leak-checked test suite covers finalisation.
extern "C" const char* __lsan_default_options() {
  return "leak_check_at_exit=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel_fuzz::KeepFailureStream();
  // Every Python object in ASan's heap rather than in CPython's arenas, which
  // the sanitizers do not see into: a reference that a call leaks shows as a
  // leak, one dropped too early as a use after free.
  setenv("PYTHONMALLOC", "malloc", /*overwrite=*/0);
  harness = std::make_unique<Harness>();
  if (std::getenv("KORVEL_FUZZ_TALLY") != nullptr) std::atexit(PrintTally);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t flags = size > 0 ? data[0] : 0;
  std::vector<uint8_t> message;
  if (size > 1) message.assign(data + 1, data + size);

  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  std::unique_ptr<flutter::MethodCall<EncodableValue>> call =
      codec.DecodeMethodCall(message);
  if (call != nullptr && (flags & (kSetAlgorithmFolder | kSetEchoScript)) &&
      std::holds_alternative<EncodableMap>(*call->arguments())) {
    EncodableMap arguments = std::get<EncodableMap>(*call->arguments());
    if (flags & kSetAlgorithmFolder) {
      arguments[EncodableValue("algorithmFolder")] =
          EncodableValue(harness->algorithm_folder());
    }
    if (flags & kSetEchoScript) {
      arguments[EncodableValue("algorithmName")] = EncodableValue(kAlgorithm);
      arguments[EncodableValue("scriptName")] = EncodableValue(kScript);
    }
    call = std::make_unique<flutter::MethodCall<EncodableValue>>(
        call->method_name(),
        std::make_unique<EncodableValue>(std::move(arguments)));
    message = *codec.EncodeMethodCall(*call);
  }

  flutter_test_engine::TestEngine& engine = harness->engine();
  const flutter_test_engine::Delivery delivery =
      engine.DeliverAndWait(kChannel, message, korvel_test::kReplyWait);
  // The engine records every reply as a host call; nothing here reads them.
  engine.ClearHostCalls();
  Check(delivery.handled, "the channel had no handler");
  Check(delivery.response_count == 1, "a call got other than one reply");
  Check(engine.late_responses() == 0, "a call got a second reply later");
  ++outcome_counts[CheckReply(call.get(), korvel_test::Decode(delivery))];

  static uint64_t inputs = 0;
  if (++inputs % kLeakCheckInterval == 0 &&
      __lsan_do_recoverable_leak_check() != 0) {
    Fail("memory leaked by one of the last " +
         std::to_string(kLeakCheckInterval) +
         " inputs, allocated where shown above");
  }
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size,
                                          size_t max_size, unsigned int seed) {
  korvel_fuzz::CallMutator mutator(seed, MutationTexts());
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const std::unique_ptr<flutter::MethodCall<EncodableValue>> call =
      size > 1 ? codec.DecodeMethodCall(data + 1, size - 1) : nullptr;
  // As bytes now and then, so that malformed messages keep coming too; more
  // often for inputs that are no call already.
  if (mutator.Below(call == nullptr ? 4 : 8) == 0) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  uint8_t flags = size > 0 ? data[0] : 0;
  std::string method;
  EncodableValue arguments;
  bool complete = true;
  if (call != nullptr) {
    method = call->method_name();
    arguments = *call->arguments();
    mutator.Mutate(method, arguments);
    if (mutator.Below(8) == 0) flags = static_cast<uint8_t>(mutator.Below(4));
    complete = mutator.Below(2) == 0;
  }
  if (complete) {
    // Such a call gets as far as the Python call; half of them run the echo
    // script itself.
    mutator.Complete(mutator.Below(4) == 0 ? "pythonInvoke" : "pythonCall",
                     PythonCallKeys(), method, arguments);
    flags |= kSetAlgorithmFolder;
    if (mutator.Below(2) == 0) flags |= kSetEchoScript;
  }
  const flutter::MethodCall<EncodableValue> mutated(
      method, std::make_unique<EncodableValue>(std::move(arguments)));
  const std::unique_ptr<std::vector<uint8_t>> encoded =
      codec.EncodeMethodCall(mutated);
  if (encoded->size() + 1 > max_size) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  data[0] = flags;
  std::memcpy(data + 1, encoded->data(), encoded->size());
  return encoded->size() + 1;
}
