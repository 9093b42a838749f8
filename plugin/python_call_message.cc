#include "plugin/python_call_message.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "plugin/channel_names.h"
#include "plugin/interpreter_choice.h"
#include "python_bridge/value_wire.h"

namespace korvel {
namespace {

using namespace wire;  // NOLINT: the type bytes, as the format names them

// The first byte of a success envelope.
constexpr uint8_t kSuccessEnvelope = 0;

// The largest size the wire's size field holds.
constexpr uint64_t kMaxWireSize = 0xFFFFFFFFu;

// Reads the codec's wire format as its decoder does (sizes in any of their
// three widths, padding counted from the start of the message). A read that
// returns false is one where the decoder fails; the message is then given up.
class WireReader {
 public:
  WireReader(const uint8_t* bytes, size_t size)
      : bytes_(bytes), size_(bytes == nullptr ? 0 : size) {}

  size_t remaining() const { return size_ - location_; }
  size_t location() const { return location_; }

  bool Byte(uint8_t& byte) {
    if (location_ >= size_) return false;
    byte = bytes_[location_++];
    return true;
  }

  bool Skip(size_t count) {
    if (count > remaining()) return false;
    location_ += count;
    return true;
  }

  bool Align(size_t alignment) {
    const size_t misalignment = location_ % alignment;
    return misalignment == 0 || Skip(alignment - misalignment);
  }

  // A size: one byte below 254, else 254 and two bytes or 255 and four,
  // little-endian.
  bool Size(size_t& size) {
    uint8_t first = 0;
    if (!Byte(first)) return false;
    if (first < 254) {
      size = first;
      return true;
    }
    const size_t width = first == 254 ? 2 : 4;
    if (width > remaining()) return false;
    uint32_t value = 0;
    for (size_t i = width; i > 0; --i) {
      value = (value << 8) | bytes_[location_ + i - 1];
    }
    location_ += width;
    size = value;
    return true;
  }

  // The size and bytes of a string whose type byte was read.
  bool Text(std::string_view& text) {
    size_t size = 0;
    if (!Size(size) || size > remaining()) return false;
    text = std::string_view(reinterpret_cast<const char*>(bytes_ + location_),
                            size);
    location_ += size;
    return true;
  }

  bool Integer(uint8_t type, int64_t& value) {
    const size_t width = type == kInt32 ? 4 : 8;
    if (width > remaining()) return false;
    uint64_t bits = 0;
    for (size_t i = width; i > 0; --i) {
      bits = (bits << 8) | bytes_[location_ + i - 1];
    }
    location_ += width;
    value = width == 4 ? static_cast<int32_t>(static_cast<uint32_t>(bits))
                       : static_cast<int64_t>(bits);
    return true;
  }

  // Skips one value whose type byte was read, not a list or a map.
  bool SkipScalar(uint8_t type) {
    size_t size = 0;
    switch (type) {
      case kNull:
      case kTrue:
      case kFalse:
        return true;
      case kInt32:
        return Skip(4);
      case kInt64:
        return Skip(8);
      case kFloat64:
        return Align(8) && Skip(8);
      case kLargeInt:
      case kString:
      case kUInt8List:
        return Size(size) && Skip(size);
      case kInt32List:
      case kFloat32List:
        return SkipElements(4);
      case kInt64List:
      case kFloat64List:
        return SkipElements(8);
      default:
        return false;
    }
  }

  // Skips one value of any type whose type byte was read, and that lies
  // inside `enclosing` levels of lists and maps. The levels it opens itself
  // are kept on a stack of how many values each still holds, so that a deep
  // value takes no deep recursion.
  bool SkipValue(uint8_t type, size_t enclosing) {
    std::vector<uint64_t> open;
    for (;;) {
      if (type == kList || type == kMap) {
        if (enclosing + open.size() + 1 > wire::kMaxNesting) return false;
        // Each element takes a byte at least, each entry two.
        const size_t least = type == kList ? 1 : 2;
        size_t size = 0;
        if (!Size(size) || size > remaining() / least) return false;
        if (size > 0) open.push_back(uint64_t{size} * least);
      } else if (!SkipScalar(type)) {
        return false;
      }
      while (!open.empty() && open.back() == 0) open.pop_back();
      if (open.empty()) return true;
      --open.back();
      if (!Byte(type)) return false;
    }
  }

 private:
  // Skips the size, the padding and the elements of a typed list whose
  // elements are `width` bytes wide.
  bool SkipElements(size_t width) {
    size_t size = 0;
    return Size(size) && Align(width) && size <= remaining() / width &&
           Skip(size * width);
  }

