// Writes the fuzzers' seed corpora and the plugin fuzzer's dictionary from
// messages that the standard codec encodes, as Dart's side sends them:
//
//   korvel_fuzz_seeds <fuzz folder>
//
// fills <fuzz folder>/corpus/codec/, <fuzz folder>/corpus/plugin_call/,
// <fuzz folder>/corpus/python_call_message/ and <fuzz folder>/plugin_call.dict,
// replacing the files of the same names.

#include <flutter/encodable_value.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/channel_client.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// The plugin fuzzer's flags byte (see plugin_call_fuzzer.cc).
constexpr uint8_t kAsItIs = 0;
constexpr uint8_t kSetAlgorithmFolder = 1 << 0;
constexpr uint8_t kSetEchoScript = 1 << 1;

const flutter::StandardMethodCodec& MethodCodec() {
  return flutter::StandardMethodCodec::GetInstance();
}

Bytes EncodeValue(const EncodableValue& value) {
  return *flutter::StandardMessageCodec::GetInstance().EncodeMessage(value);
}

using korvel_test::EncodeCall;

EncodableValue PythonCallArguments(const std::string& input) {
  // The folder is a placeholder that the plugin fuzzer replaces when its
  // flags say so; unreplaced, the script is not found.
  return korvel_test::PythonCallArguments("algorithms", "runtime", "echo",
                                          "echo.py", input);
}

EncodableValue With(EncodableValue arguments, const char* key,
                    EncodableValue value) {
  std::get<EncodableMap>(arguments)[EncodableValue(key)] = std::move(value);
  return arguments;
}

EncodableValue Without(EncodableValue arguments, const char* key) {
  std::get<EncodableMap>(arguments).erase(EncodableValue(key));
  return arguments;
}

Bytes Flagged(uint8_t flags, const Bytes& message) {
  Bytes input = {flags};
  input.insert(input.end(), message.begin(), message.end());
  return input;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::cerr << "cannot write " << path << std::endl;
    std::exit(1);
  }
}

void WriteCorpus(const std::filesystem::path& folder,
                 const std::vector<std::pair<std::string, Bytes>>& seeds) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : seeds) WriteFile(folder / name, bytes);
}

// A dictionary entry in libFuzzer's notation: "\xNN" for every byte that is
// not printable ASCII, a quote or a backslash.
std::string DictionaryEntry(const std::string& name, const Bytes& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line = name + "=\"";
  for (uint8_t byte : bytes) {
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      line += static_cast<char>(byte);
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
  }
  return line + "\"\n";
}

using Seeds = std::vector<std::pair<std::string, Bytes>>;

Seeds CodecSeeds() {
  const EncodableValue nested(EncodableMap{
      {EncodableValue("list"),
       EncodableValue(EncodableList{EncodableValue(1), EncodableValue("two"),
                                    EncodableValue(3.0)})},
      {EncodableValue(int64_t{1} << 40), EncodableValue()},
      {EncodableValue(EncodableList{}), EncodableValue(EncodableMap{})},
      {EncodableValue(false), EncodableValue(std::vector<float>{1.5f})},
  });
  // The wire's one type that the encoder never writes: an integer too large
  // for 64 bits, as its decimal text. It is a string's encoding with the
  // type byte changed.
  Bytes large_int =
      EncodeValue(EncodableValue("123456789012345678901234567890"));
  large_int[0] = 5;
  // Keys that hold NaN, which orders after every number.
  const auto pair = [](double number, int32_t tag) {
    return EncodableValue(
        EncodableList{EncodableValue(number), EncodableValue(tag)});
  };
  const EncodableValue nan_keys(EncodableMap{
      {pair(2.0, 1), EncodableValue(0)},
      {pair(std::nan(""), 5), EncodableValue(1)},
      {pair(1.0, 9), EncodableValue(2)},
      {EncodableValue(std::nan("")), EncodableValue(3)},
  });
  const EncodableValue done("done");
  const EncodableValue details(EncodableList{EncodableValue(7)});
  return {
      {"null", EncodeValue(EncodableValue())},
      {"true", EncodeValue(EncodableValue(true))},
      {"int32", EncodeValue(EncodableValue(-2))},
      {"int64",
       EncodeValue(EncodableValue(std::numeric_limits<int64_t>::min()))},
      {"float64", EncodeValue(EncodableValue(-0.0))},
      {"nan", EncodeValue(EncodableValue(std::nan("")))},
      {"large_int", large_int},
      {"string_unicode", EncodeValue(EncodableValue("gr\xC3\xBC\xC3\x9F"
                                                    "e \xF0\x9F\x8C\x8D"))},
      // 300 bytes: the two-byte size form.
      {"string_long", EncodeValue(EncodableValue(std::string(300, 'x')))},
      {"uint8_list", EncodeValue(EncodableValue(Bytes{0, 1, 254, 255}))},
      {"int32_list", EncodeValue(EncodableValue(std::vector<int32_t>{1, -1}))},
      {"int64_list", EncodeValue(EncodableValue(std::vector<int64_t>{1, -1}))},
      {"float64_list",
       EncodeValue(EncodableValue(std::vector<double>{0.5, INFINITY}))},
      {"float32_list",
       EncodeValue(EncodableValue(std::vector<float>{0.25f, -1.0f, 3.0f}))},
      {"nested", EncodeValue(nested)},
      {"map_nan_keys", EncodeValue(nan_keys)},
      {"call_python", EncodeCall("pythonCall", PythonCallArguments("hello"))},
      {"call_version", EncodeCall("getPlatformVersion", EncodableValue())},
      {"envelope_success", *MethodCodec().EncodeSuccessEnvelope(&done)},
      {"envelope_error",
       *MethodCodec().EncodeErrorEnvelope("BAD_ARGS", "why", &details)},
      {"envelope_error_bare", *MethodCodec().EncodeErrorEnvelope("E")},
  };
}

