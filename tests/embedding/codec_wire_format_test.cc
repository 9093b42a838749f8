// The standard codec's bytes, value by value, in both directions.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvel_test {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Bytes of a float64 1.0, little-endian.
const Bytes kOneFloat64 = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};

struct WireCase {
  std::string name;
  EncodableValue value;
  Bytes bytes;
};

std::vector<WireCase> WireCases() {
  const std::string text253(253, 'a');
  const std::string text254(254, 'b');
  const std::string text65535(0xFFFF, 'c');
  const std::string text65536(0x10000, 'd');
  return {
      {"Null", EncodableValue(), {0}},
      {"True", EncodableValue(true), {1}},
      {"False", EncodableValue(false), {2}},
      {"Int32",
       EncodableValue(int32_t{0x12345678}),
       {3, 0x78, 0x56, 0x34, 0x12}},
      {"Int32Min",
       EncodableValue(std::numeric_limits<int32_t>::min()),
       {3, 0, 0, 0, 0x80}},
      {"Int64",
       EncodableValue(int64_t{0x0102030405060708}),
       {4, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"Int64MinusTwo",
       EncodableValue(int64_t{-2}),
       {4, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // The 8 bytes start at offset 8 of the message.
      {"Float64", EncodableValue(1.0),
       Concat({{6}, Repeat(0, 7), kOneFloat64})},
      {"Float64NegativeZero", EncodableValue(-0.0),
       Concat({{6}, Repeat(0, 7), Repeat(0, 7), {0x80}})},
      {"EmptyString", EncodableValue(""), {7, 0}},
      {"Utf8String", EncodableValue("h\xC3\xA9"), {7, 3, 'h', 0xC3, 0xA9}},
      {"StringOf253", EncodableValue(text253),
       Concat({{7, 253}, Repeat('a', 253)})},
      {"StringOf254", EncodableValue(text254),
       Concat({{7, 254, 0xFE, 0x00}, Repeat('b', 254)})},
      {"StringOf65535", EncodableValue(text65535),
       Concat({{7, 254, 0xFF, 0xFF}, Repeat('c', 0xFFFF)})},
      {"StringOf65536", EncodableValue(text65536),
       Concat({{7, 255, 0x00, 0x00, 0x01, 0x00}, Repeat('d', 0x10000)})},
      {"Uint8List",
       EncodableValue(std::vector<uint8_t>{1, 2, 0xFF}),
       {8, 3, 1, 2, 0xFF}},
      {"Uint8ListOf254", EncodableValue(std::vector<uint8_t>(254, 9)),
       Concat({{8, 254, 0xFE, 0x00}, Repeat(9, 254)})},
      // Elements of typed lists are aligned to their size.
      {"Int32List",
       EncodableValue(std::vector<int32_t>{1, -1}),
       {9, 2, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"EmptyInt32ListIsStillPadded",
       EncodableValue(std::vector<int32_t>{}),
       {9, 0, 0, 0}},
      {"Int64List", EncodableValue(std::vector<int64_t>{1}),
       Concat({{10, 1}, Repeat(0, 6), {1}, Repeat(0, 7)})},
      {"Float64List", EncodableValue(std::vector<double>{1.0}),
       Concat({{11, 1}, Repeat(0, 6), kOneFloat64})},
      {"Float32List",
       EncodableValue(std::vector<float>{1.0f}),
       {14, 1, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
      {"List",
       EncodableValue(EncodableList{EncodableValue(), EncodableValue("a")}),
       {12, 2, 0, 7, 1, 'a'}},
      {"ListOf254", EncodableValue(EncodableList(254)),
       Concat({{12, 254, 0xFE, 0x00}, Repeat(0, 254)})},
      // Padding counts from the start of the message, not of the value.
      {"Float64InsideList", EncodableValue(EncodableList{EncodableValue(1.0)}),
       Concat({{12, 1, 6}, Repeat(0, 5), kOneFloat64})},
      {"Int32ListAfterOffset",
       EncodableValue(EncodableList{EncodableValue(true),
                                    EncodableValue(std::vector<int32_t>{7})}),
       {12, 2, 1, 9, 1, 0, 0, 0, 7, 0, 0, 0}},
      // Entries go in key order: by alternative first, so int32 before string.
      {"Map",
       EncodableValue(
           EncodableMap{{EncodableValue("a"), EncodableValue(int32_t{1})},
                        {EncodableValue(int32_t{2}), EncodableValue()}}),
       {13, 2, 3, 2, 0, 0, 0, 0, 7, 1, 'a', 3, 1, 0, 0, 0}},
      {"NestedMapListMap",
       EncodableValue(EncodableMap{
           {EncodableValue("k"),
            EncodableValue(EncodableList{EncodableValue(EncodableMap{})})}}),
       {13, 1, 7, 1, 'k', 12, 1, 13, 0}},
  };
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireFormatTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireFormatTest, EncodesToTheseBytes) {
  std::unique_ptr<std::vector<uint8_t>> encoded =
      MessageCodec().EncodeMessage(GetParam().value);
  EXPECT_EQ(*encoded, GetParam().bytes);
}

TEST_P(WireFormatTest, DecodesFromTheseBytes) {
  std::unique_ptr<EncodableValue> decoded =
      MessageCodec().DecodeMessage(GetParam().bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(*decoded, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(EveryWireType, WireFormatTest,
                         testing::ValuesIn(WireCases()),
                         [](const testing::TestParamInfo<WireCase>& info) {
                           return info.param.name;
                         });

// What a reader accepts beyond what the writer produces.
TEST(WireFormatTest, ReadsTheseFormsNoWriterProduces) {
  struct Case {
    const char* name;
    Bytes bytes;
    EncodableValue expected;
  } cases[] = {
      {"large integer as its text",
       {5, 3, '1', '2', '3'},
       EncodableValue("123")},
      {"size in the 16-bit form although small",
       {7, 254, 1, 0, 'a'},
       EncodableValue("a")},
      {"size in the 32-bit form although small",
       {7, 255, 1, 0, 0, 0, 'a'},
       EncodableValue("a")},
      {"float64 padding that is not zero",
       Concat({{6}, Repeat(0xAA, 7), kOneFloat64}), EncodableValue(1.0)},
      {"a repeated map key keeps its last value",
       {13, 2, 7, 1, 'k', 3, 1, 0, 0, 0, 7, 1, 'k', 3, 2, 0, 0, 0},
       EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue(2)}})},
      {"no bytes at all are a null message", {}, EncodableValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EncodableValue> decoded =
        MessageCodec().DecodeMessage(c.bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(WireFormatTest, RoundTripsValuesWithEdgesIntact) {
  EncodableMap map{
      {EncodableValue(), EncodableValue("null key")},
      {EncodableValue(int32_t{1}), EncodableValue("int32 one")},
      {EncodableValue(int64_t{1}), EncodableValue("int64 one")},
      {EncodableValue("1"), EncodableValue("text one")},
      {EncodableValue(EncodableList{EncodableValue(true)}),
       EncodableValue(2.5)},
  };
  EncodableValue values[] = {
      EncodableValue(std::numeric_limits<int64_t>::max()),
      EncodableValue(std::numeric_limits<int64_t>::min()),
      EncodableValue(std::numeric_limits<double>::infinity()),
      EncodableValue(std::numeric_limits<double>::denorm_min()),
      EncodableValue(std::string("nul\0inside", 10)),
      EncodableValue(std::vector<float>{-1.5f, 0.0f, 3.25f}),
      EncodableValue(
          std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0}),
      EncodableValue(EncodableList{EncodableValue(map), EncodableValue(1.0),
                                   EncodableValue(std::vector<double>{2.0}),
                                   EncodableValue(EncodableList{})}),
  };
  for (const EncodableValue& value : values) {
    std::unique_ptr<std::vector<uint8_t>> encoded =
        MessageCodec().EncodeMessage(value);
    std::unique_ptr<EncodableValue> decoded =
        MessageCodec().DecodeMessage(*encoded);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, value);
  }
}

// A map whose keys hold NaN, its entries in any order: it reads as one map,
// which writes the same bytes however often it goes round.
TEST(WireFormatTest, AMapWithNaNInItsKeysReadsTheSameInAnyOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto pair = [](double number, int32_t tag) {
    return EncodableValue(
        EncodableList{EncodableValue(number), EncodableValue(tag)});
  };
  const EncodableValue keys[] = {pair(2.0, 1), pair(nan, 5), pair(1.0, 9)};
  int32_t order[] = {0, 1, 2};
  std::optional<Bytes> first;
  do {
    // A map's entries lie as a list of its keys and values would, behind a
    // header of the same length: encode that list and relabel its header.
    EncodableList entries;
    for (int32_t i : order) {
      entries.push_back(keys[i]);
      entries.push_back(EncodableValue(i));
    }
    Bytes bytes = *MessageCodec().EncodeMessage(EncodableValue(entries));
    ASSERT_EQ(bytes[0], 12);  // list
    ASSERT_EQ(bytes[1], 6);
    bytes[0] = 13;  // map
    bytes[1] = 3;
    const std::string name =
        "entries in the order " + std::to_string(order[0]) +
        std::to_string(order[1]) + std::to_string(order[2]);
    std::unique_ptr<EncodableValue> decoded =
        MessageCodec().DecodeMessage(bytes);
    ASSERT_NE(decoded, nullptr) << name;
    EXPECT_EQ(std::get<EncodableMap>(*decoded).size(), 3u) << name;
    const Bytes once = *MessageCodec().EncodeMessage(*decoded);
    std::unique_ptr<EncodableValue> again = MessageCodec().DecodeMessage(once);
    ASSERT_NE(again, nullptr) << name;
    EXPECT_EQ(*MessageCodec().EncodeMessage(*again), once) << name;
    if (first) {
      EXPECT_EQ(once, *first) << name;
    } else {
      first = once;
    }
  } while (std::next_permutation(std::begin(order), std::end(order)));
}

TEST(MethodCodecTest, EncodesMethodCalls) {
  struct Case {
    const char* name;
    std::string method;
    std::unique_ptr<EncodableValue> arguments;
    Bytes bytes;
  };
  Case cases[] = {
      {"without arguments", "m", nullptr, {7, 1, 'm', 0}},
      {"with an int32",
       "go",
       std::make_unique<EncodableValue>(int32_t{5}),
       {7, 2, 'g', 'o', 3, 5, 0, 0, 0}},
      {"with a float64 aligned in the whole message", "m",
       std::make_unique<EncodableValue>(1.0),
       Concat({{7, 1, 'm', 6}, Repeat(0, 4), kOneFloat64})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    flutter::MethodCall<EncodableValue> call(c.method, std::move(c.arguments));
    EXPECT_EQ(*MethodCodec().EncodeMethodCall(call), c.bytes);
  }
}

TEST(MethodCodecTest, DecodesMethodCalls) {
  struct Case {
    Bytes bytes;
    std::string method;
    EncodableValue arguments;
  } cases[] = {
      {{7, 1, 'm', 0}, "m", EncodableValue()},
      {{7, 2, 'g', 'o', 7, 1, 'x'}, "go", EncodableValue("x")},
      {Concat({{7, 1, 'm', 6}, Repeat(0, 4), kOneFloat64}), "m",
       EncodableValue(1.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto call = MethodCodec().DecodeMethodCall(c.bytes);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->method_name(), c.method);
    ASSERT_NE(call->arguments(), nullptr);
    EXPECT_EQ(*call->arguments(), c.arguments);
  }
}

TEST(MethodCodecTest, EncodesEnvelopes) {
  const EncodableValue ok("ok");
  const EncodableValue seven(int32_t{7});
  const EncodableValue one(1.0);
  struct Case {
    const char* name;
    std::unique_ptr<std::vector<uint8_t>> encoded;
    Bytes bytes;
  } cases[] = {
      {"success without a value",
       MethodCodec().EncodeSuccessEnvelope(),
       {0, 0}},
      {"success with a string",
       MethodCodec().EncodeSuccessEnvelope(&ok),
       {0, 7, 2, 'o', 'k'}},
      {"success with a float64 aligned in the whole message",
       MethodCodec().EncodeSuccessEnvelope(&one),
       Concat({{0, 6}, Repeat(0, 6), kOneFloat64})},
      {"error with an empty message sends null for it",
       MethodCodec().EncodeErrorEnvelope("E"),
       {1, 7, 1, 'E', 0, 0}},
      {"error with a message and no details",
       MethodCodec().EncodeErrorEnvelope("E", "msg"),
       {1, 7, 1, 'E', 7, 3, 'm', 's', 'g', 0}},
      {"error with details",
       MethodCodec().EncodeErrorEnvelope("E", "", &seven),
       {1, 7, 1, 'E', 0, 3, 7, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*c.encoded, c.bytes);
  }
}

TEST(MethodCodecTest, DecodesEnvelopesIntoOneOutcome) {
  using Kind = RecordedOutcome::Kind;
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
    EncodableValue value;
    std::string code;
    std::string message;
    std::optional<EncodableValue> details;
  } cases[] = {
      {"empty reply",
       {},
       Kind::kNotImplemented,
       EncodableValue(),
       "",
       "",
       std::nullopt},
      {"success",
       {0, 7, 2, 'o', 'k'},
       Kind::kSuccess,
       EncodableValue("ok"),
       "",
       "",
       std::nullopt},
      {"error with null message and details",
       {1, 7, 1, 'E', 0, 0},
       Kind::kError,
       EncodableValue(),
       "E",
       "",
       std::nullopt},
      {"error with message and details",
       {1, 7, 1, 'E', 7, 1, 'm', 3, 7, 0, 0, 0},
       Kind::kError,
       EncodableValue(),
       "E",
       "m",
       EncodableValue(int32_t{7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordedOutcome> outcomes;
    auto result = RecordingResult(&outcomes);
    ASSERT_TRUE(MethodCodec().DecodeAndProcessResponseEnvelope(
        c.bytes.data(), c.bytes.size(), result.get()));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, c.kind);
    EXPECT_EQ(outcomes[0].value, c.value);
    EXPECT_EQ(outcomes[0].code, c.code);
    EXPECT_EQ(outcomes[0].message, c.message);
    EXPECT_EQ(outcomes[0].details, c.details);
  }
}

TEST(MethodCodecTest, KeepsOneInstancePerSerializer) {
  EXPECT_EQ(&flutter::StandardMethodCodec::GetInstance(),
            &flutter::StandardMethodCodec::GetInstance(
                &flutter::StandardCodecSerializer::GetInstance()));
}

}  // namespace
}  // namespace korvel_test
