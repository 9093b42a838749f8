#include "plugin/python_call_arguments.h"

#include <iterator>
#include <string>
#include <string_view>

#include "plugin/channel_names.h"
#include "plugin/interpreter_choice.h"

namespace korvel {
namespace {

// What can be wrong with a key's value, after `pythonCall: "<key>" `.
constexpr char kIsMissing[] = "is missing";
constexpr char kMustBeAString[] = "must be a string";
constexpr char kMustNotHoldANul[] = "must not hold a NUL character";
constexpr char kMustBeOwnOrShared[] = "must be \"own\" or \"shared\"";

std::string Problem(std::string_view key, const char* what) {
  return std::string(kPythonCallMethod) + ": \"" + std::string(key) + "\" " +
         what;
}

// The value under an optional key, or null. Looked up apart from the five
// texts, so that calls without it pay only for this one search.
const flutter::EncodableValue* Find(const flutter::EncodableMap& map,
                                    const char* key) {
  auto entry = map.find(flutter::EncodableValue(key));
  return entry == map.end() ? nullptr : &entry->second;
}

}  // namespace

std::optional<int64_t> IntegerOf(const flutter::EncodableValue& value) {
  if (const auto* narrow = std::get_if<int32_t>(&value)) return *narrow;
  if (const auto* wide = std::get_if<int64_t>(&value)) return *wide;
  return std::nullopt;
}

std::variant<PythonCallArguments, std::string> ReadPythonCallArguments(
    const flutter::EncodableValue* arguments) {
  const auto* map = arguments != nullptr
                        ? std::get_if<flutter::EncodableMap>(arguments)
                        : nullptr;
  if (map == nullptr) {
    return std::string(kPythonCallMethod) +
           ": the arguments must be a map of the keys \"algorithmFolder\", "
           "\"pythonFolder\", \"algorithmName\", \"scriptName\" and \"input\"";
  }
  PythonCallArguments texts;
  struct Field {
    std::string_view key;
    const std::string** text;
    // Whether the text names a file or folder, where a NUL can never stand
    // (the system would read the name only up to it).
    bool names_a_path;
    const flutter::EncodableValue* value;
  } fields[] = {
      {kAlgorithmFolderKey, &texts.algorithm_folder, true, nullptr},
      {kPythonFolderKey, &texts.python_folder, true, nullptr},
      {kAlgorithmNameKey, &texts.algorithm_name, true, nullptr},
      {kScriptNameKey, &texts.script_name, true, nullptr},
      {kInputKey, &texts.input, false, nullptr},
  };
  // One pass over the entries rather than a lookup per key, which would
  // build a key value each and compare variants: this runs on every call.
  // Keys are unique, so the pass ends once all five are found.
  size_t found = 0;
  for (auto entry = map->begin();
       entry != map->end() && found < std::size(fields); ++entry) {
    const auto* key = std::get_if<std::string>(&entry->first);
    if (key == nullptr) continue;
    for (Field& field : fields) {
      if (field.value == nullptr && std::string_view(*key) == field.key) {
        field.value = &entry->second;
        ++found;
        break;
      }
    }
  }
  if (const flutter::EncodableValue* timeout = Find(*map, kTimeoutMsKey)) {
    const std::optional<int64_t> value = IntegerOf(*timeout);
    if (!value || *value <= 0) {
      return Problem(kTimeoutMsKey, "must be an integer above 0");
    }
    texts.timeout_ms = value;
  }
  if (const flutter::EncodableValue* id = Find(*map, kCallIdKey)) {
    texts.call_id = IntegerOf(*id);
    if (!texts.call_id) return Problem(kCallIdKey, "must be an integer");
  }
  if (const flutter::EncodableValue* capture = Find(*map, kCaptureOutputKey)) {
    const auto* flag = std::get_if<bool>(capture);
    if (flag == nullptr) return Problem(kCaptureOutputKey, "must be a bool");
    texts.capture_output = *flag;
  }
  if (const flutter::EncodableValue* interpreter =
          Find(*map, kInterpreterKey)) {
    const auto* text = std::get_if<std::string>(interpreter);
    if (text == nullptr ||
        (*text != kOwnInterpreter && *text != kSharedInterpreter)) {
      return Problem(kInterpreterKey, kMustBeOwnOrShared);
    }
    texts.own_interpreter = *text == kOwnInterpreter;
  }
  for (const Field& field : fields) {
    if (field.value == nullptr) return Problem(field.key, kIsMissing);
    const auto* text = std::get_if<std::string>(field.value);
    if (text == nullptr) return Problem(field.key, kMustBeAString);
    if (field.names_a_path && text->find('\0') != std::string::npos) {
      return Problem(field.key, kMustNotHoldANul);
    }
    *field.text = text;
  }
  return texts;
}

}  // namespace korvel