  const uint8_t* bytes_;
  size_t size_;
  size_t location_ = 0;
};

bool IsText(uint8_t type) { return type == kString || type == kLargeInt; }

// What the last entry under one key held.
enum class Entry { kAbsent, kTaken, kUnfit };

// What an entry's reader did with the value after its type byte.
enum class Taken {
  kRead,    // read it whole
  kLeft,    // left it, to be skipped: not its key, or not what the key holds
  kBroken,  // the bytes do not decode
};

// One text entry of a call's arguments.
struct TextField {
  std::string_view key;
  std::string_view* text;
  // Whether the text names a file or folder: one with a NUL in it is
  // refused by the wrapper's road ("BAD_ARGS").
  bool names_a_path;
  Entry entry = Entry::kAbsent;

  Taken Take(WireReader& reader, uint8_t type) {
    if (!IsText(type)) {
      entry = Entry::kUnfit;
      return Taken::kLeft;
    }
    if (!reader.Text(*text)) return Taken::kBroken;
    entry = Entry::kTaken;
    return Taken::kRead;
  }
  bool Fits() const {
    return entry == Entry::kTaken &&
           !(names_a_path && text->find('\0') != std::string_view::npos);
  }
};

// An integer entry of a call's arguments (32 or 64 bits on the wire).
struct IntegerField {
  Entry entry = Entry::kAbsent;
  int64_t value = 0;

  Taken Take(WireReader& reader, uint8_t type) {
    if (type != kInt32 && type != kInt64) {
      entry = Entry::kUnfit;
      return Taken::kLeft;
    }
    if (!reader.Integer(type, value)) return Taken::kBroken;
    entry = Entry::kTaken;
    return Taken::kRead;
  }
  std::optional<int64_t> Value() const {
    return entry == Entry::kTaken ? std::optional<int64_t>(value)
                                  : std::nullopt;
  }
};

// "timeoutMs" fits when absent or a positive integer.
bool TimeoutFits(const IntegerField& timeout) {
  return timeout.entry == Entry::kAbsent ||
         (timeout.entry == Entry::kTaken && timeout.value > 0);
}

// A bool entry: its value into `flag`, or unfit when it is no bool.
Taken TakeFlag(uint8_t type, Entry& entry, bool& flag) {
  if (type != kTrue && type != kFalse) {
    entry = Entry::kUnfit;
    return Taken::kLeft;
  }
  flag = type == kTrue;
  entry = Entry::kTaken;
  return Taken::kRead;
}

// "interpreter" fits when absent, "own" or "shared".
bool InterpreterFits(const TextField& interpreter) {
  if (interpreter.entry == Entry::kAbsent) return true;
  return interpreter.entry == Entry::kTaken &&
         (*interpreter.text == kOwnInterpreter ||
          *interpreter.text == kSharedInterpreter);
}

// The entries of CallOptions, as ReadArguments meets them.
class OptionEntries {
 public:
  OptionEntries() = default;
  OptionEntries(const OptionEntries&) = delete;
  OptionEntries& operator=(const OptionEntries&) = delete;

  // Takes the value under `key` when `key` is one of the options;
  // Taken::kLeft when it is not (or holds what the option must not).
  Taken Take(WireReader& reader, std::string_view key, uint8_t type,
             CallOptions& options) {
    if (key == kTimeoutMsKey) return timeout_.Take(reader, type);
    if (key == kCallIdKey) return call_id_.Take(reader, type);
    if (key == kInterpreterKey) return interpreter_.Take(reader, type);
    if (key == kCaptureOutputKey) {
      return TakeFlag(type, capture_, options.capture_output);
    }
    return Taken::kLeft;
  }

  // Whether every option present holds what it must; if so, sets the rest
  // of `options` from them.
  bool Finish(CallOptions& options) const {
    if (!TimeoutFits(timeout_) || !InterpreterFits(interpreter_) ||
        call_id_.entry == Entry::kUnfit || capture_ == Entry::kUnfit) {
      return false;
    }
    options.timeout_ms = timeout_.Value();
    options.call_id = call_id_.Value();
    options.own_interpreter = interpreter_.entry == Entry::kTaken &&
                              interpreter_text_ == kOwnInterpreter;
    return true;
  }

