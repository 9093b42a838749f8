/*
 * Tells, by case name, whether the Flutter C++ wrapper reads given bytes as the value listed under
 * that name, and returns the wrapper's own encoding of that value for the caller to compare.
 * AnswerCodecCase finds the case in the table from Cases, passes the bytes to CheckDecoded and
 * adds what Encode makes. Each hit is noted in a set shared under a mutex and not cleared here.
 * CodecCasesNotAsked compares the table with that set, so it is useful only after the caller has
 * sent its names.
 */
#include "codec_cases.h"

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace korvel_flutter_test {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Picks both the encoder in Encode and the comparison in CheckDecoded. A new kind needs a branch
// in each: without one, Encode would dereference a null pointer and CheckDecoded would fall
// through to the empty string, which means agreement.
enum class Kind { kMessage, kCall, kSuccess, kError };

// The name is the key and is held as a bare pointer, so it has to be a literal or something that
// lives as long. It must also be unique, because the search stops at the first match. The helpers
// below fill the fields by position, so their order matters.
struct CodecCase {
  const char* name;
  Kind kind;
  // The message value, the call's arguments, the envelope's value or the
  // error's details.
  EncodableValue value;
  // The call's method or the error's code.
  std::string method_or_code;
  // The error's message; empty for none.
  std::string error_message;
};

// Dart writes a map's keys in insertion order, the wrapper in its
// std::map's order: where they differ only the values are compared here, the
// bytes in Dart.
CodecCase Message(const char* name, EncodableValue value) {
  return CodecCase{name, Kind::kMessage, std::move(value), "", ""};
}

CodecCase Call(const char* name, const char* method, EncodableValue arguments) {
  return CodecCase{name, Kind::kCall, std::move(arguments), method, ""};
}

CodecCase Success(const char* name, EncodableValue value) {
  return CodecCase{name, Kind::kSuccess, std::move(value), "", ""};
}

CodecCase Error(const char* name, const char* code, const char* message,
                EncodableValue details) {
  return CodecCase{name, Kind::kError, std::move(details), code, message};
}

// The sizes used sit at the steps of the length prefix: 253 fits in one byte, 254 to 65535 take a
// marker and two bytes, 65536 a marker and four. With the type byte, 253 characters make 255 bytes
// and 254 make 258.
EncodableValue Text(size_t bytes) {
  return EncodableValue(std::string(bytes, 'x'));
}

// Two cases share these arguments. std::map sorts its keys, so both hold equal values and encode
// to equal bytes here; only the name and the bytes the caller sends can differ.
EncodableMap PythonCallArguments() {
  return EncodableMap{
      {EncodableValue("algorithmFolder"), EncodableValue("/algorithms")},
      {EncodableValue("algorithmName"), EncodableValue("word_stats")},
      {EncodableValue("input"), EncodableValue("the fox")},
      {EncodableValue("pythonFolder"), EncodableValue("/python")},
      {EncodableValue("scriptName"), EncodableValue("main.py")},
      {EncodableValue("timeoutMs"), EncodableValue(int32_t{250})},
  };
}

// Integer types are spelled out because int32 5 does not equal int64 5 in the variant; 2147483648
// and -2147483649 lie one step outside int32. The string with a NUL is given its length, as a
// plain literal would end at the a. Some lists put a typed array at an uneven offset: int then
// Float64List fills bytes 0 to 8 with tags, counts and the int, so the double starts at 16, after
// padding.
const std::vector<CodecCase>& Cases() {
  // Built once, on first use, even if several threads come at the same time. It is never deleted,
  // so the reference stays valid while static objects are destroyed at exit.
  static const auto* const cases = new std::vector<CodecCase>{
      Message("null", EncodableValue()),
      Message("true", EncodableValue(true)),
      Message("false", EncodableValue(false)),
      Message("int 0", EncodableValue(int32_t{0})),
      Message("int -1", EncodableValue(int32_t{-1})),
      Message("int32 max", EncodableValue(std::numeric_limits<int32_t>::max())),
      Message("int32 min", EncodableValue(std::numeric_limits<int32_t>::min())),
      Message("int64 above int32", EncodableValue(int64_t{2147483648})),
      Message("int64 below int32", EncodableValue(int64_t{-2147483649})),
      Message("int64 max", EncodableValue(std::numeric_limits<int64_t>::max())),
      Message("int64 min", EncodableValue(std::numeric_limits<int64_t>::min())),
      Message("double 0.5", EncodableValue(0.5)),
      Message("double -0.0", EncodableValue(-0.0)),
      Message("double pi", EncodableValue(3.141592653589793)),
      Message("double infinity",
              EncodableValue(std::numeric_limits<double>::infinity())),
      Message("double 1.0", EncodableValue(1.0)),
      Message("string empty", EncodableValue("")),
      Message("string ASCII", EncodableValue("korvel")),
      Message("string Latin", EncodableValue("Grüße")),
      Message("string CJK", EncodableValue("漢字")),
      Message("string emoji", EncodableValue("👨‍👩‍👧")),
      Message("string NUL", EncodableValue(std::string("a\0b", 3))),
      Message("string 253 bytes", Text(253)),
      Message("string 254 bytes", Text(254)),
      Message("string 255 bytes", Text(255)),
      Message("string 65535 bytes", Text(65535)),
      Message("string 65536 bytes", Text(65536)),
      Message("Uint8List", EncodableValue(std::vector<uint8_t>{0, 1, 255})),
      Message("Uint8List empty", EncodableValue(std::vector<uint8_t>{})),
      Message("Int32List", EncodableValue(std::vector<int32_t>{1, -1})),
      Message("Int64List",
              EncodableValue(std::vector<int64_t>{int64_t{1} << 40, -1})),
      Message("Float32List", EncodableValue(std::vector<float>{1.5f, -2.0f})),
      Message("Float64List", EncodableValue(std::vector<double>{0.25, -2.0})),
      Message("list: int, Float64List",
              EncodableValue(
                  EncodableList{EncodableValue(int32_t{1}),
                                EncodableValue(std::vector<double>{1.0})})),
      Message(
          "list: text, Int32List",
          EncodableValue(EncodableList{
              EncodableValue("ab"), EncodableValue(std::vector<int32_t>{7})})),
      Message(
          "list: true, Float32List",
          EncodableValue(EncodableList{
              EncodableValue(true), EncodableValue(std::vector<float>{0.5f})})),
      Message("list: text, Int64List",
              EncodableValue(
                  EncodableList{EncodableValue("abc"),
                                EncodableValue(std::vector<int64_t>{-5})})),
      Message("list empty", EncodableValue(EncodableList{})),
      Message("list mixed",
              EncodableValue(EncodableList{
                  EncodableValue(int32_t{1}), EncodableValue("two"),
                  EncodableValue(), EncodableValue(3.0)})),
      Message("list nested",
              EncodableValue(EncodableList{
                  EncodableValue(EncodableList{EncodableValue(int32_t{1})}),
                  EncodableValue(EncodableList{EncodableValue(
                      EncodableList{EncodableValue(int32_t{2})})})})),
      Message("map empty", EncodableValue(EncodableMap{})),
      Message("map text keys in order",
              EncodableValue(EncodableMap{
                  {EncodableValue("a"), EncodableValue(int32_t{1})},
                  {EncodableValue("b"), EncodableValue("two")}})),
      Message("map int and text keys",
              EncodableValue(EncodableMap{
                  {EncodableValue(int32_t{1}), EncodableValue("one")},
                  {EncodableValue("x"), EncodableValue()}})),
      Message("map nested",
              EncodableValue(EncodableMap{
                  {EncodableValue("k"),
                   EncodableValue(EncodableList{
                       EncodableValue(int32_t{1}),
                       EncodableValue(EncodableMap{
                           {EncodableValue("n"), EncodableValue(true)}})})}})),
      Message("map text keys out of order",
              EncodableValue(EncodableMap{
                  {EncodableValue("b"), EncodableValue(int32_t{1})},
                  {EncodableValue("a"), EncodableValue(int32_t{2})}})),
      Call("call without arguments", "getPlatformVersion", EncodableValue()),
      Call("call pythonCall, keys in order", "pythonCall",
           EncodableValue(PythonCallArguments())),
      Call("call pythonCall, as Korvel sends it", "pythonCall",
           EncodableValue(PythonCallArguments())),
      Success("success text", EncodableValue("done")),
      Success("success null", EncodableValue()),
      Success("success int64", EncodableValue(int64_t{5184000000})),
      Success("success map",
              EncodableValue(EncodableMap{
                  {EncodableValue("k"), EncodableValue(EncodableList{
                                            EncodableValue(int32_t{1})})}})),
      Error("error without details", "BAD_ARGS",
            "pythonCall: \"scriptName\" must be a string", EncodableValue()),
      Error("error with details", "X", "why",
            EncodableValue(EncodableList{EncodableValue(int32_t{1}),
                                         EncodableValue("d")})),
      Error("error without a message", "TIMEOUT", "", EncodableValue()),
  };
  return *cases;
}

// Guards the set of names alone; the table needs no lock because it is only read once built.
std::mutex asked_mutex;
std::set<std::string> asked;

// The envelope encoders take a null pointer for no value. The result points into the argument, so
// a temporary must not be passed unless the pointer is used before it ends.
const EncodableValue* PointerOrNull(const EncodableValue& value) {
  return value.IsNull() ? nullptr : &value;
}

std::vector<uint8_t> Encode(const CodecCase& codec_case) {
  const auto& method_codec = flutter::StandardMethodCodec::GetInstance();
  std::unique_ptr<std::vector<uint8_t>> bytes;
  switch (codec_case.kind) {
    case Kind::kMessage:
      bytes = flutter::StandardMessageCodec::GetInstance().EncodeMessage(
          codec_case.value);
      break;
    case Kind::kCall:
      // MethodCall owns its arguments, so it gets a copy and the shared table keeps its value.
      bytes = method_codec.EncodeMethodCall(flutter::MethodCall<EncodableValue>(
          codec_case.method_or_code,
          std::make_unique<EncodableValue>(codec_case.value)));
      break;
    case Kind::kSuccess:
      bytes =
          method_codec.EncodeSuccessEnvelope(PointerOrNull(codec_case.value));
      break;
    case Kind::kError:
      bytes = method_codec.EncodeErrorEnvelope(codec_case.method_or_code,
                                               codec_case.error_message,
                                               PointerOrNull(codec_case.value));
      break;
  }
  return *bytes;
}

std::string Differs(const char* what) {
  return std::string("the wrapper decodes another ") + what;
}

// What the wrapper reads from `bytes` differently from the case.
std::string CheckDecoded(const CodecCase& codec_case,
                         const std::vector<uint8_t>& bytes) {
  const auto& method_codec = flutter::StandardMethodCodec::GetInstance();
  switch (codec_case.kind) {
    case Kind::kMessage: {
      auto value =
          flutter::StandardMessageCodec::GetInstance().DecodeMessage(bytes);
      // A null pointer is a failed decode. An encoded null is something else: a pointer to a null
      // value, which goes on to the comparison.
      if (!value) return "the wrapper finds the message malformed";
      return *value == codec_case.value ? "" : Differs("value");
    }
    case Kind::kCall: {
      auto call = method_codec.DecodeMethodCall(bytes);
      if (!call) return "the wrapper finds the call malformed";
      if (call->method_name() != codec_case.method_or_code) {
        return Differs("method name");
      }
      // Takes the place of a missing pointer, so no arguments and null arguments compare equal.
      const EncodableValue none;
      const EncodableValue* arguments =
          call->arguments() != nullptr ? call->arguments() : &none;
      return *arguments == codec_case.value ? "" : Differs("arguments");
    }
    case Kind::kSuccess:
    case Kind::kError: {
      // Stays in place if the codec reports success but calls none of the three callbacks, so
      // silence counts as a failure. The callbacks write to this local and so have to run before
      // the decode call returns.
      std::string problem = "the wrapper saw no outcome";
      flutter::MethodResultFunctions<EncodableValue> result(
          [&](const EncodableValue* value) {
            const EncodableValue none;
            problem = codec_case.kind != Kind::kSuccess ? "a success"
                      : (value != nullptr ? *value : none) == codec_case.value
                          ? ""
                          : Differs("success value");
          },
          [&](const std::string& code, const std::string& message,
              const EncodableValue* details) {
            const EncodableValue none;
            // Compared in the order kind, code, message, details, and the first mismatch is the
            // one told. For the case without a message, the decoded message has to be an empty
            // string.
            problem =
                codec_case.kind != Kind::kError       ? "an error"
                : code != codec_case.method_or_code   ? Differs("code")
                : message != codec_case.error_message ? Differs("message")
                : (details != nullptr ? *details : none) != codec_case.value
                    ? Differs("details")
                    : "";
          },
          [&] { problem = "not implemented"; });
      if (!method_codec.DecodeAndProcessResponseEnvelope(
              bytes.data(), bytes.size(), &result)) {
        return "the wrapper finds the envelope malformed";
      }
      return problem;
    }
  }
  return "";
}

}  // namespace

