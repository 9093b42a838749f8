// The bridge library's one export: the functions of python_bridge.h behind
// the C table of bridge_library.h. Nothing thrown here leaves it.

#include "python_bridge/bridge_library.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "python_bridge/python_bridge.h"
#include "python_bridge/python_invoke.h"
#include "python_bridge/sub_interpreters.h"

#if defined(_WIN32)
#define KORVEL_BRIDGE_EXPORT __declspec(dllexport)
#else
// Keeps the symbol visible to the loader even when the library is built with hidden visibility.
#define KORVEL_BRIDGE_EXPORT __attribute__((visibility("default")))
#endif

namespace korvel {
namespace {

// Told when a text of the caller's could not even be copied.
constexpr char kNoMemory[] = "out of memory in korvel's bridge";

// Deliver and DeliverInvoke cast the kind straight to the table's number, so a renumbered
// enumerator on either side has to stop the build here.
static_assert(static_cast<int32_t>(bridge::OutcomeKind::kOutput) ==
                      KORVEL_BRIDGE_OUTPUT &&
                  static_cast<int32_t>(bridge::OutcomeKind::kFailure) ==
                      KORVEL_BRIDGE_FAILURE &&
                  static_cast<int32_t>(bridge::OutcomeKind::kStartUpFailure) ==
                      KORVEL_BRIDGE_START_UP_FAILURE &&
                  static_cast<int32_t>(bridge::OutcomeKind::kInterrupted) ==
                      KORVEL_BRIDGE_INTERRUPTED,
              "the table's outcome kinds are bridge::OutcomeKind's");

// For the calls that pass their text on as a string of its own. With size 0 the pointer is not
// used, so it may be null; otherwise the size rules, and a zero byte inside does not cut the text.
std::string Copy(KorvelBridgeText text) {
  return text.size == 0 ? std::string() : std::string(text.data, text.size);
}

// The bytes where they are: a call's texts are read without a copy.
std::string_view View(KorvelBridgeText text) {
  return text.size == 0 ? std::string_view()
                        : std::string_view(text.data, text.size);
}

// The text handed to `sink` points into `outcome`, which is a local of the callers here: a sink
// that needs it after returning has to copy it.
void Deliver(const bridge::Outcome& outcome, KorvelBridgeOutcomeSink sink,
             void* context) {
  sink(context, static_cast<int32_t>(outcome.kind),
       KorvelBridgeText{outcome.text.data(), outcome.text.size()});
}

void Start(KorvelBridgeText python_folder, KorvelBridgeOutcomeSink sink,
           void* context) {
  bridge::Outcome outcome;
  try {
    outcome = bridge::Start(Copy(python_folder));
  } catch (...) {
    // The message is a static array, so reporting needs no allocation. sizeof counts the
    // terminating zero, which the text's size leaves out.
    sink(context, KORVEL_BRIDGE_START_UP_FAILURE,
         KorvelBridgeText{kNoMemory, sizeof(kNoMemory) - 1});
    return;
  }
  // Outside the try, so that the handler above cannot call the sink a second time: each Start
  // gives one outcome.
  Deliver(outcome, sink, context);
}

// The caller's hooks in the table's form, as the bridge's CallHooks; their
// context is the KorvelBridgeCall.
void TextsRead(void* context) {
  // Two contexts are in play: the bridge returns the table's call, and that call holds the
  // caller's own hooks_context, which its hook expects. The pointer is not tested here because
  // CallOf installs this function only when the hook is set.
  const auto* call = static_cast<const KorvelBridgeCall*>(context);
  call->texts_read(call->hooks_context);
}

bool TakeOutput(void* context, std::string_view output) {
  const auto* call = static_cast<const KorvelBridgeCall*>(context);
  // The answer has three cases: negative means no memory, 0 is false and anything above is true.
  const int32_t taken = call->take_output(
      call->hooks_context, KorvelBridgeText{output.data(), output.size()});
  // The C hook reports by number; here the number becomes an exception again, for the bridge code
  // that called TakeOutput.
  if (taken < 0) throw std::bad_alloc();
  return taken != 0;
}

// An event to the table's event hook of a call or an invoke (`TableCall`),
// which is the context.
template <typename TableCall>
void Event(void* context, const bridge::CallEvent& event) {
  const auto* call = static_cast<const TableCall*>(context);
  // The two flags tell an absent value or text from a zero or an empty one, which the value and
  // the size alone could not.
  call->event(call->hooks_context, static_cast<int32_t>(event.kind),
              event.has_value ? 1 : 0, event.value, event.has_text ? 1 : 0,
              KorvelBridgeText{event.text.data(), event.text.size()});
}

// The table's call as the bridge's, viewing the same bytes.
bridge::Call CallOf(const KorvelBridgeCall* call) {
  // The result only borrows: its views point at the caller's bytes and its context at `call`
  // itself, so both must outlive the bridge's use of it.
  bridge::Call texts;
  texts.algorithm_folder = View(call->algorithm_folder);
  texts.python_folder = View(call->python_folder);
  texts.algorithm_name = View(call->algorithm_name);
  texts.script_name = View(call->script_name);
  texts.input = View(call->input);
  // A hook the caller left null stays unset in the bridge's call too, so the functions above are
  // never entered with a null pointer to call.
  if (call->texts_read != nullptr) texts.hooks.texts_read = &TextsRead;
  if (call->take_output != nullptr) texts.hooks.take_output = &TakeOutput;
  if (call->event != nullptr) texts.hooks.event = &Event<KorvelBridgeCall>;
  texts.hooks.capture_output = call->capture_output != 0;
  // The cast is there because the context is a plain void*; the hooks turn it back into a pointer
  // to const and change nothing.
  texts.hooks.context = const_cast<KorvelBridgeCall*>(call);
  return texts;
}

void Run(const KorvelBridgeCall* call, uint64_t id,
         KorvelBridgeOutcomeSink sink, void* context) {
  bridge::Outcome outcome;
  try {
    // CallOf runs inside the try as well, so whatever it throws also ends as a failure outcome.
    outcome = bridge::Run(CallOf(call), id);
  } catch (...) {
    sink(context, KORVEL_BRIDGE_FAILURE,
         KorvelBridgeText{kNoMemory, sizeof(kNoMemory) - 1});
    return;
  }
  Deliver(outcome, sink, context);
}

void Interrupt(uint64_t id, KorvelBridgeText reason) {
  try {
    bridge::Interrupt(id, Copy(reason));
  } catch (...) {
    // The reason could not be copied: the call runs on, as when Interrupt
    // itself runs out of memory.
  }
}

// There is no sink and no result here, so an exception ends in the handler and the caller is not
// told of it.
void Finalize() {
  try {
    bridge::Finalize();
  } catch (...) {
  }
}

int32_t CallerHoldsGil() {
  try {
    return bridge::CallerHoldsGil() ? 1 : 0;
  } catch (...) {
    return 1;  // the cautious answer: the caller then does not wait
  }
}

// The invoke's hooks in the table's form; their context is the
// KorvelBridgeInvokeCall.
void InputRead(void* context) {
  const auto* call = static_cast<const KorvelBridgeInvokeCall*>(context);
  call->input_read(call->hooks_context);
}

uint8_t* ResultBuffer(void* context, size_t size) {
  const auto* call = static_cast<const KorvelBridgeInvokeCall*>(context);
  // The caller's pointer goes back to the bridge unchanged, null included; nothing here takes
  // ownership of the buffer.
  return call->result_buffer(call->hooks_context, size);
}

// Borrows the string's bytes: the result is good only while `text` lives and is not changed.
KorvelBridgeText TextOf(const std::string& text) {
  return KorvelBridgeText{text.data(), text.size()};
}

// The table's invoke as the bridge's, viewing the same bytes.
bridge::InvokeCall InvokeCallOf(const KorvelBridgeInvokeCall* call) {
  // Follows CallOf, with the same borrowing and the same rule for null hooks. The two origins are
  // passed through as they are.
  bridge::InvokeCall invoke;
  invoke.algorithm_folder = View(call->algorithm_folder);
  invoke.python_folder = View(call->python_folder);
  invoke.algorithm_name = View(call->algorithm_name);
  invoke.script_name = View(call->script_name);
  invoke.input = View(call->input);
  invoke.input_origin = call->input_origin;
  invoke.result_origin = call->result_origin;
  if (call->input_read != nullptr) invoke.hooks.input_read = &InputRead;
  if (call->result_buffer != nullptr) {
    invoke.hooks.result_buffer = &ResultBuffer;
  }
  if (call->event != nullptr) {
    invoke.hooks.event = &Event<KorvelBridgeInvokeCall>;
  }
  invoke.hooks.capture_output = call->capture_output != 0;
  invoke.hooks.context = const_cast<KorvelBridgeInvokeCall*>(call);
  return invoke;
}

// Hands `outcome` to `sink`; the one that `run` came to, or an internal
// failure when it threw.
template <typename RunInvoke>
void DeliverInvoke(RunInvoke run, KorvelBridgeInvokeSink sink, void* context) {
  bridge::InvokeOutcome outcome;
  try {
    outcome = run();
  } catch (...) {
    const std::string code = bridge::kInvokeInternalErrorCode;
    // The details are a null pointer with size 0; the size is what says there are none.
    sink(context, KORVEL_BRIDGE_FAILURE, TextOf(code),
         KorvelBridgeText{kNoMemory, sizeof(kNoMemory) - 1},
         KorvelBridgeText{nullptr, 0});
    return;
  }
  sink(context, static_cast<int32_t>(outcome.kind), TextOf(outcome.code),
       TextOf(outcome.text), TextOf(outcome.details));
}

void Invoke(const KorvelBridgeInvokeCall* call, uint64_t id,
            KorvelBridgeInvokeSink sink, void* context) {
  // Capturing by reference holds because DeliverInvoke calls the lambda before it returns and does
  // not keep it.
  DeliverInvoke([&] { return bridge::Invoke(InvokeCallOf(call), id); }, sink,
                context);
}

// The handles of the table are the bridge's own interpreters.
bridge::SubInterpreter* Own(KorvelBridgeInterpreter* interpreter) {
  // The table's type is only an opaque name for the handle. This cast undoes the one at the end of
  // InterpreterNew, so only pointers from there may come in.
  return reinterpret_cast<bridge::SubInterpreter*>(interpreter);
}

KorvelBridgeInterpreter* InterpreterNew(KorvelBridgeText python_folder,
                                        KorvelBridgeOutcomeSink sink,
                                        void* context) {
  bridge::Outcome outcome;
  bridge::SubInterpreter* made = nullptr;
  try {
    made = bridge::NewSubInterpreter(Copy(python_folder), outcome);
  } catch (...) {
    sink(context, KORVEL_BRIDGE_START_UP_FAILURE,
         KorvelBridgeText{kNoMemory, sizeof(kNoMemory) - 1});
    return nullptr;
  }
  // The sink is called before the handle is returned, on success and failure alike, so the caller
  // knows the outcome by the time it has the pointer. After an exception the handle is null.
  Deliver(outcome, sink, context);
  return reinterpret_cast<KorvelBridgeInterpreter*>(made);
}

void InterpreterRun(KorvelBridgeInterpreter* interpreter,
                    const KorvelBridgeCall* call, uint64_t id,
                    KorvelBridgeOutcomeSink sink, void* context) {
  bridge::Outcome outcome;
  try {
    // The handle is converted inside the try, but the cast checks nothing: a pointer that did not
    // come from InterpreterNew is not detected.
    outcome = bridge::RunInSubInterpreter(Own(interpreter), CallOf(call), id);
  } catch (...) {
    sink(context, KORVEL_BRIDGE_FAILURE,
         KorvelBridgeText{kNoMemory, sizeof(kNoMemory) - 1});
    return;
  }
  Deliver(outcome, sink, context);
}

void InterpreterInterrupt(KorvelBridgeInterpreter* interpreter, uint64_t id,
                          KorvelBridgeText reason) {
  try {
    bridge::InterruptSubInterpreter(Own(interpreter), id, Copy(reason));
  } catch (...) {
    // As Interrupt: the call runs on.
  }
}

void InterpreterEnd(KorvelBridgeInterpreter* interpreter) {
  try {
    bridge::EndSubInterpreter(Own(interpreter));
  } catch (...) {
  }
}

void InterpreterInvoke(KorvelBridgeInterpreter* interpreter,
                       const KorvelBridgeInvokeCall* call, uint64_t id,
                       KorvelBridgeInvokeSink sink, void* context) {
  DeliverInvoke(
      [&] {
        return bridge::InvokeInSubInterpreter(Own(interpreter),
                                              InvokeCallOf(call), id);
      },
      sink, context);
}

// Filled by position, so the entries must keep the order of the struct's fields. Being constexpr,
// the table needs no set-up code when the library is loaded.
constexpr KorvelBridgeTable kTable = {KORVEL_BRIDGE_INTERFACE_VERSION,
                                      &Start,
                                      &Run,
                                      &Interrupt,
                                      &Finalize,
                                      &CallerHoldsGil,
                                      &Invoke,
                                      &InterpreterNew,
                                      &InterpreterRun,
                                      &InterpreterInterrupt,
                                      &InterpreterEnd,
                                      &InterpreterInvoke};

}  // namespace
}  // namespace korvel

// C linkage keeps the name unmangled, so it can be looked up as "KorvelBridgeGetTable". The table
// is static: the caller does not free it, and the pointer holds as long as the library stays
// loaded.
extern "C" KORVEL_BRIDGE_EXPORT const KorvelBridgeTable*
KorvelBridgeGetTable() {
  return &korvel::kTable;
}
