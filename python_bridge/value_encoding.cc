/*
 * Converts between korvel's encoded bytes and Python objects, in both directions by recursion over
 * nested values. Decoding makes one pass: a cursor moves through the input and objects are built
 * as their bytes are read. Encoding has two stages: the planner fills the ValueEncoder's own
 * bytes, pieces, kept objects and total size, then WriteTo copies the pieces in order into the
 * caller's memory. Both directions keep a stack of steps into the value, which becomes the place
 * named in an error, and both count padding from the stream origin they are given.
 */
#include "python_bridge/value_encoding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace py = pybind11;

namespace korvel::internal {
namespace {

using namespace wire;  // NOLINT: the type bytes, as the format names them

// The largest size the size field holds.
constexpr uint64_t kMaxSize = 0xFFFFFFFFu;
// A `where` shows at most this many steps at each end.
constexpr size_t kWhereEdgeSteps = 8;
// A key shown in a `where` keeps at most this many characters.
constexpr Py_ssize_t kWhereKeyCharacters = 40;
// Bytes of Python's objects up to this many are copied into the plan's own
// bytes rather than kept as a piece of their own.
constexpr size_t kInlineBytes = 64;

// One step into a value: a list's index, or a map's key (borrowed; the map
// or the decoder holds it). A key step without a key is a key itself.
struct Step {
  Py_ssize_t index = 0;
  PyObject* key = nullptr;
  // Set while a key is itself being read or planned, when there is no finished key to show; the
  // text is then " (a key)".
  bool at_key = false;
};

// Leaves no Python error pending even when the name lookup fails, so a caller can go on to throw a
// ValueError; the type's plain tp_name stands in.
std::string TypeName(PyObject* object) {
  PyObject* name = PyType_GetFullyQualifiedName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  // The UTF-8 text belongs to `name`, so it is copied before the reference is dropped below.
  std::string result = text != nullptr
                           ? std::string(text, static_cast<size_t>(size))
                           : std::string(Py_TYPE(object)->tp_name);
  if (text == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return result;
}

// `[3]`, `["x"]`, or `[<bytes>]` for a key that shows no short text.
std::string StepText(const Step& step) {
  if (step.at_key && step.key == nullptr) return " (a key)";
  if (step.key == nullptr) return "[" + std::to_string(step.index) + "]";
  PyObject* key = step.key;
  // Comes before the int test because bool is a subclass of int; otherwise True would show as [1].
  if (PyBool_Check(key)) return key == Py_True ? "[True]" : "[False]";
  // An int beyond 64 bits falls through to the end and shows as [<int>].
  if (PyLong_Check(key)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
    if (overflow == 0 && !PyErr_Occurred()) {
      return "[" + std::to_string(value) + "]";
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(key)) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    // Cuts by characters before encoding, so no UTF-8 sequence is split. The 40 characters may
    // take more than 40 bytes, which is why the loop below runs to `size`.
    py::object part = py::reinterpret_steal<py::object>(
        PyUnicode_Substring(key, 0, std::min(length, kWhereKeyCharacters)));
    Py_ssize_t size = 0;
    const char* text =
        part ? PyUnicode_AsUTF8AndSize(part.ptr(), &size) : nullptr;
    if (text != nullptr) {
      std::string shown = "[\"";
      for (Py_ssize_t i = 0; i < size; ++i) {
        if (text[i] == '"' || text[i] == '\\') shown += '\\';
        shown += text[i];
      }
      if (length > kWhereKeyCharacters) shown += "...";
      return shown + "\"]";
    }
    PyErr_Clear();
  }
  return "[<" + TypeName(key) + ">]";
}

// Keeps both ends of a deep path. With 20 steps it shows 0 to 7, then "[... 4 more]", then 12 to
// 19; up to 16 steps are shown in full.
std::string WhereText(const char* name, const std::vector<Step>& steps) {
  std::string where = name;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps.size() > 2 * kWhereEdgeSteps && i == kWhereEdgeSteps) {
      where += "[... " + std::to_string(steps.size() - 2 * kWhereEdgeSteps) +
               " more]";
      // Stops one short of the first of the last eight steps, since the loop's own increment
      // follows: for 20 steps, 11 becomes 12.
      i = steps.size() - kWhereEdgeSteps - 1;
      continue;
    }
    where += StepText(steps[i]);
  }
  return where;
}

// Reads one encoded value into Python objects.
class Decoder {
 public:
  // Borrows `bytes`, which must outlive the decoder. The origin matters only modulo 8 because the
  // widths aligned to are 4 and 8.
  Decoder(std::string_view bytes, size_t origin)
      : bytes_(reinterpret_cast<const uint8_t*>(bytes.data())),
        size_(bytes.size()),
        origin_(origin % 8) {}

