/*
 * Turns a decoded "pythonInvoke" into a queued call and, later, into the bytes of its reply.
 * InvokeCallOf stores a closure over RunInvoke as the call's run, which the Python thread calls
 * when the call's turn comes. RunInvoke hands the texts to the bridge, whose hooks reach back
 * through one InvokeHooksContext on its stack, so that context must not be used once the invoke
 * has returned. A failure's code, text and details go through EncodeErrorEnvelope instead.
 */
#include "plugin/python_invoke.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "plugin/channel_names.h"
#include "plugin/heap_bytes.h"
#include "python_bridge/python_invoke.h"

namespace korvel {
namespace {

// Compares the characters, not addresses, at compile time, so a code changed on one side only
// stops the build.
constexpr bool Same(std::string_view a, std::string_view b) { return a == b; }
static_assert(Same(bridge::kPythonErrorCode, kPythonErrorCode) &&
                  Same(bridge::kScriptNotFoundCode, kScriptNotFoundCode) &&
                  Same(bridge::kScriptPathInvalidCode,
                       kScriptPathInvalidCode) &&
                  Same(bridge::kScriptLoadFailedCode, kScriptLoadFailedCode) &&
                  Same(bridge::kProcessNotFoundCode, kProcessNotFoundCode) &&
                  Same(bridge::kBadInputCode, kBadInputCode) &&
                  Same(bridge::kBadResultCode, kBadResultCode) &&
                  Same(bridge::kInvokeInternalErrorCode, kInternalErrorCode),
              "the bridge's codes are the channel's");

constexpr uint8_t kSuccessEnvelope = 0;
constexpr uint8_t kErrorEnvelope = 1;
constexpr uint8_t kNull = 0;
// The success envelope's value starts after its first byte.
constexpr size_t kResultOffset = 1;

// What a running invoke's hooks work on.
struct InvokeHooksContext {
  QueuedCall* call;
  HeapBytes envelope;
  // Set only once the block exists, so an output that never asked for a buffer can be told apart.
  bool has_envelope = false;
};

// Frees the one block behind all five texts, not just the input: no view into them may be read
// after this hook.
void ReleaseInput(void* context) {
  static_cast<InvokeHooksContext*>(context)->call->texts.Release();
}

void ForwardEvent(void* context, const bridge::CallEvent& event) {
  static_cast<InvokeHooksContext*>(context)->call->TellEvent(event);
}

// Gives the bridge the place for the result's bytes, one past the envelope's first: for a size of
// 10 the block has 11 bytes and the pointer is to byte 1. No exception leaves the hook; a failed
// allocation becomes null.
uint8_t* ResultBuffer(void* context, size_t size) {
  auto& hooks = *static_cast<InvokeHooksContext*>(context);
  try {
    hooks.envelope = HeapBytes(kResultOffset + size);
  } catch (...) {
    return nullptr;
  }
  hooks.envelope.data()[0] = kSuccessEnvelope;
  hooks.has_envelope = true;
  return hooks.envelope.data() + kResultOffset;
}

// `bridge` is the thread's that runs the call: its invoke is that of the
// call's interpreter.
CallEnding RunInvoke(QueuedCall& call, bridge::CallId id, size_t origin,
                     const BridgeFunctions& bridge) {
  InvokeHooksContext context{&call, {}, false};
  bridge::InvokeCall invocation;
  bridge::ViewTexts(call.texts.call(), invocation);
  invocation.input_origin = origin;
  // Padding in the result counts from the envelope's start, so the bridge must know that its first
  // byte sits at offset 1.
  invocation.result_origin = kResultOffset;
  invocation.hooks.input_read = &ReleaseInput;
  invocation.hooks.result_buffer = &ResultBuffer;
  if (call.on_event) invocation.hooks.event = &ForwardEvent;
  invocation.hooks.capture_output = call.capture_output;
  invocation.hooks.context = &context;
  bridge::InvokeOutcome outcome = bridge.invoke(invocation, id);
  // Covers a run that ended before the input_read hook released the texts.
  call.texts.Release();
  CallEnding ending;
  switch (outcome.kind) {
    case bridge::OutcomeKind::kOutput:
      if (!context.has_envelope) {
        return {CallEnding::Kind::kFailure, "the bridge wrote no result"};
      }
      ending.encoded = std::move(context.envelope);
      return ending;
    case bridge::OutcomeKind::kInterrupted:
      // Answered already, by whatever interrupted it.
      return {CallEnding::Kind::kCancelled, std::move(outcome.text)};
    case bridge::OutcomeKind::kStartUpFailure:
    case bridge::OutcomeKind::kFailure:
      break;
  }
  // The result's buffer may have been handed out before the failure; its block goes before the
  // error envelope is built.
  context.envelope.Clear();
  std::optional<std::vector<uint8_t>> envelope = EncodeErrorEnvelope(
      outcome.code.empty() ? std::string_view(kInternalErrorCode)
                           : std::string_view(outcome.code),
      outcome.text, outcome.details);
  if (!envelope) return {CallEnding::Kind::kFailure, "a failure too long"};
  // Bounded by the failure texts' bound: a copy costs little.
  ending.encoded = HeapBytes(envelope->size());
  std::copy(envelope->begin(), envelope->end(), ending.encoded.data());
  return ending;
}

// Appends a string value: its type byte, size and bytes. False when too long.
bool AppendString(std::vector<uint8_t>& out, std::string_view text) {
  uint8_t header[kEnvelopeHeaderMax];
  const size_t size = WriteTextEnvelopeHeader(text.size(), header);
  if (size == 0) return false;
  // Without the envelope's own first byte.
  out.insert(out.end(), header + 1, header + size);
  out.insert(out.end(), text.begin(), text.end());
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> EncodeErrorEnvelope(
    std::string_view code, std::string_view message, std::string_view details) {
  std::vector<uint8_t> envelope;
  // An upper bound, so the vector does not regrow: a code of 4 bytes, a message of 10 and no
  // details reserve 1 + 14 + 4 + 10 + 1 = 30.
  envelope.reserve(1 + kEnvelopeHeaderMax * 2 + code.size() + message.size() +
                   (details.empty() ? 1 : details.size()));
  envelope.push_back(kErrorEnvelope);
  if (!AppendString(envelope, code) || !AppendString(envelope, message)) {
    return std::nullopt;
  }
  if (details.empty()) {
    envelope.push_back(kNull);
  } else {
    envelope.insert(envelope.end(), details.begin(), details.end());
  }
  return envelope;
}

QueuedCall InvokeCallOf(const PythonInvokeView& view, CallOwner owner) {
  QueuedCall call = QueuedCallOf(view, owner);
  call.method = kPythonInvokeMethod;
  // The copied input no longer sits at its place in the message, but its padding was counted from
  // there. Alignments in the codec divide 8, so the remainder is enough: offset 45 gives 5.
  const size_t origin = view.input_offset % 8;
  // Captures the number alone, as the message behind `view` may be gone when the call runs.
  call.run = [origin](QueuedCall& queued, bridge::CallId id,
                      const BridgeFunctions& bridge) {
    return RunInvoke(queued, id, origin, bridge);
  };
  return call;
}

}  // namespace korvel
