#include "plugin/bridge_loader.h"

#include <atomic>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "plugin/library_opener.h"
#include "plugin/reply_texts.h"
#include "plugin/runtime_loader.h"
#include "python_bridge/bridge_library.h"
#include "python_bridge/text_paths.h"

namespace korvel {
namespace {

#if defined(_WIN32)
constexpr wchar_t kBridgeLibraryName[] = L"korvel_bridge.dll";
#else
constexpr char kBridgeLibraryName[] = "libkorvel_bridge.so";
#endif

// The messages, completed with paths, numbers and the system's reasons.
constexpr char kNoBridge[] = "korvel's bridge library was not found: ";
constexpr char kDoesNotExist[] = " does not exist";
constexpr char kCannotLoadBridge[] = "Could not load korvel's bridge library ";
constexpr char kNotABridge[] = " is not korvel's bridge library: it lacks ";
constexpr char kWrongInterface[] =
    " is korvel's bridge library of interface version ";
constexpr char kWrongInterfaceEnd[] = ", but this korvel_plugin needs version ";
constexpr char kNoOwnFolder[] = "korvel could not find the folder of ";
constexpr char kBridgeSaidNothing[] = "korvel's bridge gave no outcome";
constexpr char kUnknownFailure[] = "unknown failure";

std::string Text(const std::filesystem::path& path) {
  try {
    return DisplayPath(path);
  } catch (...) {
    return std::string();
  }
}

// What the Python thread has loaded; Python thread only.
struct Loaded {
  bool runtime = false;
  LoadedRuntime runtime_library;
};

Loaded& TheLoaded() {
  static Loaded* const loaded = new Loaded();
  return *loaded;
}

// The table of the loaded bridge, for every thread.
std::atomic<const KorvelBridgeTable*> table{nullptr};

// The two folders a runtime is looked for in, as RuntimeFolder gives them.
struct RuntimeFolders {
  // Empty for an empty text, and for a text that names no path: that holds
  // no runtime, and the bridge's start says what is wrong with it.
  std::filesystem::path python_folder;
  std::filesystem::path executable_folder;
};

RuntimeFolders FoldersOf(const std::string& python_folder) {
  RuntimeFolders folders;
  folders.executable_folder =
      RuntimeFolder(ExecutableFolder(), std::filesystem::path());
  try {
    folders.python_folder =
        RuntimeFolder(PathFromUtf8(python_folder), folders.executable_folder);
  } catch (const PathError&) {
  }
  return folders;
}

// Chooses and loads the runtime, unless one is loaded already. Returns
// false with `error` set.
bool EnsureRuntime(const RuntimeFolders& folders, std::string& error) {
  Loaded& loaded = TheLoaded();
  if (loaded.runtime) return true;
  LoaderSystem& system = SystemLoader();
  const std::filesystem::path& folder = folders.python_folder;
  const std::filesystem::path& executable_folder = folders.executable_folder;
  RuntimeChoice choice;
  if (!ChooseRuntime(folder, executable_folder, system, choice, error)) {
#if defined(KORVEL_BUILD_RUNTIME_HOME)
    // Off Windows, korvel's own tests and tools: where neither folder holds
    // a runtime library at all, the CPython korvel was built with.
    const std::filesystem::path name = RuntimeLibraryName();
    const bool none =
        !(folder.empty() ? false : system.IsFile(folder / name)) &&
        !system.IsFile(executable_folder / name);
    std::string ignored;
    if (!none ||
        !ChooseRuntime(std::filesystem::path(), KORVEL_BUILD_RUNTIME_HOME,
                       system, choice, ignored)) {
      return false;
    }
#else
    return false;
#endif
  }
  if (!LoadRuntime(choice, system, loaded.runtime_library, error)) return false;
  loaded.runtime = true;
  return true;
}

// Loads the bridge library beside this one and checks its table. Returns
// nullptr with `error` set.
const KorvelBridgeTable* LoadBridgeLibrary(std::string& error) {
  const std::filesystem::path folder = OwnLibraryFolder();
  if (folder.empty()) {
    error = kNoOwnFolder + Text(std::filesystem::path(kBridgeLibraryName));
    return nullptr;
  }
  const std::filesystem::path library = folder / kBridgeLibraryName;
  LoaderSystem& system = SystemLoader();
  if (!system.IsFile(library)) {
    error = kNoBridge + Text(library) + kDoesNotExist;
    return nullptr;
  }
  std::string reason;
  void* handle = system.Load(library, reason);
  if (handle == nullptr) {
    error = kCannotLoadBridge + Text(library) + ": " + reason;
    return nullptr;
  }
  const auto get_table = reinterpret_cast<KorvelBridgeGetTableFunction>(
      system.Symbol(handle, KORVEL_BRIDGE_TABLE_FUNCTION));
  if (get_table == nullptr) {
    system.Unload(handle);
    error = Text(library) + kNotABridge + KORVEL_BRIDGE_TABLE_FUNCTION;
    return nullptr;
  }
  const KorvelBridgeTable* found = get_table();
  if (found == nullptr || found->version != KORVEL_BRIDGE_INTERFACE_VERSION) {
    const std::string version = found == nullptr
                                    ? std::string("(none)")
                                    : std::to_string(found->version);
    system.Unload(handle);
    error = Text(library) + kWrongInterface + version + kWrongInterfaceEnd +
            std::to_string(KORVEL_BRIDGE_INTERFACE_VERSION);
    return nullptr;
  }
  // Stays loaded for the process, as the runtime it imports.
  return found;
}

KorvelBridgeText TextOf(std::string_view text) {
  return KorvelBridgeText{text.data(), text.size()};
}

// What a bridge function told: its outcome, once `said`.
struct Received {
  bridge::Outcome outcome;
  bool said = false;