  bool AtEnd() const { return location_ == size_; }

  // `depth` counts the lists and maps around this value; List and Map call back here with one
  // more.
  py::object Value(size_t depth) {
    const uint8_t type = Byte();
    switch (type) {
      case kNull:
        return py::none();
      case kTrue:
        return py::bool_(true);
      case kFalse:
        return py::bool_(false);
      case kInt32: {
        // Narrowing to 32 bits before the signed cast restores the sign: FF FF FF FF is read as
        // 4294967295 and becomes -1.
        const uint64_t bits = Number(4);
        return Steal(
            PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(bits))));
      }
      case kInt64:
        return Steal(PyLong_FromLongLong(static_cast<int64_t>(Number(8))));
      case kFloat64: {
        Align(8);
        const uint64_t bits = Number(8);
        double value = 0;
        std::memcpy(&value, &bits, sizeof(value));
        return Steal(PyFloat_FromDouble(value));
      }
      // A large integer arrives as decimal text and is returned as a str, not as an int.
      case kLargeInt:
      case kString: {
        const size_t size = Size();
        const char* text = reinterpret_cast<const char*>(Take(size));
        PyObject* decoded =
            PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "strict");
        if (decoded == nullptr) {
          PyErr_Clear();
          Fail("a string that is not UTF-8");
        }
        return Steal(decoded);
      }
      case kUInt8List: {
        const size_t size = Size();
        const char* data = reinterpret_cast<const char*>(Take(size));
        return Steal(
            PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
      }
      case kInt32List:
        return Elements(4, "i");
      case kFloat32List:
        return Elements(4, "f");
      case kInt64List:
        return Elements(8, "q");
      case kFloat64List:
        return Elements(8, "d");
      case kList:
        return List(depth);
      case kMap:
        return Map(depth);
      default:
        Fail("an unknown type " + std::to_string(type));
    }
  }

  // Builds the place from the steps as they stand, so it must run before they are popped. With no
  // steps left, as for trailing bytes, the place is plain "input".
  [[noreturn]] void Fail(const std::string& what) {
    const std::string where = WhereText("input", steps_);
    throw ValueError(what + " at " + where, std::string(), where);
  }

 private:
  // Takes over a new reference; null means that a Python error is pending, which is thrown on.
  static py::object Steal(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
  }

  size_t remaining() const { return size_ - location_; }

  // The single bounds check that the other reads go through. Comparing with what remains, rather
  // than adding to the location, cannot overflow, and it keeps location_ from passing size_.
  const uint8_t* Take(size_t count) {
    if (count > remaining()) Fail("a value cut short");
    const uint8_t* start = bytes_ + location_;
    location_ += count;
    return start;
  }

  uint8_t Byte() { return *Take(1); }

  uint64_t Number(size_t width) {
    const uint8_t* bytes = Take(width);
    uint64_t value = 0;
    // Goes from the last byte to the first, as numbers are little-endian: 2C 01 gives 1, then
    // 0x012C, which is 300.
    for (size_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
  }

  size_t Size() {
    const uint8_t first = Byte();
    if (first < 254) return first;
    return static_cast<size_t>(Number(first == 254 ? 2 : 4));
  }

  // Skips padding without looking at its contents. With origin 3, location 2 and width 4, position
  // 5 is 1 past a multiple, so 3 bytes are skipped to reach 8.
  void Align(size_t width) {
    const size_t misalignment = (origin_ + location_) % width;
    if (misalignment != 0) Take(width - misalignment);
  }

  // A typed list as a read-only memoryview of `format` over a bytes object
  // of its own.
  py::object Elements(size_t width, const char* format) {
    const size_t count = Size();
    Align(width);
    // Dividing what remains keeps a huge count from overflowing the product below. The padding is
    // already consumed, even for an empty list, so it is not counted as elements.
    if (count > remaining() / width) Fail("a list cut short");
    const char* data = reinterpret_cast<const char*>(Take(count * width));
    py::object bytes = Steal(PyBytes_FromStringAndSize(
        data, static_cast<Py_ssize_t>(count * width)));
    // The view holds its own reference to the bytes object, so the data outlives the local handle.
    // The cast changes the element format without another copy.
    py::object view = Steal(PyMemoryView_FromObject(bytes.ptr()));
    return Steal(PyObject_CallMethod(view.ptr(), "cast", "s", format));
  }

  // A list at depth 511 is accepted and one at 512 refused, which also bounds the recursion.
  void Enter(size_t depth) {
    if (depth + 1 > kMaxValueNesting) {
      Fail("lists and maps nested deeper than " +
           std::to_string(kMaxValueNesting));
    }
  }

  py::object List(size_t depth) {
    Enter(depth);
    const size_t count = Size();
    // An element takes at least one byte, so a larger count cannot be true. Checking first keeps a
    // few bytes of input from causing a huge allocation.
    if (count > remaining()) Fail("a list cut short");
    py::object list = Steal(PyList_New(static_cast<Py_ssize_t>(count)));
    steps_.push_back(Step{});
    for (size_t i = 0; i < count; ++i) {
      steps_.back().index = static_cast<Py_ssize_t>(i);
      // PyList_SET_ITEM takes over the reference released here. If Value throws, the slots still
      // empty do no harm when the list is freed.
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                      Value(depth + 1).release().ptr());
    }
    steps_.pop_back();
    return list;
  }

  py::object Map(size_t depth) {
    Enter(depth);
    const size_t count = Size();
    // An entry needs at least two bytes, one for the key's type and one for the value's.
    if (count > remaining() / 2) Fail("a map cut short");
    py::object map = Steal(PyDict_New());
    for (size_t i = 0; i < count; ++i) {
      steps_.push_back(Step{0, nullptr, true});
      py::object key = Value(depth + 1);
      // The step borrows the key, which the local handle keeps alive until the step is popped.
      steps_.back() = Step{0, key.ptr(), false};
      py::object value = Value(depth + 1);
      // A key equal to an earlier one replaces its value, so the dict can hold fewer than `count`
      // entries. Python's equality decides: int 1 followed by true leaves one entry.
      if (PyDict_SetItem(map.ptr(), key.ptr(), value.ptr()) != 0) {
        // A list or a map has no hash (TypeError), a memoryview of a typed
        // list refuses one (ValueError).
        if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError)) {
          throw py::error_already_set();
        }
        PyErr_Clear();
        // Points the error at the key instead of at the value just read under it.
        steps_.back() = Step{0, nullptr, true};
        Fail("a map key of type " + TypeName(key.ptr()) +
             ", which Python cannot hash,");
      }
      steps_.pop_back();
    }
    return map;
  }

  const uint8_t* bytes_;
  size_t size_;
  size_t origin_;
  size_t location_ = 0;
  std::vector<Step> steps_;
};

}  // namespace

