#include "plugin/python_call_arguments.h"

#include "plugin/channel_names.h"

namespace korvel {
namespace {

std::string Problem(const char* key, const char* what) {
  return std::string(kPythonCallMethod) + ": \"" + key + "\" " + what;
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
  const struct {
    const char* key;
    const std::string** text;
  } fields[] = {
      {kAlgorithmFolderKey, &texts.algorithm_folder},
      {kPythonFolderKey, &texts.python_folder},
      {kAlgorithmNameKey, &texts.algorithm_name},
      {kScriptNameKey, &texts.script_name},
      {kInputKey, &texts.input},
  };
  for (const auto& field : fields) {
    const auto entry = map->find(flutter::EncodableValue(field.key));
    if (entry == map->end()) return Problem(field.key, "is missing");
    const auto* text = std::get_if<std::string>(&entry->second);
    if (text == nullptr) return Problem(field.key, "must be a string");
    *field.text = text;
  }
  return texts;
}

}  // namespace korvel
