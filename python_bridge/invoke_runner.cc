// Runs one structured call of an algorithm script's `process`: a value in,
// a value out, failures with codes of their own.

#include "python_bridge/invoke_runner.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "python_bridge/call_events.h"
#include "python_bridge/failure_text.h"
#include "python_bridge/python_invoke.h"
#include "python_bridge/python_runtime.h"
#include "python_bridge/script_loading.h"
#include "python_bridge/text_paths.h"
#include "python_bridge/value_encoding.h"

namespace py = pybind11;

namespace korvel {
namespace {

using bridge::InvokeOutcome;
using bridge::OutcomeKind;

constexpr char kNotRunning[] =
    "The interpreter is not running: Start must succeed first";
constexpr char kNoResultBuffer[] = "out of memory for the result";
constexpr char kUnknownFailure[] = "unknown failure";

// A failure whose details are those of a Python error: the text
// "Type: message", the details {"type", "message", "traceback"}.
InvokeOutcome PythonFailure(const char* code, const py::error_already_set& e) {
  internal::PythonErrorParts parts = internal::PythonErrorPartsOf(e);
  InvokeOutcome outcome{OutcomeKind::kFailure, code, parts.type, {}};
  if (!parts.message.empty()) outcome.text += ": " + parts.message;
  internal::BoundFailureText(outcome.text);
  py::list frames;
  for (const std::string& line : parts.traceback) {
    // Valid UTF-8: PythonErrorPartsOf makes it so.
    frames.append(py::str(line.data(), line.size()));
  }
  py::dict details;
  details["type"] = py::str(parts.type);
  details["message"] = py::str(parts.message.data(), parts.message.size());
  details["traceback"] = frames;
  outcome.details = internal::EncodeDetails(details);
  return outcome;
}

// A value that could not cross: details {"type", "where"}; `type` is left
// out for input that does not decode.
InvokeOutcome ValueFailure(const char* code, const internal::ValueError& e) {
  InvokeOutcome outcome{OutcomeKind::kFailure, code, e.what(), {}};
  internal::BoundFailureText(outcome.text);
  py::dict details;
  if (!e.type().empty()) details["type"] = py::str(e.type());
  details["where"] = py::str(e.where());
  outcome.details = internal::EncodeDetails(details);
  return outcome;
}

InvokeOutcome PlainFailure(const char* code, std::string text) {
  InvokeOutcome outcome{OutcomeKind::kFailure, code, std::move(text), {}};
  internal::BoundFailureText(outcome.text);
  return outcome;
}

// `process` as `load` finds it (with the GIL held), called with the call's
// input, and its result encoded. Throws what `load` throws but
// error_already_set and PathError, and those of making a value.
template <typename Load>
InvokeOutcome InvokeLoadedScript(Load load, internal::CallEventState& events,
                                 const bridge::InvokeCall& call) {
  py::object process;
  internal::LoadStep step = internal::LoadStep::kImport;
  try {
    process = load(step);
  } catch (const py::error_already_set& e) {
    return PythonFailure(step == internal::LoadStep::kImport
                             ? bridge::kScriptLoadFailedCode
                             : bridge::kProcessNotFoundCode,
                         e);
  } catch (const PathError& e) {
    return PlainFailure(bridge::kScriptPathInvalidCode, e.what());
  }

  py::object result;
  {
    py::object argument;
    try {
      argument = internal::DecodeValue(call.input, call.input_origin);
    } catch (const internal::ValueError& e) {
      return ValueFailure(bridge::kBadInputCode, e);
    }
    if (call.hooks.input_read != nullptr) {
      call.hooks.input_read(call.hooks.context);
    }
    bridge::CallHooks hooks;
    hooks.event = call.hooks.event;
    hooks.capture_output = call.hooks.capture_output;
    hooks.context = call.hooks.context;
    internal::CallEvents told(events, hooks);
    result = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(process.ptr(), argument.ptr()));
    // Released as soon as `process` returns, so that a large input is not
    // kept beside the result.
  }
  if (!result) {
    py::error_already_set error;
    return PythonFailure(bridge::kPythonErrorCode, error);
  }
  try {
    internal::ValueEncoder encoder(result, call.result_origin);
    uint8_t* buffer =
        call.hooks.result_buffer != nullptr
            ? call.hooks.result_buffer(call.hooks.context, encoder.size())
            : nullptr;
    if (buffer == nullptr) {
      return PlainFailure(bridge::kInvokeInternalErrorCode, kNoResultBuffer);
    }
    encoder.WriteTo(buffer);
  } catch (const internal::ValueError& e) {
    return ValueFailure(bridge::kBadResultCode, e);
  }
  return InvokeOutcome{};
}

// The site of the call's texts as `find` finds it, and the failure when it
// finds none; `find` throws as internal::FindScript.
template <typename Find>
std::variant<std::shared_ptr<const internal::ScriptSite>, InvokeOutcome> SiteOf(
    Find find) {
  try {
    return find();
  } catch (const internal::ScriptNotFound& e) {
    return PlainFailure(bridge::kScriptNotFoundCode, e.what());
  } catch (const PathError& e) {
    return PlainFailure(bridge::kScriptPathInvalidCode, e.what());
  }
}

// In the main interpreter: the site found without the GIL, which is taken
// for the rest.
InvokeOutcome InvokeScript(const bridge::InvokeCall& call) {
  auto site = SiteOf([&call] {
    return internal::FindScript(call.algorithm_name, call.script_name,
                                call.algorithm_folder);
  });
  if (auto* failure = std::get_if<InvokeOutcome>(&site)) return *failure;
  const auto& found =
      std::get<std::shared_ptr<const internal::ScriptSite>>(site);
  internal::PythonThreadGil gil;
  return InvokeLoadedScript(
      [&found](internal::LoadStep& step) {
        return internal::LoadProcess(*found, step);
      },
      internal::RunningCallEvents(), call);
}

}  // namespace

