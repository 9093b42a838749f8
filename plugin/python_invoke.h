#ifndef PLUGIN_PYTHON_INVOKE_H_
#define PLUGIN_PYTHON_INVOKE_H_

// "pythonInvoke" as the Python thread runs it: the input value's bytes as
// the message carried them, handed to the bridge's Invoke, and the reply's
// envelope made from what it gives back (the result's bytes written by the
// bridge straight after the envelope's first byte, or an error envelope
// with the failure's code, text and details). Knows nothing of CPython and
// builds no EncodableValue.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plugin/python_call_message.h"
#include "plugin/python_thread.h"

namespace korvel {

// The queued call of `view`: its four texts and the input's bytes copied
// once into its CallTexts (as Call::input), its limit, `owner`, and a run
// through the invoke of the thread that runs it (the main interpreter's or a
// lane's), whose ending is kOutput with the reply's whole envelope in
// CallEnding::encoded, a success or an error, or (when interrupted) a
// kCancelled the thread drops; the run hands the call's on_event and
// capture_output to the bridge. The caller sets `reply` (and the events'
// fields, when it wants them). Any thread; throws std::bad_alloc.
QueuedCall InvokeCallOf(const PythonInvokeView& view, CallOwner owner);

// The standard method codec's error envelope with `code`, `message` and,
// unless empty, `details` (the bytes of one value) or else null. nullopt
// when a text is too long for the wire. Throws std::bad_alloc.
std::optional<std::vector<uint8_t>> EncodeErrorEnvelope(
    std::string_view code, std::string_view message, std::string_view details);

}  // namespace korvel

#endif  // PLUGIN_PYTHON_INVOKE_H_
