#ifndef PYTHON_BRIDGE_PYTHON_BRIDGE_H_
#define PYTHON_BRIDGE_PYTHON_BRIDGE_H_

// The embedded Python bridge: one CPython interpreter for the whole process,
// and the invocation of an algorithm script's `process` function in it.
//
// The interface is plain data in and plain data out, and includes nothing of
// CPython or pybind11, so that its user (the plugin's Python thread) needs
// neither: the bridge library (korvel_bridge) exports these functions as the
// C table of bridge_library.h, which the plugin loads at run time. All texts
// are UTF-8 byte strings. No function throws.
//
// Threads: Start, Run and Finalize are called from one thread at a time, the
// "Python thread", which must be the thread that called Start last (CPython
// delivers interruptions to the thread that started it). The GIL is released
// whenever none of them runs, so that threads a script started keep running
// between calls. Interrupt may be called from any thread at any time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::bridge {

// One thing a running script tells: korvel.progress(value, text), or a line
// it wrote to sys.stdout or sys.stderr (without its "\n"; a line longer than
// kMaxEventLine bytes comes as several). The texts live only during the
// event hook's call.
struct CallEvent {
  enum class Kind { kProgress = 0, kStdout = 1, kStderr = 2 };
  Kind kind = Kind::kProgress;
  // kProgress: the value, 0 to 1, or none (progress of unknown extent).
  bool has_value = false;
  double value = 0;
  // kProgress: whether a text came with it; the output kinds: always.
  bool has_text = false;
  std::string_view text;
};

// The longest line an output event carries, in UTF-8 bytes (a longer one is
// split, at a character's start).
inline constexpr size_t kMaxEventLine = 16 * 1024;

// What Run tells its caller while it runs, so that large texts are held no
// longer than needed and copied no more than once. Both functions (null for
// none) are called at most once per Run, on the Python thread with the GIL
// held, with `context`; they must not call the bridge.
struct CallHooks {
  // Run reads none of the call's texts any more (the input is a `str` now,
  // and `process` is about to run): the caller may free them.
  void (*texts_read)(void* context) = nullptr;
  // The output of `process`, whose bytes live only until this returns, for
  // the caller to copy straight to where it goes. Returns false to decline:
  // Run then copies the output into Outcome::text, as without this hook.
  // May throw std::bad_alloc, which ends the Run as kFailure with its
  // message, as any failure of the call.
  bool (*take_output)(void* context, std::string_view output) = nullptr;
  // Called for each CallEvent while `process` runs, from whichever Python
  // thread of the script tells it (with the GIL held), never after Run has
  // returned; null for none: korvel.progress then does nothing. Unlike the
  // two above it may be called many times. Must not throw.
  void (*event)(void* context, const CallEvent& event) = nullptr;
  // With `event`: sys.stdout and sys.stderr are korvel's own writers while
  // `process` runs, and what is written to them comes as events (a line not
  // ended when the call ends comes then) instead of where they lead.
  bool capture_output = false;
  void* context = nullptr;
};

// The texts of one call of a script's `process`. They are views: the
// caller keeps the bytes they point into alive and unchanged until Run has
// returned, or until `hooks.texts_read` is called.
struct Call {
  // The folder that holds the algorithms' folders.
  std::string_view algorithm_folder;
  // The Python runtime folder; only the call that starts the interpreter
  // uses it.
  std::string_view python_folder;
  // The algorithm's folder under `algorithm_folder`.
  std::string_view algorithm_name;
  // The script file, relative to the algorithm's folder.
  std::string_view script_name;
  // The text passed to `process`, decoded from these bytes straight into a
  // Python `str`.
  std::string_view input;
  CallHooks hooks;
};

// Points the five texts of `to` at those of `from`: any two of the structs
// that hold them under these names (Call, InvokeCall, the plugin's views of
// a message). Throws nothing.
template <typename From, typename To>
void ViewTexts(const From& from, To& to) {
  to.algorithm_folder = from.algorithm_folder;
  to.python_folder = from.python_folder;
  to.algorithm_name = from.algorithm_name;
  to.script_name = from.script_name;
  to.input = from.input;
}

// Which of its outcomes a bridge function came to.
enum class OutcomeKind {
  // `text` is what `process` returned (Run), or empty (Start).
  kOutput,
  // `text` is the message of what failed in the script or around it.
  kFailure,
  // The interpreter could not be started; `text` says why.
  kStartUpFailure,
  // The call was interrupted by Interrupt; `text` is the interruption's
  // message. Whatever the script would have returned is lost.
  kInterrupted,
};

struct Outcome {
  OutcomeKind kind = OutcomeKind::kOutput;
  std::string text;
};

// Names one call for Interrupt: the number its Run was given. 0 names none.
using CallId = std::uint64_t;

// Starts the process's interpreter, unless it runs already, and puts four
// entries made from `python_folder` at the front of `sys.path`: the folder's
// Scripts, Lib/site-packages, Lib and the folder itself. Returns kOutput on
// success (also when it ran already, without looking at `python_folder`).
// On failure returns kStartUpFailure with the reason, writes "Python init
// failed: <reason>" to standard error, and leaves nothing started, so that
// the next call tries again from the beginning.
// Python thread; returns with the GIL released.
Outcome Start(const std::string& python_folder);

// Runs call.algorithm_folder/algorithm_name/script_name: loads that file as
// a module (once per file; later calls reuse the module and its state) with
// the script's folder and the algorithm's .venv on `sys.path`, calls its
// `process` with `input`, and returns the `str` (as UTF-8), `bytes` or
// `bytearray` it returns as kOutput (in Outcome::text, or through
// call.hooks.take_output, with Outcome::text empty). Any failure is
// kFailure with its message (worded and bounded as failure_text.h says),
// also written to standard error as "Python call failed: <message>". A call
// that Interrupt named, before or while it ran, ends as kInterrupted. Start
// must have succeeded before (else kFailure). Python thread; takes the GIL
// for the call and releases it again.
Outcome Run(const Call& call, CallId id);

// Asks the call numbered `id` to stop: if it runs, the interpreter raises
// korvel.Interrupted (a BaseException, so `except Exception` does not catch
// it, and `finally` blocks and `with` exits run) with `reason` as its
// message at the script's next Python instruction; if its Run has not begun
// yet, it ends at once. Script code inside a blocking C function (a sleep, a
// read) stops when that function returns. Asking for any other call than
// the latest one named cancels the earlier request, and Finalize cancels
// every request: name a call only once Start has succeeded for it.
// Any thread; needs no GIL, never waits for one.
void Interrupt(CallId id, const std::string& reason);

// Finalises the interpreter if it runs: joins the non-daemon threads of the
// scripts, runs their `atexit` handlers, flushes their files. It returns
// when those have ended, which a script's endless thread can keep it from;
// a caller that must not hang waits for it on another thread with a bound.
// Afterwards Start starts a fresh interpreter.
// Python thread.
void Finalize();

// Whether the thread calling it holds the GIL of the running interpreter
// (false when none runs). What may wait for the Python thread asks it first.
// Any thread.
bool CallerHoldsGil();

}  // namespace korvel::bridge

#endif  // PYTHON_BRIDGE_PYTHON_BRIDGE_H_