  // The outcome, or `kind` with kBridgeSaidNothing when the bridge told
  // none (made only then: the common road copies no text of its own).
  bridge::Outcome Take(bridge::OutcomeKind kind) {
    if (!said) return bridge::Outcome{kind, kBridgeSaidNothing};
    return std::move(outcome);
  }
};

// The outcome callback: copies into the Received `context`. Never throws
// into the bridge.
void Receive(void* context, int32_t kind, KorvelBridgeText text) {
  auto& received = *static_cast<Received*>(context);
  received.said = true;
  bridge::Outcome& outcome = received.outcome;
  switch (kind) {
    case KORVEL_BRIDGE_OUTPUT:
      outcome.kind = bridge::OutcomeKind::kOutput;
      break;
    case KORVEL_BRIDGE_FAILURE:
      outcome.kind = bridge::OutcomeKind::kFailure;
      break;
    case KORVEL_BRIDGE_INTERRUPTED:
      outcome.kind = bridge::OutcomeKind::kInterrupted;
      break;
    default:
      outcome.kind = bridge::OutcomeKind::kStartUpFailure;
      break;
  }
  // A call whose output went into its envelope tells an empty text: no
  // assignment then, which costs as much as a short copy.
  if (text.size == 0) {
    outcome.text.clear();
    return;
  }
  try {
    outcome.text.assign(text.data, text.size);
  } catch (...) {
    outcome.text.clear();
  }
}

bridge::Outcome Start(const std::string& python_folder) {
  std::string error;
  try {
    const RuntimeFolders folders = FoldersOf(python_folder);
    const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
    if (loaded == nullptr && EnsureRuntime(folders, error)) {
      loaded = LoadBridgeLibrary(error);
      if (loaded != nullptr) table.store(loaded, std::memory_order_release);
    }
    if (loaded != nullptr) {
      Received received;
      // The folder the runtime was looked for in, for the interpreter's
      // search path too; a text that names no path as it came.
      const std::string folder = folders.python_folder.empty()
                                     ? python_folder
                                     : Utf8FromPath(folders.python_folder);
      loaded->start(TextOf(folder), &Receive, &received);
      return received.Take(bridge::OutcomeKind::kStartUpFailure);
    }
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = kUnknownFailure;
  }
  try {
    std::cerr << kInitFailedLine << error << std::endl;
  } catch (...) {
  }
  return bridge::Outcome{bridge::OutcomeKind::kStartUpFailure,
                         std::move(error)};
}

// The bridge's CallHooks of `context`, a bridge::Call, in the table's form.
void TextsRead(void* context) {
  const auto* call = static_cast<const bridge::Call*>(context);
  call->hooks.texts_read(call->hooks.context);
}

int32_t TakeOutput(void* context, KorvelBridgeText output) {
  const auto* call = static_cast<const bridge::Call*>(context);
  try {
    return call->hooks.take_output(call->hooks.context,
                                   std::string_view(output.data, output.size))
               ? 1
               : 0;
  } catch (...) {
    // Only memory can run out here; no exception crosses the table.
    return -1;
  }
}

// An event as the table's hook gives it, to the call's own hook, which
// throws nothing (python_bridge.h): nothing crosses the table.
template <typename CallType>
void SendEvent(void* context, int32_t kind, int32_t has_value, double value,
               int32_t has_text, KorvelBridgeText text) {
  const auto* call = static_cast<const CallType*>(context);
  bridge::CallEvent event;
  event.kind = static_cast<bridge::CallEvent::Kind>(kind);
  event.has_value = has_value != 0;
  event.value = value;
  event.has_text = has_text != 0;
  event.text = std::string_view(text.data, text.size);
  call->hooks.event(call->hooks.context, event);
}

void Event(void* context, int32_t kind, int32_t has_value, double value,
           int32_t has_text, KorvelBridgeText text) {
  SendEvent<bridge::Call>(context, kind, has_value, value, has_text, text);
}

KorvelBridgeCall TableCallOf(const bridge::Call& call);

bridge::Outcome Run(const bridge::Call& call, bridge::CallId id) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded == nullptr) {
    return bridge::Outcome{bridge::OutcomeKind::kFailure, kBridgeSaidNothing};
  }
  const KorvelBridgeCall texts = TableCallOf(call);
  Received received;
  loaded->run(&texts, id, &Receive, &received);
  return received.Take(bridge::OutcomeKind::kFailure);
}