// Empty input fails on the type byte as a value cut short.
py::object DecodeValue(std::string_view bytes, size_t origin, size_t depth) {
  Decoder decoder(bytes, origin);
  py::object value = decoder.Value(depth);
  if (!decoder.AtEnd()) decoder.Fail("bytes after the value");
  return value;
}

// For buffers that were really acquired. The release may run the exporter's code, hence the need
// for the GIL at destruction.
void ValueEncoder::BufferRelease::operator()(Py_buffer* buffer) const {
  PyBuffer_Release(buffer);
  delete buffer;
}

// Walks a Python value, writing the encoding's own bytes and noting where
// the bytes of Python's objects go.
class ValueEncoder::Planner {
 public:
  Planner(ValueEncoder& plan, size_t origin, const char* name)
      : plan_(plan), origin_(origin % 8), name_(name) {}

  void Value(PyObject* value, size_t depth) {
    if (value == Py_None) return Byte(kNull);
    // Must precede the int test, since a bool would pass that too and be written as a number.
    if (PyBool_Check(value)) return Byte(value == Py_True ? kTrue : kFalse);
    if (PyLong_Check(value)) return Integer(value);
    if (PyFloat_Check(value)) {
      Byte(kFloat64);
      Pad(8);
      const double number = PyFloat_AS_DOUBLE(value);
      uint64_t bits = 0;
      std::memcpy(&bits, &number, sizeof(bits));
      return Number(bits, 8);
    }
    if (PyUnicode_Check(value)) {
      Py_ssize_t size = 0;
      // The str object itself caches this text, so the pointer stays valid for as long as the
      // object is kept alive.
      const char* text = PyUnicode_AsUTF8AndSize(value, &size);
      if (text == nullptr) {
        PyErr_Clear();
        Fail(value, "a str that is not Unicode text (a lone surrogate)");
      }
      Byte(kString);
      Size(static_cast<size_t>(size), value);
      return Data(value, text, static_cast<size_t>(size));
    }
    if (PyBytes_Check(value)) {
      const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(value));
      Byte(kUInt8List);
      Size(size, value);
      return Data(value, PyBytes_AS_STRING(value), size);
    }
    if (PyList_Check(value) || PyTuple_Check(value)) {
      return Sequence(value, depth);
    }
    if (PyDict_Check(value)) return Map(value, depth);
    // Comes after bytes, which also offer a buffer but need no view held. A bytearray arrives
    // here.
    if (PyObject_CheckBuffer(value)) return Buffer(value);
    Fail(value, "a value of type " + TypeName(value));
  }

  // Closes the last run of own bytes. Without it, whatever was planned after the last large object
  // would be counted in the size but not written.
  void Finish() {
    plan_.pieces_.push_back(
        Piece{run_start_, plan_.own_.size() - run_start_, nullptr, 0});
  }

 private:
  [[noreturn]] void Fail(PyObject* value, const std::string& what) {
    const std::string where = WhereText(name_, steps_);
    throw ValueError(what + " at " + where + ", which korvel cannot pass on",
                     TypeName(value), where);
  }

  // size_ counts large objects' bytes as well as own ones, so padding is right although those
  // bytes are not in own_.
  size_t position() const { return origin_ + plan_.size_; }

  void Byte(uint8_t byte) {
    plan_.own_.push_back(byte);
    ++plan_.size_;
  }

  void Number(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      Byte(static_cast<uint8_t>(value >> (8 * i)));
    }
  }

  void Size(size_t size, PyObject* value) {
    if (static_cast<uint64_t>(size) > kMaxSize) {
      Fail(value, "a value of more than 2**32 - 1 elements or bytes");
    }
    // 254 and 255 are markers, so 253 is the largest one-byte size. 254 is written as FE FE 00,
    // and 70000 as FF 70 11 01 00.
    if (size < 254) return Byte(static_cast<uint8_t>(size));
    if (size <= 0xFFFF) {
      Byte(254);
      return Number(size, 2);
    }
    Byte(255);
    Number(size, 4);
  }

  void Pad(size_t width) {
    while (position() % width != 0) Byte(0);
  }

  // `size` bytes at `data`, which `owner` holds: copied now when few, else
  // a piece of their own, with `owner` kept alive.
  void Data(PyObject* owner, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size <= kInlineBytes) {
      plan_.own_.insert(plan_.own_.end(), bytes, bytes + size);
      plan_.size_ += size;
      return;
    }
    plan_.kept_.push_back(py::reinterpret_borrow<py::object>(owner));
    // Own bytes are recorded by offset because own_ may move as it grows. For a 100-byte str, own_
    // holds the type and size, the piece is 2 own bytes plus 100 of data, and the next run starts
    // at 2.
    plan_.pieces_.push_back(
        Piece{run_start_, plan_.own_.size() - run_start_, bytes, size});
    run_start_ = plan_.own_.size();
    plan_.size_ += size;
  }

  void Integer(PyObject* value) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) {
      Fail(value, "an int beyond 64 bits (korvel passes -2**63 to 2**63 - 1)");
    }
    // -1 is also a valid number, so the pending error tells the two apart.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (number >= std::numeric_limits<int32_t>::min() &&
        number <= std::numeric_limits<int32_t>::max()) {
      Byte(kInt32);
      return Number(static_cast<uint32_t>(static_cast<int32_t>(number)), 4);
    }
    Byte(kInt64);
    Number(static_cast<uint64_t>(number), 8);
  }

  // Also ends the walk of a list that contains itself, which would otherwise recurse without end.
  void Enter(PyObject* value, size_t depth) {
    if (depth + 1 > kMaxValueNesting) {
      Fail(value, "lists and maps nested deeper than " +
                      std::to_string(kMaxValueNesting));
    }
  }

  // A list is taken as it stands now (a buffer exporter met further on
  // cannot change what was counted); a tuple cannot change.
  void Sequence(PyObject* value, size_t depth) {
    Enter(value, depth);
    // Both branches yield an owned reference: a new one to the tuple itself, or a fresh tuple of
    // the list's items.
    py::object items = py::reinterpret_steal<py::object>(
        PyTuple_Check(value) ? Py_NewRef(value) : PyList_AsTuple(value));
    if (!items) throw py::error_already_set();
    plan_.kept_.push_back(items);
    const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    Byte(kList);
    Size(static_cast<size_t>(count), value);
    steps_.push_back(Step{});
    for (Py_ssize_t i = 0; i < count; ++i) {
      steps_.back().index = i;
      Value(PyTuple_GET_ITEM(items.ptr(), i), depth + 1);
    }
    steps_.pop_back();
  }

  // A map, taken as a copy of its entries as they stand now.
  void Map(PyObject* value, size_t depth) {
    Enter(value, depth);
    py::object entries = py::reinterpret_steal<py::object>(PyDict_Copy(value));
    if (!entries) throw py::error_already_set();
    plan_.kept_.push_back(entries);
    Byte(kMap);
    // Counts the copy, the same dict the loop walks, so the size written matches the entries that
    // follow.
    Size(static_cast<size_t>(PyDict_GET_SIZE(entries.ptr())), value);
    Py_ssize_t next = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(entries.ptr(), &next, &key, &item)) {
      steps_.push_back(Step{0, nullptr, true});
      Value(key, depth + 1);
      steps_.back() = Step{0, key, false};
      Value(item, depth + 1);
      steps_.pop_back();
    }
  }

  // Any object with a C-contiguous buffer of a format that matches a typed
  // list; its bytes as they are.
  void Buffer(PyObject* value) {
    std::unique_ptr<Py_buffer, BufferRelease> view(new Py_buffer());
    if (PyObject_GetBuffer(value, view.get(),
                           PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      // Never taken: freed without a release.
      delete view.release();
      PyErr_Clear();
      Fail(value, "a " + TypeName(value) +
                      " whose buffer is not one C-contiguous block");
    }
    Py_buffer& buffer = *view;
    // Moving the pointer leaves the Py_buffer where it is, so `buffer` stays valid. The plan now
    // releases it, also when a check below throws.
    plan_.buffers_.push_back(std::move(view));
    std::string_view format = buffer.format != nullptr ? buffer.format : "B";
    // Drops a byte-order mark that fits the encoding. A big-endian '>' stays and matches no format
    // below, so ">i" is refused while "<i" is taken.
    if (!format.empty() &&
        (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
      format.remove_prefix(1);
    }
    // The item size, not the letter, decides between 32 and 64 bits, since "l" is 4 or 8 bytes
    // wide depending on platform and prefix.
    const size_t width = static_cast<size_t>(buffer.itemsize);
    uint8_t type = 0;
    if (format == "B" && width == 1) {
      type = kUInt8List;
    } else if ((format == "i" || format == "l" || format == "q" ||
                format == "n") &&
               (width == 4 || width == 8)) {
      type = width == 4 ? kInt32List : kInt64List;
    } else if (format == "f" && width == 4) {
      type = kFloat32List;
    } else if (format == "d" && width == 8) {
      type = kFloat64List;
    } else {
      Fail(value,
           "a " + TypeName(value) + " of format '" +
               std::string(buffer.format != nullptr ? buffer.format : "B") +
               "'");
    }
    if (buffer.ndim == 0) {
      Fail(value, "a " + TypeName(value) + " of no dimension (a scalar)");
    }
    // The length covers all dimensions: a 2 by 3 array of doubles has 48 bytes and is written as 6
    // elements, without its shape.
    const size_t size = static_cast<size_t>(buffer.len);
    Byte(type);
    Size(size / width, value);
    if (width > 1) Pad(width);
    // Up to 64 bytes are copied now; a larger buffer is read when WriteTo runs, so its contents
    // are those of that moment.
    Data(value, buffer.buf, size);
  }

  ValueEncoder& plan_;
  const size_t origin_;
  const char* const name_;
  std::vector<Step> steps_;
  // Where the own bytes of the piece being planned begin.
  size_t run_start_ = 0;
};

ValueEncoder::ValueEncoder(py::handle value, size_t origin, const char* name) {
  Planner planner(*this, origin, name);
  planner.Value(value.ptr(), 0);
  planner.Finish();
}

// `out` needs room for size() bytes and must sit at the stream origin given at construction, or
// the planned padding will not align.
void ValueEncoder::WriteTo(uint8_t* out) const {
  for (const Piece& piece : pieces_) {
    if (piece.own_size > 0) {
      std::memcpy(out, own_.data() + piece.own_start, piece.own_size);
      out += piece.own_size;
    }
    // The last piece has a null data pointer and no data, so it must not reach memcpy.
    if (piece.data_size > 0) {
      std::memcpy(out, piece.data, piece.data_size);
      out += piece.data_size;
    }
  }
}

std::string EncodeDetails(py::handle value) {
  ValueEncoder encoder(value, 0, "details");
  std::string bytes(encoder.size(), '\0');
  encoder.WriteTo(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

}  // namespace korvel::internal
