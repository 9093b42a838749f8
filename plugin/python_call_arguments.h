#ifndef PLUGIN_PYTHON_CALL_ARGUMENTS_H_
#define PLUGIN_PYTHON_CALL_ARGUMENTS_H_

#include <flutter/encodable_value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace korvel {

// The five texts of a "pythonCall". They point into the call's argument
// map, which outlives the call's handling, so nothing is copied.
struct PythonCallArguments {
  const std::string* algorithm_folder = nullptr;
  const std::string* python_folder = nullptr;
  const std::string* algorithm_name = nullptr;
  const std::string* script_name = nullptr;
  const std::string* input = nullptr;
  // "timeoutMs", when the call has one: a positive number of milliseconds.
  std::optional<int64_t> timeout_ms;
  // "callId", when the call has one (an integer), and "captureOutput" (a
  // bool; false when absent).
  std::optional<int64_t> call_id;
  bool capture_output = false;
  // "interpreter" is "own".
  bool own_interpreter = false;
};

// Reads the five texts from a "pythonCall"'s arguments. A call whose
// arguments are absent or not a map, or lack a key, or hold something else
// than a string under one, or a NUL in one of the four texts that name
// files and folders (all but "input"), gets the text of what is wrong
// instead, naming the key, e.g. `pythonCall: "scriptName" must be a string`.
// The optional "timeoutMs" must be an integer (32 or 64 bits on the wire)
// above 0; the optional "callId" an integer, "captureOutput" a bool and
// "interpreter" "own" or "shared".
std::variant<PythonCallArguments, std::string> ReadPythonCallArguments(
    const flutter::EncodableValue* arguments);

// An integer as the codec gives it, in 32 or 64 bits; nullopt for any other
// value. Throws nothing.
std::optional<int64_t> IntegerOf(const flutter::EncodableValue& value);

}  // namespace korvel

#endif  // PLUGIN_PYTHON_CALL_ARGUMENTS_H_
