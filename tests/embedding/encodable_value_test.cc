#include <flutter/encodable_value.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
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

// std::map needs its keys strictly weakly ordered, NaN included, which the
// numbers' own < leaves unordered: inside lists and typed lists as well.
TEST(EncodableValueTest, OrderIsStrictWeakWithNaNAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  auto pair = [](double number, int32_t tag) {
    return EncodableValue(
        EncodableList{EncodableValue(number), EncodableValue(tag)});
  };
  const EncodableValue values[] = {
      EncodableValue(-inf),
      EncodableValue(-0.0),
      EncodableValue(0.0),
      EncodableValue(1.0),
      EncodableValue(2.0),
      EncodableValue(inf),
      EncodableValue(nan),
      EncodableValue(-nan),
      EncodableValue(std::vector<double>{1.0}),
      EncodableValue(std::vector<double>{nan}),
      EncodableValue(std::vector<double>{nan, 1.0}),
      EncodableValue(std::vector<double>{2.0}),
      EncodableValue(std::vector<float>{1.0f}),
      EncodableValue(std::vector<float>{nan_f}),
      EncodableValue(std::vector<float>{2.0f}),
      pair(2.0, 1),
      pair(nan, 5),
      pair(1.0, 9),
  };
  auto equivalent = [](const EncodableValue& a, const EncodableValue& b) {
    return !(a < b) && !(b < a);
  };
  const size_t count = std::size(values);
  for (size_t i = 0; i < count; ++i) {
    const EncodableValue& a = values[i];
    EXPECT_FALSE(a < a) << i;
    for (size_t j = 0; j < count; ++j) {
      const EncodableValue& b = values[j];
      if (a < b) {
        EXPECT_FALSE(b < a) << i << " " << j;
      }
      for (size_t k = 0; k < count; ++k) {
        const EncodableValue& c = values[k];
        if (a < b && b < c) {
          EXPECT_TRUE(a < c) << i << " " << j << " " << k;
        }
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c)) << i << " " << j << " " << k;
        }
      }
    }
  }
  // Where NaN goes: after every number, beside any other NaN.
  EXPECT_TRUE(EncodableValue(inf) < EncodableValue(nan));
  EXPECT_TRUE(equivalent(EncodableValue(nan), EncodableValue(-nan)));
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