Seeds PluginCallSeeds() {
  const EncodableValue echo = PythonCallArguments("hello");
  const Bytes echo_call = EncodeCall("pythonCall", echo);
  const uint8_t set_both = kSetAlgorithmFolder | kSetEchoScript;
  return {
      {"echo", Flagged(kSetAlgorithmFolder, echo_call)},
      {"echo_empty",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall", PythonCallArguments("")))},
      {"echo_unicode",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall",
                          PythonCallArguments("gr\xC3\xBC\xC3\x9F"
                                              "e \xF0\x9F\x8C\x8D")))},
      {"echo_invalid_utf8",
       Flagged(set_both,
               EncodeCall("pythonCall", PythonCallArguments("bad \xFF here")))},
      {"echo_extra_keys",
       Flagged(
           set_both,
           EncodeCall("pythonCall",
                      With(With(echo, "extra", EncodableValue(EncodableMap{})),
                           "", EncodableValue(std::vector<double>{1.0}))))},
      {"script_missing",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall", With(echo, "scriptName",
                                             EncodableValue("absent.py"))))},
      {"algorithm_parent",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall",
                          With(echo, "algorithmName",
                               EncodableValue("../algorithms/echo"))))},
      {"folder_unset", Flagged(kAsItIs, echo_call)},
      {"invoke_echo",
       Flagged(set_both,
               EncodeCall("pythonInvoke",
                          With(echo, "input",
                               EncodableValue(EncodableList{
                                   EncodableValue(std::vector<double>{0.5}),
                                   EncodableValue(EncodableMap{
                                       {EncodableValue("k"),
                                        EncodableValue(Bytes{1, 2})}})}))))},
      {"input_missing",
       Flagged(set_both, EncodeCall("pythonCall", Without(echo, "input")))},
      {"input_not_text",
       Flagged(set_both, EncodeCall("pythonCall",
                                    With(echo, "input", EncodableValue(42))))},
      {"arguments_null",
       Flagged(kAsItIs, EncodeCall("pythonCall", EncodableValue()))},
      {"arguments_list",
       Flagged(kAsItIs,
               EncodeCall("pythonCall", EncodableValue(EncodableList{echo})))},
      {"version",
       Flagged(kAsItIs, EncodeCall("getPlatformVersion", EncodableValue()))},
      {"unknown_method",
       Flagged(kAsItIs, EncodeCall("somethingElse", EncodableValue("x")))},
      // A NUL in each text that names a file: refused with BAD_ARGS. In the
      // input it passes to the script.
      {"nul_in_algorithm_folder",
       Flagged(kAsItIs,
               EncodeCall("pythonCall", With(echo, "algorithmFolder",
                                             EncodableValue(std::string(
                                                 "algorithms\0/x", 13)))))},
      {"nul_in_python_folder",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall",
                          With(echo, "pythonFolder",
                               EncodableValue(std::string("runtime\0", 8)))))},
      {"nul_in_algorithm_name",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall",
                          With(echo, "algorithmName",
                               EncodableValue(std::string("echo\0", 5)))))},
      {"nul_in_script_name",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall",
                          With(echo, "scriptName",
                               EncodableValue(std::string("echo.py\0", 8)))))},
      {"nul_in_input",
       Flagged(set_both,
               EncodeCall("pythonCall",
                          PythonCallArguments(std::string("a\0b", 3))))},
      // Scripts that are no file and no folder, beside the echo script.
      {"script_pipe",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall", With(echo, "scriptName",
                                             EncodableValue("pipe.py"))))},
      {"script_device",
       Flagged(kSetAlgorithmFolder,
               EncodeCall("pythonCall", With(echo, "scriptName",
                                             EncodableValue("zero.py"))))},
      // The options each call may carry: all of them fitting, and each one
      // holding what korvel refuses with BAD_ARGS.
      {"options_fit",
       Flagged(set_both,
               EncodeCall("pythonCall",
                          With(With(With(With(echo, "timeoutMs",
                                              EncodableValue(60000)),
                                         "callId", EncodableValue(7)),
                                    "captureOutput", EncodableValue(true)),
                               "interpreter", EncodableValue("shared"))))},
      {"options_bad_interpreter",
       Flagged(set_both,
               EncodeCall("pythonInvoke",
                          With(echo, "interpreter", EncodableValue("other"))))},
      {"options_bad_call_id",
       Flagged(set_both, EncodeCall("pythonCall", With(echo, "callId",
                                                       EncodableValue("7"))))},
      {"cancel_bad_call_id",
       Flagged(kAsItIs,
               EncodeCall("pythonCancel",
                          EncodableValue(EncodableMap{
                              {EncodableValue("callId"), EncodableValue()}})))},
      {"options_bad_capture",
       Flagged(set_both, EncodeCall("pythonInvoke", With(echo, "captureOutput",
                                                         EncodableValue(1))))},
      // A call cut short: no arguments value after the method name.
      {"truncated",
       Flagged(kAsItIs, EncodeValue(EncodableValue("pythonCall")))},
  };
}

