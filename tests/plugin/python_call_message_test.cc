// "pythonCall" read straight from its message bytes and its success reply
// written straight from the output: every message is read both ways, and
// the direct reading must take up exactly the calls the client wrapper's
// road takes up, with the same texts.

#include "plugin/python_call_message.h"

#include <flutter/encodable_value.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel_client.h"
#include "python_call_reference.h"

namespace korvel_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Wire bytes written by hand, so that order, repetition, size forms and
// damage are the test's to choose.
class Wire {
 public:
  // A string value (or, with type 5, a large integer's text).
  Wire& Text(std::string_view text, uint8_t type = 7) {
    // The order is fixed: type byte, size, then the raw bytes. Nothing is checked or converted, so
    // a NUL or invalid UTF-8 goes into the message as it stands.
    bytes_.push_back(type);
    Size(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // Picks the shortest form that holds the size: one byte below 254, otherwise a marker byte of
  // 254 or 255 and two or four bytes, low byte first. A test that wants a wider form than needed
  // has to write it with Raw.
  Wire& Size(size_t size) {
    if (size < 254) {
      bytes_.push_back(static_cast<uint8_t>(size));
    } else if (size <= 0xFFFF) {
      // 300 is 0x012C and goes out as 254, 0x2C, 0x01.
      Raw({254, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)});
    } else {
      // 70000 is 0x00011170 and goes out as 255, 0x70, 0x11, 0x01, 0x00.
      Raw({255, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
           static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)});
    }
    return *this;
  }
  Wire& Int32(int32_t value) {
    bytes_.push_back(3);
    for (int i = 0; i < 4; ++i) {
      // Low byte first. The conversion to unsigned keeps the shift a plain bit shift for negative
      // values too: -3 becomes FD FF FF FF.
      bytes_.push_back(
          static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    }
    return *this;
  }
  Wire& Int64(int64_t value) {
    bytes_.push_back(4);
    for (int i = 0; i < 8; ++i) {
      // Same scheme with eight bytes: 1 << 40 has its single set bit in the sixth byte, so a
      // reader that kept just the lower 32 bits would see 0.
      bytes_.push_back(
          static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
    return *this;
  }
  // Writes the header alone. The caller must append as many key and value pairs as announced,
  // unless a wrong count is what the test is about.
  Wire& Map(size_t entries) {
    bytes_.push_back(13);
    return Size(entries);
  }
  // Adds no type byte and no size, so this is the way to write values without a method of their
  // own, as well as deliberately broken ones.
  Wire& Raw(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Wire& Entry(std::string_view key, std::string_view text) {
    return Text(key).Text(text);
  }

  // The reference lives as long as the Wire. Where it is taken from a temporary, as in the case
  // tables, it is copied into a Bytes within the same expression.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// "pythonCall" and a map header of `entries` entries.
Wire CallOf(size_t entries) {
  // The chained calls return an lvalue reference to the temporary, so without std::move the bytes
  // would be copied into the result.
  return std::move(Wire().Text("pythonCall").Map(entries));
}

// The five entries in the order Dart's map literal has them.
Wire& FiveEntries(Wire& wire, std::string_view input = "in") {
  // Uses up five of the entries announced in the header and returns the same wire, so further
  // entries can be chained after these. Callers that add more must have passed the larger count to
  // CallOf.
  return wire.Entry("algorithmFolder", "/algorithms")
      .Entry("pythonFolder", "/python")
      .Entry("algorithmName", "echo")
      .Entry("scriptName", "main.py")
      .Entry("input", input);
}

Bytes FiveEntryCall(std::string_view input = "in") {
  // FiveEntries takes a non-const reference, so the wire needs a name here. The bytes are copied
  // out before it goes away.
  Wire wire = CallOf(5);
  return FiveEntries(wire, input).bytes();
}

// The result expected for FiveEntries. The call id, the captured output and the interpreter choice
// keep their defaults, and tests that expect others set them afterwards.
PythonCallTexts Texts(std::string input = "in",
                      std::optional<int64_t> timeout = std::nullopt) {
  PythonCallTexts texts;
  texts.algorithm_folder = "/algorithms";
  texts.python_folder = "/python";
  texts.algorithm_name = "echo";
  texts.script_name = "main.py";
  texts.input = std::move(input);
  texts.timeout_ms = timeout;
  return texts;
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
    text += ' ';
  }
  return text;
}

// Reads `message` both ways; both must agree, and the direct reading's
// result is returned.
std::optional<PythonCallTexts> ReadBothWays(const Bytes& message) {
  // This result points into `message`, so it must not be used after the message is gone.
  const auto direct =
      korvel::ReadPythonCallMessage(message.data(), message.size());
  const auto wrapper = ReadThroughWrapper(message.data(), message.size());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one. The checks below therefore test for a result
  // themselves.
  EXPECT_EQ(direct.has_value(), wrapper.has_value()) << Hex(message);
  if (direct && wrapper) {
    EXPECT_TRUE(TextsOf(*direct) == *wrapper) << Hex(message);
  }
  if (direct) {
    // The texts are views into the message itself.
    const auto* begin = reinterpret_cast<const char*>(message.data());
    EXPECT_GE(direct->input.data(), begin);
    EXPECT_LE(direct->input.data() + direct->input.size(),
              begin + message.size());
  }
  // Callers get the converted texts and not the views, since some pass a temporary message and
  // look at the result after it is destroyed.
  return direct ? std::optional<PythonCallTexts>(TextsOf(*direct))
                : std::nullopt;
}

// Nested lists `levels` deep, the innermost empty.
Wire& NestedLists(Wire& wire, size_t levels) {
  // Each outer level is a list of one element, which is the next list. Three levels give 12 1, 12
  // 1, 12 0. Since the innermost list is written in any case, `levels` should be at least 1.
  for (size_t i = 0; i + 1 < levels; ++i) wire.Raw({12, 1});
  return wire.Raw({12, 0});
}

TEST(PythonCallMessageTest, WellFormedCallsAreReadInPlace) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end after "a".
  const std::string nul_and_bad_utf8("a\0b\xFF\xC3", 5);
  struct Case {
    const char* what;
    Bytes message;
    PythonCallTexts expected;
  };
  Wire reversed = CallOf(5);
  reversed.Entry("input", "in")
      .Entry("scriptName", "main.py")
      .Entry("algorithmName", "echo")
      .Entry("pythonFolder", "/python")
      .Entry("algorithmFolder", "/algorithms");
  // Eight entries: two for "input", then the five, then "input" again. The integer in the second
  // one does no harm because a later value replaces it.
  Wire repeated = CallOf(8);
  repeated.Entry("input", "first").Text("input").Int32(42);
  FiveEntries(repeated, "last").Entry("input", "really last");
  // Seven extras and the five required entries. "timeoutms" differs from the real key in one
  // letter's case, so its text must be passed over and not be refused as a bad timeout.
  Wire extra = CallOf(12);
  extra.Text("extra")
      .Int64(-1)
      .Int32(5)
      .Text("an integer key")
      .Text("timeoutms")
      .Text("not the key")
      .Raw({0})
      .Raw({1})  // null key, true value
      .Text("nested");
  NestedLists(extra, 3);
  extra.Text("bytes").Raw({8, 3, 1, 2, 3});
  extra.Text("pad").Raw({12, 2, 0, 2});
  FiveEntries(extra);
  // Type 5 carries its digits as text in the same layout as a string. Here it stands in for a
  // string as method name, as key and as value.
  Wire large_ints = Wire().Text("pythonCall", 5).Map(5);
  large_ints.Entry("algorithmFolder", "/algorithms")
      .Entry("pythonFolder", "/python")
      .Text("algorithmName", 5)
      .Text("echo", 5)
      .Entry("scriptName", "main.py")
      .Entry("input", "in");
  // 10 and 5 would each fit in one byte. Size would choose that form, so the wider ones are
  // spelled out by hand.
  Wire long_sizes =
      Wire()
          .Raw({7, 254, 10, 0})
          .Raw({'p', 'y', 't', 'h', 'o', 'n', 'C', 'a', 'l', 'l'});
  long_sizes.Raw({13, 255, 5, 0, 0, 0});
  FiveEntries(long_sizes);
  Wire timeout32 = CallOf(6);
  FiveEntries(timeout32).Text("timeoutMs").Int32(1500);
  Wire timeout64 = CallOf(6);
  timeout64.Text("timeoutMs").Int64(int64_t{1} << 40);
  FiveEntries(timeout64);
  // "soon" alone would make the call unfit. The valid timeout after it decides, so a reader must
  // not give up at the first bad value.
  Wire repeated_timeout = CallOf(7);
  repeated_timeout.Text("timeoutMs").Text("soon").Text("timeoutMs").Int32(1);
  FiveEntries(repeated_timeout);
  Wire with_events = CallOf(7);
  FiveEntries(with_events).Text("callId").Int64(int64_t{1} << 40);
  with_events.Text("captureOutput").Raw({1});
  // Type bytes 1 and 2 are true and false. A negative call id is accepted, unlike a negative
  // timeout.
  Wire small_id = CallOf(7);
  small_id.Text("captureOutput").Raw({2}).Text("callId").Int32(-3);
  FiveEntries(small_id);
  PythonCallTexts with_events_texts = Texts();
  with_events_texts.call_id = int64_t{1} << 40;
  with_events_texts.capture_output = true;
  PythonCallTexts small_id_texts = Texts();
  small_id_texts.call_id = -3;
  Wire own = CallOf(6);
  FiveEntries(own).Entry("interpreter", "own");
  Wire shared = CallOf(6);
  shared.Entry("interpreter", "shared");
  FiveEntries(shared);
  // The two values disagree, so the expected result shows which of them was used.
  Wire repeated_own = CallOf(7);
  repeated_own.Entry("interpreter", "shared").Entry("interpreter", "own");
  FiveEntries(repeated_own);
  PythonCallTexts in_own = Texts();
  in_own.own_interpreter = true;
  Wire deepest = CallOf(6);
  // The arguments map is the first level: 511 more are allowed.
  NestedLists(deepest.Text("deep"), 511);
  FiveEntries(deepest);

  const Case cases[] = {
      {"as Dart encodes it",
       EncodeCall("pythonCall", PythonCallArguments("/algorithms", "/python",
                                                    "echo", "main.py", "in")),
       Texts()},
      {"hand-written, in Dart's order", FiveEntryCall(), Texts()},
      {"keys in reverse order", reversed.bytes(), Texts()},
      {"a repeated key counts with its last value", repeated.bytes(),
       Texts("really last")},
      {"extra entries of any kind", extra.bytes(), Texts()},
      {"large-integer texts count as strings", large_ints.bytes(), Texts()},
      {"sizes in their wider forms", long_sizes.bytes(), Texts()},
      {"NUL bytes and invalid UTF-8 in a value",
       FiveEntryCall(nul_and_bad_utf8), Texts(nul_and_bad_utf8)},
      {"an empty input", FiveEntryCall(""), Texts("")},
      {"a 300-byte input", FiveEntryCall(std::string(300, 'x')),
       Texts(std::string(300, 'x'))},
      {"a 70000-byte input", FiveEntryCall(std::string(70000, 'y')),
       Texts(std::string(70000, 'y'))},
      {"a 32-bit timeout", timeout32.bytes(), Texts("in", 1500)},
      {"a 64-bit timeout", timeout64.bytes(), Texts("in", int64_t{1} << 40)},
      {"a repeated timeout counts with its last value",
       repeated_timeout.bytes(), Texts("in", 1)},
      {"an extra value nested as deep as the codec allows", deepest.bytes(),
       Texts()},
      {"a 64-bit call id and captured output", with_events.bytes(),
       with_events_texts},
      {"a 32-bit call id, output not captured", small_id.bytes(),
       small_id_texts},
      {"an own interpreter", own.bytes(), in_own},
      {"the shared interpreter", shared.bytes(), Texts()},
      {"a repeated interpreter counts with its last value",
       repeated_own.bytes(), in_own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = ReadBothWays(c.message);
    // Fatal, because the next check dereferences the result.
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == c.expected)
        << "input read as \"" << read->input << "\"";
  }
  // Floats and typed lists with their padding, where the codec puts them.
  flutter::EncodableValue arguments =
      PythonCallArguments("/algorithms", "/python", "echo", "main.py", "in");
  // A reference into `arguments`, so the entries added here and the changed input below are part
  // of what is encoded.
  auto& map = std::get<flutter::EncodableMap>(arguments);
  map[flutter::EncodableValue("f")] = flutter::EncodableValue(0.5);
  map[flutter::EncodableValue("g")] =
      flutter::EncodableValue(std::vector<double>{1.0, 2.0});
  map[flutter::EncodableValue("h")] =
      flutter::EncodableValue(std::vector<float>{1.0f});
  map[flutter::EncodableValue("i")] =
      flutter::EncodableValue(std::vector<int32_t>{7});
  map[flutter::EncodableValue("j")] =
      flutter::EncodableValue(std::vector<int64_t>{7});
  map[flutter::EncodableValue(2.5)] = flutter::EncodableValue(
      flutter::EncodableMap{{flutter::EncodableValue(std::vector<float>{}),
                             flutter::EncodableValue(-0.0)}});
  // The map is encoded in key order, which puts "j" after "input". The length of the input thus
  // moves the place where the 64-bit list of "j" begins, and with it the padding in front of its
  // elements.
  for (const char* input : {"", "a", "ab", "abc", "abcd", "abcdefg"}) {
    map[flutter::EncodableValue("input")] = flutter::EncodableValue(input);
    SCOPED_TRACE(input);
    const auto read = ReadBothWays(EncodeCall("pythonCall", arguments));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->input, input);
  }
}

// An empty result is the required answer here, and ReadBothWays also checks that the wrapper's
// road refuses the same bytes.
TEST(PythonCallMessageTest, EverythingElseIsLeftToTheWrapper) {
  struct Case {
    const char* what;
    Bytes message;
  };
  std::vector<Case> cases = {
      {"no bytes", {}},
      {"another method",
       EncodeCall("getPlatformVersion", flutter::EncodableValue())},
      {"a method name that only starts alike",
       Wire().Text(std::string_view("pythonCall\0", 11)).Map(0).bytes()},
      {"a method name in another case",
       Wire().Text("pythoncall").Map(0).bytes()},
      {"a method name that is no string", Wire().Int32(1).Map(0).bytes()},
      {"no arguments after the name", Wire().Text("pythonCall").bytes()},
      {"null arguments", Wire().Text("pythonCall").Raw({0}).bytes()},
      {"a list for arguments", Wire().Text("pythonCall").Raw({12, 0}).bytes()},
      {"an empty map", CallOf(0).bytes()},
      {"an unknown type byte", Wire().Text("pythonCall").Raw({15}).bytes()},
  };
  // The missing key is replaced by "other" and not dropped, so the map still holds the five
  // entries it announces and the refusal can come from nothing but the absent key.
  for (const char* missing : {"algorithmFolder", "pythonFolder",
                              "algorithmName", "scriptName", "input"}) {
    Wire wire = CallOf(5);
    for (const char* key : {"algorithmFolder", "pythonFolder", "algorithmName",
                            "scriptName", "input"}) {
      wire.Text(std::string_view(key) == missing ? "other" : key).Text("x");
    }
    cases.push_back({"a key missing", wire.bytes()});
  }
  // A NUL in a text that names a file or folder: "BAD_ARGS" on the
  // wrapper's road.
  for (const char* key :
       {"algorithmFolder", "pythonFolder", "algorithmName", "scriptName"}) {
    // "input" is left out of the outer list because a NUL is allowed there, as the well-formed
    // calls show.
    Wire wire = CallOf(5);
    for (const char* other : {"algorithmFolder", "pythonFolder",
                              "algorithmName", "scriptName", "input"}) {
      wire.Text(other).Text(std::string_view(other) == key
                                ? std::string_view("a\0b", 3)
                                : std::string_view("x"));
    }
    cases.push_back({"a NUL in a text that names a file", wire.bytes()});
  }
  // An integer, null, an empty list, a one-byte byte list and an empty map: all valid values for
  // the codec, but none of them a string.
  const Wire unfit_values[] = {Wire().Int32(1), Wire().Raw({0}),
                               Wire().Raw({12, 0}), Wire().Raw({8, 1, 'x'}),
                               Wire().Raw({13, 0})};
  for (const Wire& value : unfit_values) {
    Wire wire = CallOf(5);
    wire.Entry("algorithmFolder", "/algorithms")
        .Entry("pythonFolder", "/python")
        .Text("algorithmName")
        .Raw({});
    // Wire has no method to append another Wire, so the message is put together from byte ranges:
    // the start up to the key, the unfit value, then the remaining two entries.
    Bytes bytes = wire.bytes();
    bytes.insert(bytes.end(), value.bytes().begin(), value.bytes().end());
    Wire rest;
    rest.Entry("scriptName", "main.py").Entry("input", "in");
    bytes.insert(bytes.end(), rest.bytes().begin(), rest.bytes().end());
    cases.push_back({"a value that is no string", bytes});
  }
  // The counterpart of the accepted repeated key: a good value comes first, but the last one
  // counts and is an integer.
  Wire repeated = CallOf(6);
  FiveEntries(repeated).Text("input").Int32(42);
  cases.push_back(
      {"a repeated key whose last value is no string", repeated.bytes()});
  // Leaving the timeout out is fine, but a present one must be an integer above zero. Null does
  // not count as absent, and digits in a text are not converted.
  const Wire unfit_timeouts[] = {
      Wire().Int32(0),
      Wire().Int32(-5),
      Wire().Int64(-1),
      Wire().Text("100"),
      Wire().Text("100", 5),
      Wire().Raw({0}),
      Wire().Raw({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})};
  for (const Wire& timeout : unfit_timeouts) {
    Wire wire = CallOf(6);
    FiveEntries(wire).Text("timeoutMs");
    Bytes bytes = wire.bytes();
    bytes.insert(bytes.end(), timeout.bytes().begin(), timeout.bytes().end());
    cases.push_back({"a timeout that is no positive integer", bytes});
  }
  // Both entries are optional, yet null is refused for either. There is no conversion between
  // kinds: "7" is not taken as a call id, nor 1 as true.
  const struct {
    const char* key;
    Wire value;
  } unfit_event_entries[] = {
      {"callId", Wire().Text("7")},       {"callId", Wire().Raw({0})},
      {"callId", Wire().Raw({1})},        {"captureOutput", Wire().Int32(1)},
      {"captureOutput", Wire().Raw({0})},
  };
  for (const auto& entry : unfit_event_entries) {
    Wire wire = CallOf(6);
    FiveEntries(wire).Text(entry.key);
    Bytes bytes = wire.bytes();
    bytes.insert(bytes.end(), entry.value.bytes().begin(),
                 entry.value.bytes().end());
    cases.push_back(
        {"a call id that is no integer, or a capture no bool", bytes});
  }
  // The value is compared exactly, so "Own" is as unfit as an unknown word or the empty text.
  const Wire unfit_interpreters[] = {Wire().Text("mine"), Wire().Text(""),
                                     Wire().Text("Own"), Wire().Int32(1),
                                     Wire().Raw({0})};
  for (const Wire& interpreter : unfit_interpreters) {
    Wire wire = CallOf(6);
    FiveEntries(wire).Text("interpreter");
    Bytes bytes = wire.bytes();
    bytes.insert(bytes.end(), interpreter.bytes().begin(),
                 interpreter.bytes().end());
    cases.push_back({"an interpreter that is neither own nor shared", bytes});
  }
  // The call itself is complete; the message must also end where the map does.
  Bytes trailing = FiveEntryCall();
  trailing.push_back(0);
  cases.push_back({"a byte after the arguments", trailing});
  Wire more_entries = CallOf(6);
  FiveEntries(more_entries);
  cases.push_back({"fewer entries than the map says", more_entries.bytes()});
  Wire too_deep = CallOf(6);
  // With the arguments map as the first level this makes 513, one more than the deepest nesting
  // accepted in the test above.
  NestedLists(too_deep.Text("deep"), 512);
  FiveEntries(too_deep);
  cases.push_back(
      {"an extra value nested deeper than the codec allows", too_deep.bytes()});
  // The entry would be ignored, but its value still has to be understood to find where it ends.
  Wire bad_extra = CallOf(6);
  FiveEntries(bad_extra).Text("extra").Raw({15});
  cases.push_back({"an extra value of an unknown type", bad_extra.bytes()});
  // The type byte 6 is the 124th byte, so four bytes of padding are due before the float at offset
  // 128. The message stops after one.
  Wire short_padding = CallOf(6);
  FiveEntries(short_padding).Text("f").Raw({6, 0});
  cases.push_back({"a float cut short in its padding", short_padding.bytes()});
  // The size bytes give 0x0FFFFFFF elements of eight bytes, about 2 GB. The size has to be held
  // against the bytes left before any element is read.
  Wire huge_list = CallOf(6);
  FiveEntries(huge_list).Text("l").Raw({11, 255, 0xFF, 0xFF, 0xFF, 0x0F});
  cases.push_back({"a typed list longer than the message", huge_list.bytes()});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ReadBothWays(c.message).has_value()) << Hex(c.message);
  }
}

