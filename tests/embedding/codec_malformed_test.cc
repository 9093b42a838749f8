// Bytes that are not what they claim to be. The decoder must say so, without
// reading outside the message, allocating for sizes the message cannot hold,
// recursing without bound or throwing.
//
// Decisions: a value or method call followed by further bytes is malformed,
// as the Dart side's codec has it; so is a method call without its arguments
// value or with a name that is not a string. Padding bytes are not checked.

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvel_test {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// `depth` lists, each holding the next, around a null.
Bytes NestedLists(size_t depth) {
  Bytes bytes;
  for (size_t i = 0; i < depth; ++i) {
    bytes.push_back(12);
    bytes.push_back(1);
  }
  bytes.push_back(0);
  return bytes;
}

// `depth` maps, each holding the next as the value of a null key.
Bytes NestedMaps(size_t depth) {
  Bytes bytes;
  for (size_t i = 0; i < depth; ++i) {
    bytes.insert(bytes.end(), {13, 1, 0});
  }
  bytes.push_back(0);
  return bytes;
}

struct MalformedCase {
  std::string name;
  Bytes bytes;
};

std::vector<MalformedCase> MalformedValues() {
  return {
      {"Int32Truncated", {3, 1, 2, 3}},
      {"Int64Truncated", {4, 1, 2, 3, 4, 5, 6, 7}},
      {"Float64WithoutRoomForPadding", {6, 0, 0}},
      {"Float64Truncated", Concat({{6}, Repeat(0, 7)})},
      {"StringLongerThanMessage", {7, 5, 'a'}},
      {"Size16Truncated", {7, 254, 1}},
      {"Size32Truncated", {7, 255, 1, 0, 0}},
      {"StringOfFourGigabytes", {7, 255, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"LargeIntLongerThanMessage", {5, 4, '1'}},
      {"Uint8ListOfFourGigabytes", {8, 255, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
      {"Int32ListLongerThanMessage", {9, 2, 0, 0, 1, 0, 0, 0}},
      {"Int32ListWithoutRoomForPadding", {9, 1, 0}},
      {"Int64ListOfFourGigabytes",
       Concat({{10, 255, 0x00, 0x00, 0x00, 0x20}, Repeat(0, 16)})},
      {"Float64ListLongerThanMessage",
       Concat({{11, 2}, Repeat(0, 6), Repeat(0, 8)})},
      {"Float32ListTruncated", {14, 2, 0, 0, 0, 0, 0x80, 0x3F}},
      {"ListLongerThanMessage", {12, 5, 0, 0}},
      {"ListOfFourBillion", {12, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
      // Three entries need at least six bytes; four are left.
      {"MapLongerThanMessage", {13, 3, 0, 0, 0, 0}},
      {"MapKeyWithoutValue", {13, 1, 0}},
      {"UnknownType15", {15}},
      {"UnknownType127", {127}},
      {"UnknownType128", {128}},
      {"UnknownType255", {255}},
      {"UnknownTypeInsideList", {12, 2, 0, 15}},
      {"UnknownTypeAsMapValue", {13, 1, 0, 200}},
      {"TrailingByteAfterValue", {0, 0}},
      {"TrailingBytesAfterList", {12, 0, 1, 2}},
      {"ListsNestedFarBeyondTheBound", NestedLists(200000)},
      {"MapsNestedFarBeyondTheBound", NestedMaps(200000)},
  };
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedValueTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedValueTest, IsRejectedAsMessage) {
  EXPECT_EQ(MessageCodec().DecodeMessage(GetParam().bytes), nullptr);
}

TEST_P(MalformedValueTest, IsRejectedAsArgumentsOfMethodCall) {
  Bytes call = Concat({{7, 1, 'm'}, GetParam().bytes});
  EXPECT_EQ(MethodCodec().DecodeMethodCall(call), nullptr);
}

TEST_P(MalformedValueTest, IsRejectedAsSuccessValue) {
  Bytes envelope = Concat({{0}, GetParam().bytes});
  std::vector<RecordedOutcome> outcomes;
  auto result = RecordingResult(&outcomes);
  EXPECT_FALSE(MethodCodec().DecodeAndProcessResponseEnvelope(
      envelope.data(), envelope.size(), result.get()));
  EXPECT_TRUE(outcomes.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedValueTest,
                         testing::ValuesIn(MalformedValues()),
                         [](const testing::TestParamInfo<MalformedCase>& info) {
                           return info.param.name;
                         });

// How many containers enclose the innermost value.
int Depth(const EncodableValue& value) {
  int depth = 0;
  const EncodableValue* level = &value;
  while (true) {
    if (const auto* list = std::get_if<EncodableList>(level)) {
      level = &list->at(0);
    } else if (const auto* map = std::get_if<EncodableMap>(level)) {
      level = &map->begin()->second;
    } else {
      return depth;
    }
    ++depth;
  }
}

TEST(NestingBoundTest, AcceptsUpTo512LevelsAndNoMore) {
  for (auto nested : {NestedLists, NestedMaps}) {
    std::unique_ptr<EncodableValue> decoded =
        MessageCodec().DecodeMessage(nested(512));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(Depth(*decoded), 512);
    EXPECT_EQ(MessageCodec().DecodeMessage(nested(513)), nullptr);
  }
}

TEST(NestingBoundTest, CountsDepthNotTotalContainers) {
  // Many lists side by side are no deeper than one.
  Bytes bytes = {12, 254, 0x00, 0x04};
  for (int i = 0; i < 0x400; ++i) {
    bytes.insert(bytes.end(), {12, 0});
  }
  std::unique_ptr<EncodableValue> decoded = MessageCodec().DecodeMessage(bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::get<EncodableList>(*decoded).size(), 0x400u);
}

TEST(MalformedMethodCallTest, RejectsCallsThatAreNotWellFormed) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"name is an int32", {3, 1, 0, 0, 0, 0}},
      {"name is null", {0, 0}},
      {"name truncated", {7, 4, 'a', 'b'}},
      {"arguments missing", {7, 1, 'm'}},
      {"byte after the arguments", {7, 1, 'm', 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MethodCodec().DecodeMethodCall(c.bytes), nullptr);
  }
}

TEST(MalformedEnvelopeTest, RejectsEnvelopesThatAreNotWellFormed) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"unknown envelope kind", {2, 0}},
      {"success without a value", {0}},
      {"success with a byte after the value", {0, 0, 0}},
      {"error without code", {1}},
      {"error code is not a string", {1, 3, 0, 0, 0, 0, 0, 0}},
      {"error message is neither string nor null", {1, 7, 1, 'E', 1, 0}},
      {"error without details", {1, 7, 1, 'E', 0}},
      {"error with a byte after the details", {1, 7, 1, 'E', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordedOutcome> outcomes;
    auto result = RecordingResult(&outcomes);
    EXPECT_FALSE(MethodCodec().DecodeAndProcessResponseEnvelope(
        c.bytes.data(), c.bytes.size(), result.get()));
    EXPECT_TRUE(outcomes.empty());
  }
}

// A call with a value of every type, so that a cut falls inside each.
Bytes EveryTypeCall() {
  EncodableMap arguments{
      {EncodableValue("bool"), EncodableValue(true)},
      {EncodableValue("int32"), EncodableValue(int32_t{-7})},
      {EncodableValue("int64"), EncodableValue(int64_t{1} << 40)},
      {EncodableValue("float64"), EncodableValue(0.5)},
      {EncodableValue("bytes"), EncodableValue(std::vector<uint8_t>{1, 2})},
      {EncodableValue("int32s"), EncodableValue(std::vector<int32_t>{3})},
      {EncodableValue("int64s"), EncodableValue(std::vector<int64_t>{4})},
      {EncodableValue("float64s"), EncodableValue(std::vector<double>{5.0})},
      {EncodableValue("float32s"), EncodableValue(std::vector<float>{6.0f})},
      {EncodableValue("list"),
       EncodableValue(EncodableList{EncodableValue(), EncodableValue("x")})},
      {EncodableValue(std::string(300, 'k')), EncodableValue()},
  };
  flutter::MethodCall<EncodableValue> call(
      "pythonCall", std::make_unique<EncodableValue>(arguments));
  return *MethodCodec().EncodeMethodCall(call);
}

TEST(TruncationTest, EveryShorterPrefixOfACallIsRejected) {
  const Bytes whole = EveryTypeCall();
  ASSERT_NE(MethodCodec().DecodeMethodCall(whole), nullptr);
  for (size_t size = 0; size < whole.size(); ++size) {
    // A copy of exactly `size` bytes, so that a read beyond shows under a
    // memory checker.
    Bytes prefix(whole.begin(), whole.begin() + size);
    EXPECT_EQ(MethodCodec().DecodeMethodCall(prefix.data(), prefix.size()),
              nullptr)
        << "cut after " << size << " of " << whole.size() << " bytes";
  }
}

TEST(TruncationTest, EveryShorterNonEmptyPrefixOfAnEnvelopeIsRejected) {
  const EncodableValue details(EncodableList{EncodableValue(1.0)});
  const Bytes envelopes[] = {
      *MethodCodec().EncodeSuccessEnvelope(&details),
      *MethodCodec().EncodeErrorEnvelope("CODE", "message", &details),
  };
  for (const Bytes& whole : envelopes) {
    for (size_t size = 1; size < whole.size(); ++size) {
      Bytes prefix(whole.begin(), whole.begin() + size);
      std::vector<RecordedOutcome> outcomes;
      auto result = RecordingResult(&outcomes);
      EXPECT_FALSE(MethodCodec().DecodeAndProcessResponseEnvelope(
          prefix.data(), prefix.size(), result.get()))
          << "cut after " << size << " of " << whole.size() << " bytes";
      EXPECT_TRUE(outcomes.empty());
    }
  }
}

// Whatever a corrupted message decodes to must be a value the codec can
// write and read back to the same bytes.
TEST(CorruptionTest, ACorruptedCallDecodesToNothingOrToAStableValue) {
  const Bytes whole = EveryTypeCall();
  const uint8_t replacements[] = {0, 3, 7, 12, 13, 0xFF};
  int decoded_count = 0;
  for (size_t at = 0; at < whole.size(); ++at) {
    for (uint8_t replacement : replacements) {
      Bytes corrupted = whole;
      corrupted[at] = replacement;
      auto call = MethodCodec().DecodeMethodCall(corrupted);
      if (!call) {
        continue;
      }
      ++decoded_count;
      Bytes once =
          *MethodCodec().EncodeMethodCall(flutter::MethodCall<EncodableValue>(
              call->method_name(),
              std::make_unique<EncodableValue>(*call->arguments())));
      auto again = MethodCodec().DecodeMethodCall(once);
      ASSERT_NE(again, nullptr)
          << "byte " << at << " set to " << int{replacement};
      Bytes twice =
          *MethodCodec().EncodeMethodCall(flutter::MethodCall<EncodableValue>(
              again->method_name(),
              std::make_unique<EncodableValue>(*again->arguments())));
      EXPECT_EQ(once, twice) << "byte " << at << " set to " << int{replacement};
    }
  }
  // Most single-byte changes inside strings still decode.
  EXPECT_GT(decoded_count, 0);
}

}  // namespace
}  // namespace korvel_test
