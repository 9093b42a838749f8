#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_ENCODABLE_VALUE_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_ENCODABLE_VALUE_H_

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

// A value of a type the standard codec does not know, for codecs that extend
// it. std::any has no order, so custom values order (and compare equal) by
// their type only; they make poor map keys.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}
  ~CustomEncodableValue() = default;

  // Lets std::any_cast work on the value directly.
  operator std::any&() { return value_; }
  operator const std::any&() const { return value_; }

  const std::type_info& type() const noexcept { return value_.type(); }

  bool operator<(const CustomEncodableValue& other) const {
    return std::strcmp(type().name(), other.type().name()) < 0;
  }
  bool operator==(const CustomEncodableValue& other) const {
    return std::strcmp(type().name(), other.type().name()) == 0;
  }
  bool operator!=(const CustomEncodableValue& other) const {
    return !(*this == other);
  }

 private:
  std::any value_;
};

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

namespace internal {
// The alternatives' order is part of the value's meaning: values of
// different alternatives order by index.
using EncodableValueVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                 std::vector<uint8_t>, std::vector<int32_t>,
                 std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, CustomEncodableValue, std::vector<float>>;
}  // namespace internal

// The value the standard codec reads and writes. Read it with
// std::get_if<T>(&value) and its kin.
class EncodableValue : public internal::EncodableValueVariant {
 public:
  using Variant = internal::EncodableValueVariant;

  EncodableValue() = default;

  explicit EncodableValue(std::monostate) {}
  explicit EncodableValue(bool value) : Variant(value) {}
  explicit EncodableValue(int32_t value) : Variant(value) {}
  explicit EncodableValue(int64_t value) : Variant(value) {}
  explicit EncodableValue(double value) : Variant(value) {}
  explicit EncodableValue(std::string value) : Variant(std::move(value)) {}
  // Without this a string literal would become a bool.
  explicit EncodableValue(const char* value) : Variant(std::string(value)) {}
  explicit EncodableValue(std::vector<uint8_t> value)
      : Variant(std::move(value)) {}
  explicit EncodableValue(std::vector<int32_t> value)
      : Variant(std::move(value)) {}
  explicit EncodableValue(std::vector<int64_t> value)
      : Variant(std::move(value)) {}
  explicit EncodableValue(std::vector<double> value)
      : Variant(std::move(value)) {}
  explicit EncodableValue(EncodableList value) : Variant(std::move(value)) {}
  explicit EncodableValue(EncodableMap value) : Variant(std::move(value)) {}
  explicit EncodableValue(CustomEncodableValue value)
      : Variant(std::move(value)) {}
  explicit EncodableValue(std::vector<float> value)
      : Variant(std::move(value)) {}

  using Variant::operator=;

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The integer, whichever of the two widths holds it. Any other alternative
  // throws std::bad_variant_access.
  int64_t LongValue() const {
    if (const auto* value = std::get_if<int32_t>(this)) {
      return *value;
    }
    return std::get<int64_t>(*this);
  }

  // By alternative index first, then by value, so that an int32_t key never
  // matches an int64_t or string key. A floating-point NaN comes after every
  // number and is equivalent to any other NaN: with the numbers' own <, which
  // holds for no NaN, keys that hold NaN (in lists, say) have no consistent
  // order, which std::map requires; a map read from a message then depended
  // on the order of its entries and changed when written and read again.
  friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
    if (lhs.index() == rhs.index()) {
      if (const auto* number = std::get_if<double>(&lhs)) {
        return NumberLess(*number, std::get<double>(rhs));
      }
      if (const auto* numbers = std::get_if<std::vector<double>>(&lhs)) {
        return NumbersLess(*numbers, std::get<std::vector<double>>(rhs));
      }
      if (const auto* numbers = std::get_if<std::vector<float>>(&lhs)) {
        return NumbersLess(*numbers, std::get<std::vector<float>>(rhs));
      }
    }
    return static_cast<const Variant&>(lhs) < static_cast<const Variant&>(rhs);
  }
  friend bool operator>(const EncodableValue& lhs, const EncodableValue& rhs) {
    return rhs < lhs;
  }
  friend bool operator<=(const EncodableValue& lhs, const EncodableValue& rhs) {
    return !(rhs < lhs);
  }
  friend bool operator>=(const EncodableValue& lhs, const EncodableValue& rhs) {
    return !(lhs < rhs);
  }
  friend bool operator==(const EncodableValue& lhs, const EncodableValue& rhs) {
    return static_cast<const Variant&>(lhs) == static_cast<const Variant&>(rhs);
  }
  friend bool operator!=(const EncodableValue& lhs, const EncodableValue& rhs) {
    return !(lhs == rhs);
  }

 private:
  template <typename Number>
  static bool NumberLess(Number lhs, Number rhs) {
    if (std::isnan(lhs)) return false;
    return std::isnan(rhs) || lhs < rhs;
  }
  template <typename Number>
  static bool NumbersLess(const std::vector<Number>& lhs,
                          const std::vector<Number>& rhs) {
    return std::lexicographical_compare(lhs.begin(), lhs.end(), rhs.begin(),
                                        rhs.end(), NumberLess<Number>);
  }
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_ENCODABLE_VALUE_H_
