/*
 * Creates the scripts, texts and encoded messages the benchmark runs on, and turns raw replies
 * back into text for checking. An AlgorithmFolder writes its scripts into a fresh temporary folder
 * and deletes it when destroyed, so it has to outlive whatever still calls them. MakeText and
 * Expected are a pair: Expected upper-cases just the letters MakeText emits, so a new letter there
 * needs a case here. The two encoders differ in how they give the folder's path, and DecodeReply
 * goes the other way, from reply bytes to text.
 */
#include "fixtures.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "plugin/channel_client.h"

namespace korvel_bench {
namespace {

void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  // A failed open sets the stream's fail state too, so this one test after the write covers both.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

#if defined(_WIN32)
// A new folder of its own under the temporary folder (no mkdtemp there).
std::string MakeTemporaryFolder() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("korvel-bench-" + std::to_string(random()));
    // create_directory returns false when the folder already exists, which leads to another random
    // number; other failures throw at once.
    if (std::filesystem::create_directory(folder)) {
      // Forward slashes throughout, as the other paths here are joined.
      return folder.generic_string();
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}
#else
std::string MakeTemporaryFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so the pattern has to be a writable string and
  // afterwards holds the folder's name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}
#endif

}  // namespace

AlgorithmFolder::AlgorithmFolder() {
  root_ = MakeTemporaryFolder();
  WriteFile(script_path(kIdentity), "def process(s):\n    return s\n");
  WriteFile(script_path(kUpper), "def process(s):\n    return s.upper()\n");
  std::filesystem::create_directories(python_folder());
}

void AlgorithmFolder::Add(const std::string& algorithm,
                          const std::string& source) const {
  WriteFile(script_path(algorithm), source);
}

AlgorithmFolder::~AlgorithmFolder() {
  std::error_code ignored;
  // The error_code overload reports instead of throwing, as an exception leaving a destructor
  // would end the program.
  std::filesystem::remove_all(root_, ignored);
}

const std::vector<TextCase>& TextCases() {
  static const std::vector<TextCase> cases = {
      {"16B", 16, false},           {"1KiB", 1 << 10, false},
      {"1MiB", 1 << 20, false},     {"32MiB", 32 << 20, false},
      {"1MiB-utf8", 1 << 20, true},
  };
  return cases;
}

std::string MakeText(size_t size, bool mixed_utf8) {
  static const char kAscii[] = "The quick brown fox jumps over the lazy dog. ";
  // One, two, three and four bytes: a, e acute, euro sign, a musical symbol.
  static const char kMixed[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E ";
  // The unit is 45 bytes in ASCII and 11 mixed. Whole units go in while they fit, so no multibyte
  // character is cut: 1 MiB mixed is 95325 units and one x, 1 KiB of ASCII is 22 units and 34 x's,
  // and 16 B is x's alone.
  const std::string unit = mixed_utf8 ? kMixed : kAscii;
  std::string text;
  text.reserve(size);
  while (text.size() + unit.size() <= size) text += unit;
  while (text.size() < size) text += 'x';
  return text;
}

std::string Expected(const std::string& algorithm, const std::string& input) {
  if (algorithm != kUpper) return input;
  // Upper case of the characters MakeText uses.
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC3 && i + 1 < input.size() &&
               static_cast<unsigned char>(input[i + 1]) == 0xA9) {
      // The capital takes two bytes as well, so the output ends as long as the input; the euro
      // sign and the musical symbol have no case and are copied byte by byte.
      out += "\xC3\x89";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<uint8_t> EncodePythonCall(const AlgorithmFolder& folder,
                                      const std::string& algorithm,
                                      const std::string& input) {
  return korvel_test::EncodeCall(
      "pythonCall",
      korvel_test::PythonCallArguments(folder.root(), folder.python_folder(),
                                       algorithm, kScriptName, input));
}

std::vector<uint8_t> EncodeRelativePythonCall(const AlgorithmFolder& folder,
                                              const std::string& algorithm,
                                              const std::string& input) {
  const std::string relative =
      std::filesystem::relative(folder.root(), std::filesystem::current_path())
          .string();
  return korvel_test::EncodeCall(
      "pythonCall",
      korvel_test::PythonCallArguments(relative, folder.python_folder(),
                                       algorithm, kScriptName, input));
}

std::string DecodeReply(const std::vector<uint8_t>& reply, bool* success) {
  using Kind = korvel_test::Reply::Kind;
  // Decode works on a whole delivery, so the bare bytes are dressed as one that was handled and
  // answered once.
  flutter_test_engine::Delivery delivery;
  delivery.handled = true;
  delivery.response_count = 1;
  delivery.response = reply;
  const korvel_test::Reply decoded = korvel_test::Decode(delivery);
  const bool is_text = std::holds_alternative<std::string>(decoded.value);
  *success = decoded.kind == Kind::kSuccess && is_text;
  switch (decoded.kind) {
    case Kind::kSuccess:
      return is_text ? decoded.text() : "a success that is not a string";
    case Kind::kError:
      return decoded.code + ": " + decoded.message;
    case Kind::kNotImplemented:
      return "not implemented";
    case Kind::kUndecodable:
      return "an undecodable reply";
    case Kind::kNone:
      break;
  }
  return "no reply";
}

}  // namespace korvel_bench
