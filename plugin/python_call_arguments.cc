#include "plugin/python_call_arguments.h"

#include <iterator>
#include <string>
#include <string_view>

#include "plugin/channel_names.h"

namespace korvel {
namespace {

std::string Problem(std::string_view key, const char* what) {
  return std::string(kPythonCallMethod) + ": \"" + std::string(key) + "\" " +
         what;
}

}  // namespace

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
    const flutter::EncodableValue* value;
  } fields[] = {
      {kAlgorithmFolderKey, &texts.algorithm_folder, nullptr},
      {kPythonFolderKey, &texts.python_folder, nullptr},
      {kAlgorithmNameKey, &texts.algorithm_name, nullptr},
      {kScriptNameKey, &texts.script_name, nullptr},
      {kInputKey, &texts.input, nullptr},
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
  for (const Field& field : fields) {
    if (field.value == nullptr) return Problem(field.key, "is missing");
    const auto* text = std::get_if<std::string>(field.value);
    if (text == nullptr) return Problem(field.key, "must be a string");
    *field.text = text;
  }
  return texts;
}

}  // namespace korvel