 private:
  IntegerField timeout_;
  IntegerField call_id_;
  Entry capture_ = Entry::kAbsent;
  std::string_view interpreter_text_;
  TextField interpreter_{kInterpreterKey, &interpreter_text_, false};
};

// An argument's entries lie inside the arguments map: one level of nesting.
constexpr size_t kEntryDepth = 1;

// The text field of `fields` under `key`, or null.
template <size_t kCount>
TextField* FieldOf(TextField (&fields)[kCount], std::string_view key) {
  for (TextField& field : fields) {
    if (key == field.key) return &field;
  }
  return nullptr;
}

// Reads a call of `method` with a map of arguments, handing each entry with
// a text key to `take(key, type, value_start)` once the value's type byte is
// read (`value_start` is that byte's offset); what it leaves is skipped.
// False when the bytes are no such call, or hold more after it.
template <typename TakeEntry>
bool ReadArguments(WireReader& reader, std::string_view method,
                   TakeEntry take) {
  uint8_t type = 0;
  std::string_view name;
  if (!reader.Byte(type) || !IsText(type) || !reader.Text(name) ||
      name != method) {
    return false;
  }
  size_t entries = 0;
  if (!reader.Byte(type) || type != kMap || !reader.Size(entries) ||
      entries > reader.remaining() / 2) {
    return false;
  }
  for (size_t i = 0; i < entries; ++i) {
    std::string_view key;
    bool text_key = false;
    if (!reader.Byte(type)) return false;
    if (IsText(type)) {
      if (!reader.Text(key)) return false;
      text_key = true;
    } else if (!reader.SkipValue(type, kEntryDepth)) {
      return false;
    }
    const size_t value_start = reader.location();
    if (!reader.Byte(type)) return false;
    if (text_key) {
      const Taken taken = take(key, type, value_start);
      if (taken == Taken::kBroken) return false;
      if (taken == Taken::kRead) continue;
    }
    if (!reader.SkipValue(type, kEntryDepth)) return false;
  }
  return reader.remaining() == 0;
}

}  // namespace

std::optional<PythonCallView> ReadPythonCallMessage(const uint8_t* message,
                                                    size_t size) {
  WireReader reader(message, size);
  PythonCallView call;
  TextField texts[] = {
      {kAlgorithmFolderKey, &call.algorithm_folder, true},
      {kPythonFolderKey, &call.python_folder, true},
      {kAlgorithmNameKey, &call.algorithm_name, true},
      {kScriptNameKey, &call.script_name, true},
      {kInputKey, &call.input, false},
  };
  OptionEntries options;

  const bool read = ReadArguments(
      reader, kPythonCallMethod,
      [&](std::string_view key, uint8_t type, size_t /* value_start */) {
        if (TextField* field = FieldOf(texts, key)) {
          return field->Take(reader, type);
        }
        return options.Take(reader, key, type, call);
      });
  if (!read) return std::nullopt;
  for (const TextField& field : texts) {
    if (!field.Fits()) return std::nullopt;
  }
  if (!options.Finish(call)) return std::nullopt;
  return call;
}

std::optional<PythonInvokeView> ReadPythonInvokeMessage(const uint8_t* message,
                                                        size_t size) {
  WireReader reader(message, size);
  PythonInvokeView call;
  TextField texts[] = {
      {kAlgorithmFolderKey, &call.algorithm_folder, true},
      {kPythonFolderKey, &call.python_folder, true},
      {kAlgorithmNameKey, &call.algorithm_name, true},
      {kScriptNameKey, &call.script_name, true},
  };
  bool has_input = false;
  OptionEntries options;

  const bool read = ReadArguments(
      reader, kPythonInvokeMethod,
      [&](std::string_view key, uint8_t type, size_t value_start) {
        if (TextField* field = FieldOf(texts, key)) {
          return field->Take(reader, type);
        }
        if (key == kInputKey) {
          // Any value, whole, as the bridge reads it.
          if (!reader.SkipValue(type, kEntryDepth)) return Taken::kBroken;
          call.input = std::string_view(
              reinterpret_cast<const char*>(message + value_start),
              reader.location() - value_start);
          call.input_offset = value_start;
          has_input = true;
          return Taken::kRead;
        }
        return options.Take(reader, key, type, call);
      });
  if (!read || !has_input) return std::nullopt;
  for (const TextField& field : texts) {
    if (!field.Fits()) return std::nullopt;
  }
  if (!options.Finish(call)) return std::nullopt;
  return call;
}

size_t WriteTextEnvelopeHeader(size_t text_size,
                               uint8_t (&header)[kEnvelopeHeaderMax]) {
  if (static_cast<uint64_t>(text_size) > kMaxWireSize) return 0;
  header[0] = kSuccessEnvelope;
  header[1] = kString;
  if (text_size < 254) {
    header[2] = static_cast<uint8_t>(text_size);
    return 3;
  }
  const size_t width = text_size <= 0xFFFF ? 2 : 4;
  header[2] = width == 2 ? 254 : 255;
  for (size_t i = 0; i < width; ++i) {
    header[3 + i] = static_cast<uint8_t>(text_size >> (8 * i));
  }
  return 3 + width;
}

bool WriteTextSuccessEnvelope(std::string_view text, HeapBytes& envelope) {
  uint8_t header[kEnvelopeHeaderMax];
  const size_t header_size = WriteTextEnvelopeHeader(text.size(), header);
  if (header_size == 0) return false;
  envelope.Resize(header_size + text.size());
  std::memcpy(envelope.data(), header, header_size);
  if (!text.empty()) {
    std::memcpy(envelope.data() + header_size, text.data(), text.size());
  }
  return true;
}

}  // namespace korvel