void Interrupt(bridge::CallId id, const std::string& reason) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded != nullptr) loaded->interrupt(id, TextOf(reason));
}

void Finalize() {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded != nullptr) loaded->finalize();
}

bool CallerHoldsGil() {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  return loaded != nullptr && loaded->caller_holds_gil() != 0;
}

// The invoke's outcome callback: copies into the bridge::InvokeOutcome
// `context`; a copy that runs out of memory leaves an empty text.
void ReceiveInvoke(void* context, int32_t kind, KorvelBridgeText code,
                   KorvelBridgeText text, KorvelBridgeText details) {
  auto& outcome = *static_cast<bridge::InvokeOutcome*>(context);
  switch (kind) {
    case KORVEL_BRIDGE_OUTPUT:
      outcome.kind = bridge::OutcomeKind::kOutput;
      break;
    case KORVEL_BRIDGE_INTERRUPTED:
      outcome.kind = bridge::OutcomeKind::kInterrupted;
      break;
    default:
      outcome.kind = bridge::OutcomeKind::kFailure;
      break;
  }
  try {
    outcome.code.assign(code.data, code.size);
    outcome.text.assign(text.data, text.size);
    outcome.details.assign(details.data, details.size);
  } catch (...) {
    outcome.text.clear();
    outcome.details.clear();
  }
}

// The invoke's hooks of `context`, a bridge::InvokeCall, in the table's form.
void InputRead(void* context) {
  const auto* call = static_cast<const bridge::InvokeCall*>(context);
  call->hooks.input_read(call->hooks.context);
}

uint8_t* ResultBuffer(void* context, size_t size) {
  const auto* call = static_cast<const bridge::InvokeCall*>(context);
  return call->hooks.result_buffer(call->hooks.context, size);
}

void InvokeEvent(void* context, int32_t kind, int32_t has_value, double value,
                 int32_t has_text, KorvelBridgeText text) {
  SendEvent<bridge::InvokeCall>(context, kind, has_value, value, has_text,
                                text);
}

// The table's call of `call`, whose hooks call back into `call`.
KorvelBridgeCall TableCallOf(const bridge::Call& call) {
  return KorvelBridgeCall{
      TextOf(call.algorithm_folder),
      TextOf(call.python_folder),
      TextOf(call.algorithm_name),
      TextOf(call.script_name),
      TextOf(call.input),
      call.hooks.texts_read != nullptr ? &TextsRead : nullptr,
      call.hooks.take_output != nullptr ? &TakeOutput : nullptr,
      const_cast<bridge::Call*>(&call),
      call.hooks.event != nullptr ? &Event : nullptr,
      call.hooks.capture_output ? 1 : 0};
}

void* InterpreterNew(const std::string& python_folder,
                     bridge::Outcome& outcome) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded == nullptr) {
    outcome = {bridge::OutcomeKind::kStartUpFailure, kBridgeSaidNothing};
    return nullptr;
  }
  try {
    const RuntimeFolders folders = FoldersOf(python_folder);
    // The folder as Start gives it to the main interpreter.
    const std::string folder = folders.python_folder.empty()
                                   ? python_folder
                                   : Utf8FromPath(folders.python_folder);
    Received received;
    KorvelBridgeInterpreter* made =
        loaded->interpreter_new(TextOf(folder), &Receive, &received);
    outcome = received.Take(bridge::OutcomeKind::kStartUpFailure);
    if (made == nullptr && outcome.kind == bridge::OutcomeKind::kOutput) {
      outcome = {bridge::OutcomeKind::kStartUpFailure, kBridgeSaidNothing};
    }
    return made;
  } catch (const std::exception& e) {
    outcome = {bridge::OutcomeKind::kStartUpFailure, e.what()};
  } catch (...) {
    outcome = {bridge::OutcomeKind::kStartUpFailure, kUnknownFailure};
  }
  return nullptr;
}

