// The bridge library's one export: the functions of python_bridge.h behind
// the C table of bridge_library.h. Nothing thrown here leaves it.

#include "python_bridge/bridge_library.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "python_bridge/python_bridge.h"
#include "python_bridge/sub_interpreters.h"

#if defined(_WIN32)
#define KORVEL_BRIDGE_EXPORT __declspec(dllexport)
#else
#define KORVEL_BRIDGE_EXPORT __attribute__((visibility("default")))
#endif

namespace korvel {
namespace {

// Told when a text of the caller's could not even be copied.
constexpr char kNoMemory[] = "out of memory in korvel's bridge";

static_assert(static_cast<int32_t>(bridge::OutcomeKind::kOutput) ==
                      KORVEL_BRIDGE_OUTPUT &&
                  static_cast<int32_t>(bridge::OutcomeKind::kFailure) ==
                      KORVEL_BRIDGE_FAILURE &&
                  static_cast<int32_t>(bridge::OutcomeKind::kStartUpFailure) ==
                      KORVEL_BRIDGE_START_UP_FAILURE &&
                  static_cast<int32_t>(bridge::OutcomeKind::kInterrupted) ==
                      KORVEL_BRIDGE_INTERRUPTED,
              "the table's outcome kinds are bridge::OutcomeKind's");

std::string Copy(KorvelBridgeText text) {
  return text.size == 0 ? std::string() : std::string(text.data, text.size);
}

// The bytes where they are: a call's texts are read without a copy.
std::string_view View(KorvelBridgeText text) {
  return text.size == 0 ? std::string_view()
                        : std::string_view(text.data, text.size);
}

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
    sink(context, KORVEL_BRIDGE_START_UP_FAILURE,
         KorvelBridgeText{kNoMemory, sizeof(kNoMemory) - 1});
    return;
  }
  Deliver(outcome, sink, context);
}

// The caller's hooks in the table's form, as the bridge's CallHooks; their
// context is the KorvelBridgeCall.
void TextsRead(void* context) {
  const auto* call = static_cast<const KorvelBridgeCall*>(context);
  call->texts_read(call->hooks_context);
}

bool TakeOutput(void* context, std::string_view output) {
  const auto* call = static_cast<const KorvelBridgeCall*>(context);
  const int32_t taken = call->take_output(
      call->hooks_context, KorvelBridgeText{output.data(), output.size()});
  if (taken < 0) throw std::bad_alloc();
  return taken != 0;
}

// The table's call as the bridge's, viewing the same bytes.
bridge::Call CallOf(const KorvelBridgeCall* call) {
  bridge::Call texts;
  texts.algorithm_folder = View(call->algorithm_folder);
  texts.python_folder = View(call->python_folder);
  texts.algorithm_name = View(call->algorithm_name);
  texts.script_name = View(call->script_name);
  texts.input = View(call->input);
  if (call->texts_read != nullptr) texts.hooks.texts_read = &TextsRead;
  if (call->take_output != nullptr) texts.hooks.take_output = &TakeOutput;
  texts.hooks.context = const_cast<KorvelBridgeCall*>(call);
  return texts;
}

void Run(const KorvelBridgeCall* call, uint64_t id,
         KorvelBridgeOutcomeSink sink, void* context) {
  bridge::Outcome outcome;
  try {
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

// The handles of the table are the bridge's own interpreters.
bridge::SubInterpreter* Own(KorvelBridgeInterpreter* interpreter) {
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
  Deliver(outcome, sink, context);
  return reinterpret_cast<KorvelBridgeInterpreter*>(made);
}

void InterpreterRun(KorvelBridgeInterpreter* interpreter,
                    const KorvelBridgeCall* call, uint64_t id,
                    KorvelBridgeOutcomeSink sink, void* context) {
  bridge::Outcome outcome;
  try {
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

constexpr KorvelBridgeTable kTable = {KORVEL_BRIDGE_INTERFACE_VERSION,
                                      &Start,
                                      &Run,
                                      &Interrupt,
                                      &Finalize,
                                      &CallerHoldsGil,
                                      &InterpreterNew,
                                      &InterpreterRun,
                                      &InterpreterInterrupt,
                                      &InterpreterEnd};

}  // namespace
}  // namespace korvel

extern "C" KORVEL_BRIDGE_EXPORT const KorvelBridgeTable*
KorvelBridgeGetTable() {
  return &korvel::kTable;
}