namespace bridge {

InvokeOutcome Invoke(const InvokeCall& call, CallId id) {
  if (std::optional<std::string> reason = internal::BeginCall(id)) {
    return InvokeOutcome{OutcomeKind::kInterrupted, {}, std::move(*reason), {}};
  }
  InvokeOutcome outcome;
  try {
    try {
      if (!internal::IsPythonReady()) throw std::logic_error(kNotRunning);
      outcome = InvokeScript(call);
    } catch (const py::error_already_set& e) {
      // Python failed around the script (out of memory making a value).
      py::gil_scoped_acquire gil;
      outcome = PythonFailure(kInvokeInternalErrorCode, e);
    } catch (const std::exception& e) {
      outcome = PlainFailure(kInvokeInternalErrorCode, e.what());
    }
  } catch (...) {
    outcome = InvokeOutcome{
        OutcomeKind::kFailure, kInvokeInternalErrorCode, kUnknownFailure, {}};
  }
  if (std::optional<std::string> reason = internal::EndCall(id)) {
    return InvokeOutcome{OutcomeKind::kInterrupted, {}, std::move(*reason), {}};
  }
  if (outcome.kind == OutcomeKind::kFailure) {
    std::cerr << "Python call failed: " << outcome.code << ": " << outcome.text
              << std::endl;
  }
  return outcome;
}

}  // namespace bridge

namespace internal {

InvokeOutcome InvokeHoldingGil(ScriptSites& sites,
                               const InterpreterParts& parts,
                               const bridge::InvokeCall& call) {
  try {
    try {
      auto site = SiteOf([&] {
        return FindScriptIn(sites, call.algorithm_name, call.script_name,
                            call.algorithm_folder);
      });
      if (auto* failure = std::get_if<InvokeOutcome>(&site)) return *failure;
      const auto& found = std::get<std::shared_ptr<const ScriptSite>>(site);
      return InvokeLoadedScript(
          [&](LoadStep& step) { return LoadProcessIn(*found, parts, step); },
          *parts.events, call);
    } catch (const py::error_already_set& e) {
      return PythonFailure(bridge::kInvokeInternalErrorCode, e);
    } catch (const std::exception& e) {
      return PlainFailure(bridge::kInvokeInternalErrorCode, e.what());
    }
  } catch (...) {
    return InvokeOutcome{OutcomeKind::kFailure,
                         bridge::kInvokeInternalErrorCode,
                         kUnknownFailure,
                         {}};
  }
}

}  // namespace internal
}  // namespace korvel