TEST(PythonCallMessageTest, EveryTruncationIsLeftToTheWrapper) {
  // Chosen so that cuts fall into many kinds of places: the 300-byte input has a three-byte size,
  // the timeout takes eight bytes, and the float at the end has padding.
  Wire wire = CallOf(7);
  FiveEntries(wire, std::string(300, 'z'))
      .Text("timeoutMs")
      .Int64(9)
      .Text("f")
      .Raw({6});
  // There are 444 bytes so far, and 444 % 8 is 4, so four zeros bring the float to offset 448 and
  // the message to 456 bytes. The outer % 8 in the padding gives zero, not eight, when the size is
  // already a multiple of eight.
  Bytes message = wire.bytes();
  // The float's padding, counted from the start of the message, then its bytes.
  message.insert(message.end(), (8 - message.size() % 8) % 8, 0);
  // 1.0 as a 64-bit float, low byte first.
  message.insert(message.end(), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
  // The whole message must be readable first; otherwise the refusals below would prove nothing
  // about the cuts.
  ASSERT_TRUE(ReadBothWays(message).has_value());
  for (size_t size = 0; size < message.size(); ++size) {
    const Bytes prefix(message.begin(),
                       message.begin() + static_cast<std::ptrdiff_t>(size));
    // Fatal, so that a failure reports the shortest prefix wrongly accepted and not hundreds after
    // it.
    ASSERT_FALSE(ReadBothWays(prefix).has_value())
        << "the first " << size << " bytes";
  }
}

TEST(PythonCallMessageTest, TheEnvelopeIsTheCodecsBytes) {
  const std::string nul_and_bad_utf8("a\0b\xFF", 4);
  // The lengths sit on both sides of each change of size form: 253 is the last with one byte, 254
  // the first with three, 0xFFFF the last with three and 0x10000 the first with five.
  for (const std::string& text :
       {std::string(), std::string("out"), nul_and_bad_utf8,
        std::string(253, 'a'), std::string(254, 'b'), std::string(0xFFFF, 'c'),
        std::string(0x10000, 'd'), std::string(1 << 20, 'e')}) {
    SCOPED_TRACE(text.size());
    const flutter::EncodableValue value(text);
    const auto expected =
        flutter::StandardMethodCodec::GetInstance().EncodeSuccessEnvelope(
            &value);
    // Into no block yet (a small call's reply), and written over other
    // bytes, into a block that grows or shrinks to it (a call's texts,
    // reused for its reply).
    for (size_t before :
         {size_t{0}, text.size() + korvel::kEnvelopeHeaderMax, size_t{1}}) {
      korvel::HeapBytes reused;
      if (before > 0) reused = korvel::HeapBytes(before);
      // Any byte the writer leaves untouched stays 0xAB and shows up in the comparison, unless the
      // text has that byte there. For a block of 0 bytes the range is empty.
      std::fill(reused.data(), reused.data() + before, uint8_t{0xAB});
      ASSERT_TRUE(korvel::WriteTextSuccessEnvelope(text, reused));
      // The comparison covers the length too, so the block must end up exactly as long as the
      // envelope, with no rest of a larger block left over.
      EXPECT_EQ(Bytes(reused.data(), reused.data() + reused.size()), *expected)
          << "from " << before << " bytes";
    }
  }
  // Sizes too large to build a text of for a test: the header alone.
  uint8_t header[korvel::kEnvelopeHeaderMax] = {};
  // The largest size four bytes can hold. The seven bytes are the success byte 0, the string type
  // 7, the marker 255 and the size.
  ASSERT_EQ(korvel::WriteTextEnvelopeHeader(0xFFFFFFFFu, header), 7u);
  EXPECT_EQ(Bytes(header, header + 7),
            (Bytes{0, 7, 255, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Where size_t has 32 bits the sum below would wrap around to 0 and ask for the header of an
  // empty text, so the check runs only with a wider size_t. A returned length of 0 means that the
  // size fits no header.
  if constexpr (sizeof(size_t) > 4) {
    // The codec writes null for it, with a warning: that is the codec's.
    EXPECT_EQ(korvel::WriteTextEnvelopeHeader(size_t{0xFFFFFFFFu} + 1, header),
              0u);
  }
}

}  // namespace
}  // namespace korvel_test
