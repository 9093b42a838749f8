#ifndef PYTHON_BRIDGE_VALUE_WIRE_H_
#define PYTHON_BRIDGE_VALUE_WIRE_H_

// The wire format of the channel's standard codec, as korvel's own code
// reads and writes it: the type byte that starts every value, and the bound
// on nesting. The bridge's value encoding (value_encoding.h) is that format
// byte for byte, and the plugin reads messages in it (python_call_message.h).
// No Python and no Flutter here: both sides include it.

#include <cstddef>
#include <cstdint>

namespace korvel::wire {

enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  // Decimal text of an integer too large for 64 bits.
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// How deep lists and maps may enclose each other in one value, counting the
// value itself when it is one: the codec's bound.
inline constexpr size_t kMaxNesting = 512;

}  // namespace korvel::wire

#endif  // PYTHON_BRIDGE_VALUE_WIRE_H_