bridge::Outcome InterpreterRun(void* interpreter, const bridge::Call& call,
                               bridge::CallId id) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded == nullptr) {
    return bridge::Outcome{bridge::OutcomeKind::kFailure, kBridgeSaidNothing};
  }
  const KorvelBridgeCall texts = TableCallOf(call);
  Received received;
  loaded->interpreter_run(static_cast<KorvelBridgeInterpreter*>(interpreter),
                          &texts, id, &Receive, &received);
  return received.Take(bridge::OutcomeKind::kFailure);
}

void InterpreterInterrupt(void* interpreter, bridge::CallId id,
                          const std::string& reason) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded != nullptr) {
    loaded->interpreter_interrupt(
        static_cast<KorvelBridgeInterpreter*>(interpreter), id, TextOf(reason));
  }
}

void InterpreterEnd(void* interpreter) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded != nullptr) {
    loaded->interpreter_end(static_cast<KorvelBridgeInterpreter*>(interpreter));
  }
}

// The table's invoke of `call`, whose hooks call back into `call`.
KorvelBridgeInvokeCall TableInvokeOf(const bridge::InvokeCall& call) {
  return KorvelBridgeInvokeCall{
      TextOf(call.algorithm_folder),
      TextOf(call.python_folder),
      TextOf(call.algorithm_name),
      TextOf(call.script_name),
      TextOf(call.input),
      static_cast<uint32_t>(call.input_origin % 8),
      static_cast<uint32_t>(call.result_origin % 8),
      call.hooks.input_read != nullptr ? &InputRead : nullptr,
      call.hooks.result_buffer != nullptr ? &ResultBuffer : nullptr,
      const_cast<bridge::InvokeCall*>(&call),
      call.hooks.event != nullptr ? &InvokeEvent : nullptr,
      call.hooks.capture_output ? 1 : 0};
}

// The outcome of an invoke that no bridge could run.
bridge::InvokeOutcome NoInvoke() {
  bridge::InvokeOutcome outcome;
  outcome.kind = bridge::OutcomeKind::kFailure;
  try {
    outcome.code = bridge::kInvokeInternalErrorCode;
    outcome.text = kBridgeSaidNothing;
  } catch (...) {
  }
  return outcome;
}

bridge::InvokeOutcome InterpreterInvoke(void* interpreter,
                                        const bridge::InvokeCall& call,
                                        bridge::CallId id) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded == nullptr) return NoInvoke();
  const KorvelBridgeInvokeCall texts = TableInvokeOf(call);
  bridge::InvokeOutcome outcome;
  outcome.kind = bridge::OutcomeKind::kFailure;
  loaded->interpreter_invoke(static_cast<KorvelBridgeInterpreter*>(interpreter),
                             &texts, id, &ReceiveInvoke, &outcome);
  return outcome;
}

}  // namespace

bridge::InvokeOutcome InvokeLoaded(const bridge::InvokeCall& call,
                                   bridge::CallId id) {
  const KorvelBridgeTable* loaded = table.load(std::memory_order_acquire);
  if (loaded == nullptr || loaded->invoke == nullptr) {
    return NoInvoke();
  }
  const KorvelBridgeInvokeCall texts = TableInvokeOf(call);
  bridge::InvokeOutcome outcome;
  outcome.kind = bridge::OutcomeKind::kFailure;
  loaded->invoke(&texts, id, &ReceiveInvoke, &outcome);
  return outcome;
}

const LaneBridgeFunctions& LoadedLaneBridge() {
  static constexpr LaneBridgeFunctions kFunctions = {
      &InterpreterNew, &InterpreterRun, &InterpreterInterrupt, &InterpreterEnd,
      &InterpreterInvoke};
  return kFunctions;
}

const BridgeFunctions& LoadedBridge() {
  static const BridgeFunctions kFunctions = {
      &Start, &Run, &Interrupt, &Finalize, &CallerHoldsGil, &InvokeLoaded};
  return kFunctions;
}

std::filesystem::path BridgeLibraryName() {
  return std::filesystem::path(kBridgeLibraryName);
}

}  // namespace korvel