// Returns the text from CheckDecoded, empty on agreement, with the wrapper's bytes, which are
// given even when the check failed. An unknown name gets an error text and no bytes, and is not
// noted as asked.
CodecCaseAnswer AnswerCodecCase(const std::string& name,
                                const std::vector<uint8_t>& dart_bytes) {
  for (const CodecCase& codec_case : Cases()) {
    if (name != codec_case.name) continue;
    {
      // The lock covers the insert alone, so codec work does not hold up other callers. Noting the
      // name before the check means a failing case still counts as asked.
      std::lock_guard<std::mutex> lock(asked_mutex);
      asked.insert(name);
    }
    return CodecCaseAnswer{CheckDecoded(codec_case, dart_bytes),
                           Encode(codec_case)};
  }
  return CodecCaseAnswer{"no C++ case of this name", {}};
}

// Returns names in table order, and the whole table if nothing was asked. The lock is held for the
// full loop, so the list reflects one moment.
std::vector<std::string> CodecCasesNotAsked() {
  std::lock_guard<std::mutex> lock(asked_mutex);
  std::vector<std::string> missing;
  for (const CodecCase& codec_case : Cases()) {
    if (asked.count(codec_case.name) == 0) missing.push_back(codec_case.name);
  }
  return missing;
}

}  // namespace korvel_flutter_test
