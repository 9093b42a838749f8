#ifndef PLUGIN_CALL_ENDING_H_
#define PLUGIN_CALL_ENDING_H_

// How a call ends, and the reply that is called with it: what the Python
// thread, the timer, a cancel and the reply sender hand on.

#include <string>
#include <utility>

#include "plugin/heap_bytes.h"
#include "plugin/inline_callback.h"

namespace korvel {

// How a queued call ended, as it is answered.
struct CallEnding {
  enum class Kind {
    kOutput,          // `text` is the script's result
    kFailure,         // `text` is the failure's message
    kStartUpFailure,  // `text` says why the interpreter did not start
    kTimeout,         // `text` names the limit
    kCancelled,       // `text` says by what
  };
  CallEnding() = default;
  CallEnding(Kind ending_kind, std::string ending_text)
      : kind(ending_kind), text(std::move(ending_text)) {}

  Kind kind = Kind::kOutput;
  std::string text;
  // kOutput of a call with QueuedCall::encode_output, when it made the
  // reply's bytes: those bytes, and `text` is empty.
  HeapBytes encoded;
};

// What ends a call: called once with its ending.
using CallReply = InlineCallback<CallEnding>;

// Calls `reply` with `ending` unless it is empty, and leaves it empty: what
// it held is gone when this returns. A throwing reply loses only its own
// answer. Outside every lock of the caller; throws nothing.
inline void Answer(CallReply& reply, CallEnding ending) noexcept {
  if (!reply) return;
  CallReply taken = std::move(reply);
  try {
    taken(std::move(ending));
  } catch (...) {
  }
}

}  // namespace korvel

#endif  // PLUGIN_CALL_ENDING_H_