Seeds PythonCallMessageSeeds() {
  const EncodableValue call = PythonCallArguments("hello");
  Bytes large_int_method = EncodeCall("pythonCall", call);
  large_int_method[0] = 5;
  const EncodableValue extra =
      With(With(With(call, "f", EncodableValue(0.5)), "g",
                EncodableValue(std::vector<float>{1.0f, 2.0f})),
           "l", EncodableValue(EncodableList{EncodableValue(EncodableList{})}));
  return {
      {"call", EncodeCall("pythonCall", call)},
      {"call_large_int_method", large_int_method},
      {"call_extra_keys", EncodeCall("pythonCall", extra)},
      {"call_timeout32",
       EncodeCall("pythonCall", With(call, "timeoutMs", EncodableValue(250)))},
      {"call_timeout64",
       EncodeCall("pythonCall",
                  With(call, "timeoutMs", EncodableValue(int64_t{1} << 40)))},
      {"call_timeout_zero",
       EncodeCall("pythonCall", With(call, "timeoutMs", EncodableValue(0)))},
      {"call_input_not_text",
       EncodeCall("pythonCall", With(call, "input", EncodableValue(42)))},
      // A NUL is refused in a text that names a file, taken in the input.
      {"call_nul_in_script_name",
       EncodeCall("pythonCall",
                  With(call, "scriptName",
                       EncodableValue(std::string("echo.py\0", 8))))},
      {"call_nul_in_input",
       EncodeCall("pythonCall",
                  With(call, "input", EncodableValue(std::string("a\0b", 3))))},
      {"arguments_null", EncodeCall("pythonCall", EncodableValue())},
      {"version", EncodeCall("getPlatformVersion", EncodableValue())},
  };
}

std::string PluginCallDictionary() {
  std::string dictionary =
      "# Encoded strings of the channel \"korvel\": its methods, the keys of\n"
      "# \"pythonCall\", the echo script's names, texts with a NUL and the\n"
      "# entries beside the echo script that are no file. Written by\n"
      "# korvel_fuzz_seeds; do not edit.\n";
  for (const std::string& text :
       {std::string("pythonCall"), std::string("pythonInvoke"),
        std::string("getPlatformVersion"), std::string("algorithmFolder"),
        std::string("pythonFolder"), std::string("algorithmName"),
        std::string("scriptName"), std::string("input"),
        std::string("timeoutMs"), std::string("echo"), std::string("echo.py"),
        std::string(".venv"), std::string("\0", 1), std::string("echo\0", 5),
        std::string("echo.py\0", 8), std::string("pipe.py"),
        std::string("zero.py"), std::string("/dev/zero")}) {
    std::string name;
    for (const char c : text) {
      name += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? c
              : c == '\0'                                      ? 'N'
                                                               : '_';
    }
    dictionary += DictionaryEntry(name, EncodeValue(EncodableValue(text)));
  }
  return dictionary;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <fuzz folder>" << std::endl;
    return 2;
  }
  const std::filesystem::path fuzz_folder = argv[1];
  WriteCorpus(fuzz_folder / "corpus" / "codec", CodecSeeds());
  WriteCorpus(fuzz_folder / "corpus" / "plugin_call", PluginCallSeeds());
  WriteCorpus(fuzz_folder / "corpus" / "python_call_message",
              PythonCallMessageSeeds());
  const std::string dictionary = PluginCallDictionary();
  WriteFile(fuzz_folder / "plugin_call.dict",
            Bytes(dictionary.begin(), dictionary.end()));
  return 0;
}
