#ifndef PYTHON_BRIDGE_VALUE_ENCODING_H_
#define PYTHON_BRIDGE_VALUE_ENCODING_H_

// korvel's value encoding, in which values cross between the plugin and the
// bridge, and Python values made from it and encoded into it.
//
// A value is a type byte and what follows it; sizes are one byte below 254,
// else 254 and 2 bytes or 255 and 4 bytes; numbers are little-endian; the
// elements of 4- and 8-byte lists, and a float, are preceded by the padding
// that puts them at a multiple of their width from the start of the stream
// the value sits in (its origin modulo 8 is passed along with it):
//
//   0 null  1 true  2 false  3 int32 (4 bytes)  4 int64 (8 bytes)
//   5 an integer's decimal text (read as a string)  6 float64 (padding, 8)
//   7 UTF-8 string (size, bytes)  8 bytes (size, bytes)
//   9 int32s, 10 int64s, 11 float64s, 14 float32s (size, padding, elements)
//   12 list (size, values)  13 map (size, key and value pairs)
//
// Lists and maps enclose each other at most kMaxValueNesting deep. The
// encoding is byte for byte the one the plugin's channel carries, so the
// plugin hands a value over as the bytes it came in, and sends a result as
// the bytes written here.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "python_bridge/value_wire.h"

namespace korvel::internal {

// How deep lists and maps may enclose each other in one value, counting the
// value itself when it is one: the channel codec's bound.
inline constexpr size_t kMaxValueNesting = wire::kMaxNesting;

// A value that cannot be made (input) or encoded (result). `type` names the
// Python type at fault (empty for bytes that do not decode), `where` the
// place in the value, such as `result[2]["x"]`.
class ValueError : public std::runtime_error {
 public:
  ValueError(const std::string& message, std::string type, std::string where)
      : std::runtime_error(message),
        type_(std::move(type)),
        where_(std::move(where)) {}
  const std::string& type() const { return type_; }
  const std::string& where() const { return where_; }

 private:
  std::string type_;
  std::string where_;
};

// The Python value of the encoded value `bytes`, whose first byte sits at
// `origin` (modulo 8) of its stream: None, bool, int, float, str (strict
// UTF-8), bytes, a read-only memoryview of format "i", "q", "f" or "d" for
// the typed lists, list, dict. `depth` is how many lists or maps enclose it
// already. Needs the GIL. Throws ValueError (bytes that are not one whole
// value, a string that is not UTF-8, a map key Python cannot hash, nesting
// too deep), naming the place as `input...`; pybind11::error_already_set
// when Python runs out of memory.
pybind11::object DecodeValue(std::string_view bytes, size_t origin,
                             size_t depth = 0);

// The encoding of one Python value, planned first, so that its size is known
// before one byte is written, and written once where the caller wants it.
// Takes None, bool, int (64 bits), float, str, bytes, bytearray, list, tuple,
// dict (and their subclasses), and any C-contiguous buffer of format "B"
// (bytes), a 4- or 8-byte signed integer format ("i", "l", "q", "n"), "f"
// or "d", in native little-endian order, of one dimension or more (the
// elements in order): such a buffer's bytes are copied as they are, with no
// loop over its elements. The planned objects are kept alive and their
// buffers held until destruction. Construct, write and destroy with the
// GIL held.
class ValueEncoder {
 public:
  // Plans `value` for a stream in which its first byte sits at `origin`
  // (modulo 8). Throws ValueError naming the type and the place (from
  // `name`, such as "result") of the first value it cannot encode; runs no
  // script code but what a buffer exporter runs; std::bad_alloc.
  ValueEncoder(pybind11::handle value, size_t origin,
               const char* name = "result");
  ValueEncoder(const ValueEncoder&) = delete;
  ValueEncoder& operator=(const ValueEncoder&) = delete;

  // The bytes the encoding takes.
  size_t size() const { return size_; }
  // Writes the size() bytes to `out`. Throws nothing.
  void WriteTo(uint8_t* out) const;

 private:
  class Planner;
  struct BufferRelease {
    void operator()(Py_buffer* buffer) const;
  };
  // A run of the bytes the plan wrote itself (`own_size` of them from
  // `own_start` in own_), then `data_size` bytes of an object of Python's.
  struct Piece {
    size_t own_start = 0;
    size_t own_size = 0;
    const uint8_t* data = nullptr;
    size_t data_size = 0;
  };
  std::vector<uint8_t> own_;
  std::vector<Piece> pieces_;
  std::vector<pybind11::object> kept_;
  std::vector<std::unique_ptr<Py_buffer, BufferRelease>> buffers_;
  size_t size_ = 0;
};

// Encodes a value of strings, lists and maps made by the bridge itself (a
// failure's details) at stream position 0 modulo 8. Needs the GIL. Throws
// ValueError, std::bad_alloc.
std::string EncodeDetails(pybind11::handle value);

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_VALUE_ENCODING_H_
