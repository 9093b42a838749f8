#include <flutter/encodable_value.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvel_test {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

TEST(EncodableValueTest, AlternativesKeepTheirIndexOrder) {
  // The index is what the codec and the ordering rely on.
  struct Case {
    EncodableValue value;
    size_t index;
  } cases[] = {
      {EncodableValue(), 0},
      {EncodableValue(true), 1},
      {EncodableValue(int32_t{1}), 2},
      {EncodableValue(int64_t{1}), 3},
      {EncodableValue(1.0), 4},
      {EncodableValue("text"), 5},
      {EncodableValue(std::vector<uint8_t>{}), 6},
      {EncodableValue(std::vector<int32_t>{}), 7},
      {EncodableValue(std::vector<int64_t>{}), 8},
      {EncodableValue(std::vector<double>{}), 9},
      {EncodableValue(EncodableList{}), 10},
      {EncodableValue(EncodableMap{}), 11},
      {EncodableValue(flutter::CustomEncodableValue(42)), 12},
      {EncodableValue(std::vector<float>{}), 13},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.index(), c.index);
  }
}

TEST(EncodableValueTest, OrdersByAlternativeBeforeValue) {
  struct Case {
    const char* name;
    EncodableValue smaller;
    EncodableValue larger;
  } cases[] = {
      {"null before false", EncodableValue(), EncodableValue(false)},
      {"int32 before a smaller int64", EncodableValue(int32_t{5}),
       EncodableValue(int64_t{-5})},
      {"int32 before any string", EncodableValue(int32_t{1000}),
       EncodableValue("")},
      {"strings by bytes", EncodableValue("a"), EncodableValue("b")},
      {"lists element by element",
       EncodableValue(EncodableList{EncodableValue(int32_t{1})}),
       EncodableValue(EncodableList{EncodableValue(int32_t{2})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_TRUE(c.smaller != c.larger);
    EXPECT_TRUE(c.larger > c.smaller);
    EXPECT_TRUE(c.smaller <= c.larger);
    EXPECT_TRUE(c.larger >= c.smaller);
  }
}

TEST(EncodableValueTest, MapKeysMatchOnlyTheirOwnAlternative) {
  EncodableMap map{
      {EncodableValue("1"), EncodableValue("string key")},
      {EncodableValue(int32_t{1}), EncodableValue("int32 key")},
  };
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.count(EncodableValue(int64_t{1})), 0u);
  EXPECT_EQ(map.at(EncodableValue("1")), EncodableValue("string key"));
  EXPECT_EQ(map.at(EncodableValue(int32_t{1})), EncodableValue("int32 key"));
}

TEST(EncodableValueTest, StringLiteralBecomesAStringNotABool) {
  EncodableValue value("literal");
  const auto* text = std::get_if<std::string>(&value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "literal");
}

TEST(EncodableValueTest, DefaultIsNullAndOnlyNullIsNull) {
  EXPECT_TRUE(EncodableValue().IsNull());
  EXPECT_FALSE(EncodableValue(false).IsNull());
  EXPECT_FALSE(EncodableValue(int32_t{0}).IsNull());
  EXPECT_FALSE(EncodableValue("").IsNull());
}

TEST(EncodableValueTest, LongValueReadsEitherIntegerWidth) {
  EXPECT_EQ(EncodableValue(int32_t{-3}).LongValue(), -3);
  EXPECT_EQ(EncodableValue(int64_t{1} << 40).LongValue(), int64_t{1} << 40);
}

}  // namespace
}  // namespace korvel_test
