#ifndef PYTHON_BRIDGE_PYTHON_INVOKE_H_
#define PYTHON_BRIDGE_PYTHON_INVOKE_H_

// The bridge's structured call: a script's `process` given one value and
// returning one, both in korvel's value encoding (value_encoding.h), with
// failures that carry a code of their own. Plain data in and out, as
// python_bridge.h; the same threads and GIL rules as Run. No function
// throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "python_bridge/python_bridge.h"

namespace korvel::bridge {

// What Invoke tells its caller while it runs. The first two are called at
// most once, on the Python thread with the GIL held, with `context`; none
// may call the bridge.
struct InvokeHooks {
  // Invoke reads the input's bytes no more (the value is Python's now): the
  // caller may free them. Null for none.
  void (*input_read)(void* context) = nullptr;
  // The buffer of `size` bytes the result's encoding is written to, the
  // caller's: written in full before Invoke returns kOutput. Returns null
  // when it cannot have one (out of memory); the call then fails.
  uint8_t* (*result_buffer)(void* context, size_t size) = nullptr;
  // CallHooks::event and CallHooks::capture_output (python_bridge.h), for
  // the call's events while `process` runs.
  void (*event)(void* context, const CallEvent& event) = nullptr;
  bool capture_output = false;
  void* context = nullptr;
};

// A call of a script's `process` with a value. Views, as Call's: the caller
// keeps the bytes alive and unchanged until Invoke returns or
// `hooks.input_read` is called.
struct InvokeCall {
  std::string_view algorithm_folder;
  std::string_view python_folder;
  std::string_view algorithm_name;
  std::string_view script_name;
  // One value in korvel's value encoding, whose first byte sits at
  // `input_origin` (modulo 8) of the stream it was cut from: padding before
  // 4- and 8-byte elements counts from that stream's start.
  std::string_view input;
  size_t input_origin = 0;
  // Where, modulo 8, the result's first byte will sit in the stream it goes
  // into, for its padding.
  size_t result_origin = 0;
  InvokeHooks hooks;
};

// The codes of Invoke's failures (InvokeOutcome::code). The plugin answers
// with them as they are.
inline constexpr char kPythonErrorCode[] = "PYTHON_ERROR";
inline constexpr char kScriptNotFoundCode[] = "SCRIPT_NOT_FOUND";
inline constexpr char kScriptPathInvalidCode[] = "SCRIPT_PATH_INVALID";
inline constexpr char kScriptLoadFailedCode[] = "SCRIPT_LOAD_FAILED";
inline constexpr char kProcessNotFoundCode[] = "PROCESS_NOT_FOUND";
inline constexpr char kBadInputCode[] = "BAD_INPUT";
inline constexpr char kBadResultCode[] = "BAD_RESULT";
inline constexpr char kInvokeInternalErrorCode[] = "INTERNAL_ERROR";

struct InvokeOutcome {
  // kOutput: the result was written to the hook's buffer. kFailure: `code`,
  // `text` and `details` say what failed. kStartUpFailure never comes from
  // Invoke. kInterrupted: `text` is the interruption's message.
  OutcomeKind kind = OutcomeKind::kOutput;
  std::string code;
  std::string text;
  // One value in korvel's value encoding (written at stream position 0
  // modulo 8: it holds no padded elements), or empty for none.
  std::string details;
};

// Loads the script as Run does (the same module cache, sys.path and
// interruption), decodes `call.input` into a Python value, calls `process`
// with it and encodes what it returns; while `process` runs, its events go
// to hooks.event as Run's go to CallHooks::event. Failures, each with its
// code:
//   - the file is not there, or is not a file or folder: SCRIPT_NOT_FOUND;
//   - the texts name no path this system can have: SCRIPT_PATH_INVALID;
//   - importing the script raised: SCRIPT_LOAD_FAILED, and the module has no
//     `process`: PROCESS_NOT_FOUND, both with the Python error's details;
//   - `process` raised: PYTHON_ERROR; the text is "Type: message", the
//     details a map {"type", "message", "traceback": [frames, innermost
//     first]}, bounded as failure_text.h bounds failure texts;
//   - the input has a value Python cannot hold (a list or a map as a map's
//     key): BAD_INPUT; the result has a value korvel cannot encode (another
//     type, an int beyond 64 bits, a buffer of another format, nesting
//     beyond the codec's bound): BAD_RESULT, with details {"type",
//     "where"}, `where` such as `result[2]["x"]`.
// Every failure is also written to standard error as "Python call failed:".
// Python thread; takes the GIL for the call and releases it again.
InvokeOutcome Invoke(const InvokeCall& call, CallId id);

}  // namespace korvel::bridge

#endif  // PYTHON_BRIDGE_PYTHON_INVOKE_H_
