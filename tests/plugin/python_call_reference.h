#ifndef TESTS_PLUGIN_PYTHON_CALL_REFERENCE_H_
#define TESTS_PLUGIN_PYTHON_CALL_REFERENCE_H_

// The client wrapper's road of reading a "pythonCall", which the direct
// reading of its message bytes must agree with: the standard method codec
// decodes the message and ReadPythonCallArguments takes the five texts and
// "timeoutMs" (an integer above 0, when present), or refuses the call.

#include <flutter/encodable_value.h>
#include <flutter/standard_method_codec.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/channel_names.h"
#include "plugin/python_call_arguments.h"
#include "plugin/python_call_message.h"

namespace korvel_test {

// The entries of a "pythonCall", as texts of their own.
struct PythonCallTexts {
  std::string algorithm_folder;
  std::string python_folder;
  std::string algorithm_name;
  std::string script_name;
  std::string input;
  std::optional<int64_t> timeout_ms;
  std::optional<int64_t> call_id;
  bool capture_output = false;
  bool own_interpreter = false;

  bool operator==(const PythonCallTexts& other) const {
    return algorithm_folder == other.algorithm_folder &&
           python_folder == other.python_folder &&
           algorithm_name == other.algorithm_name &&
           script_name == other.script_name && input == other.input &&
           timeout_ms == other.timeout_ms && call_id == other.call_id &&
           capture_output == other.capture_output &&
           own_interpreter == other.own_interpreter;
  }
};

inline PythonCallTexts TextsOf(const korvel::PythonCallView& view) {
  return {std::string(view.algorithm_folder),
          std::string(view.python_folder),
          std::string(view.algorithm_name),
          std::string(view.script_name),
          std::string(view.input),
          view.timeout_ms,
          view.call_id,
          view.capture_output,
          view.own_interpreter};
}

// The call's entries when the wrapper's road takes it up as it is; nullopt
// when it decodes as something else or answers it with "BAD_ARGS".
inline std::optional<PythonCallTexts> ReadThroughWrapper(const uint8_t* message,
                                                         size_t size) {
  const auto call =
      flutter::StandardMethodCodec::GetInstance().DecodeMethodCall(message,
                                                                   size);
  if (!call || call->method_name() != korvel::kPythonCallMethod) {
    return std::nullopt;
  }
  const auto read = korvel::ReadPythonCallArguments(call->arguments());
  const auto* arguments = std::get_if<korvel::PythonCallArguments>(&read);
  if (arguments == nullptr) return std::nullopt;
  return PythonCallTexts{*arguments->algorithm_folder,
                         *arguments->python_folder,
                         *arguments->algorithm_name,
                         *arguments->script_name,
                         *arguments->input,
                         arguments->timeout_ms,
                         arguments->call_id,
                         arguments->capture_output,
                         arguments->own_interpreter};
}

}  // namespace korvel_test

#endif  // TESTS_PLUGIN_PYTHON_CALL_REFERENCE_H_
