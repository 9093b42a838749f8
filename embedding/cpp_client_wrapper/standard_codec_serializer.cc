#include "include/flutter/standard_codec_serializer.h"

#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace flutter {

namespace {

// The type byte that starts every value on the wire.
enum class WireType : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  // An integer too large for 64 bits, as decimal text. Never written.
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

// Lists and maps may enclose each other this deep. Reading and destroying a
// value recurse once per level, up to about 1 KiB of stack a level in an
// unoptimised build: the bound keeps a hostile message within about half of
// the 1 MiB stack that Windows gives a main thread.
constexpr int kMaxNestingDepth = 512;

// The largest size the wire's 32-bit size field holds.
constexpr uint64_t kMaxWireSize = 0xFFFFFFFFu;

void WriteType(WireType type, ByteStreamWriter* stream) {
  stream->WriteByte(static_cast<uint8_t>(type));
}

// One more level of nesting for as long as it lives; marks the stream failed
// when that goes beyond the bound.
class NestingScope {
 public:
  explicit NestingScope(ByteStreamReader* stream) : stream_(stream) {
    stream_->set_nesting_depth(stream_->nesting_depth() + 1);
    if (stream_->nesting_depth() > kMaxNestingDepth) {
      stream_->MarkFailed();
    }
  }
  ~NestingScope() { stream_->set_nesting_depth(stream_->nesting_depth() - 1); }

  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  ByteStreamReader* stream_;
};

float ReadFloat(ByteStreamReader* stream) {
  uint32_t bits = static_cast<uint32_t>(stream->ReadInt32());
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

void WriteFloat(float value, ByteStreamWriter* stream) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  stream->WriteInt32(static_cast<int32_t>(bits));
}

// Reads `size` bytes of text after the size, which was checked against the
// bytes left before anything is allocated.
EncodableValue ReadString(size_t size, ByteStreamReader* stream) {
  if (size > stream->RemainingBytes()) {
    stream->MarkFailed();
    return EncodableValue();
  }
  std::string text(size, '\0');
  if (size > 0) {
    stream->ReadBytes(reinterpret_cast<uint8_t*>(&text[0]), size);
  }
  return EncodableValue(std::move(text));
}

// Reads the padding and elements of a typed list whose size was just read.
template <typename Element, typename ReadElement>
EncodableValue ReadTypedList(size_t size, ByteStreamReader* stream,
                             ReadElement read_element) {
  if (sizeof(Element) > 1) {
    stream->ReadAlignment(sizeof(Element));
  }
  if (stream->failed() || size > stream->RemainingBytes() / sizeof(Element)) {
    stream->MarkFailed();
    return EncodableValue();
  }
  std::vector<Element> elements;
  if constexpr (sizeof(Element) == 1) {
    elements.resize(size);
    if (size > 0) {
      stream->ReadBytes(elements.data(), size);
    }
    return EncodableValue(std::move(elements));
  }
  elements.reserve(size);
  for (size_t i = 0; i < size && !stream->failed(); ++i) {
    elements.push_back(read_element(stream));
  }
  return EncodableValue(std::move(elements));
}

// The entries of a list or map whose size was checked against the bytes
// left. Kept apart so that ReadValueOfType, the frame every level of nesting
// repeats, holds none of their locals.
EncodableValue ReadList(const StandardCodecSerializer& serializer,
                        ByteStreamReader* stream, size_t size) {
  EncodableList list;
  for (size_t i = 0; i < size && !stream->failed(); ++i) {
    list.push_back(serializer.ReadValue(stream));
  }
  return EncodableValue(std::move(list));
}

EncodableValue ReadMap(const StandardCodecSerializer& serializer,
                       ByteStreamReader* stream, size_t size) {
  EncodableMap map;
  for (size_t i = 0; i < size && !stream->failed(); ++i) {
    EncodableValue key = serializer.ReadValue(stream);
    EncodableValue value = serializer.ReadValue(stream);
    // A repeated key keeps its last value, as the Dart side's reader does.
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return EncodableValue(std::move(map));
}

template <typename Element, typename WriteElement>
void WriteTypedList(const std::vector<Element>& elements,
                    ByteStreamWriter* stream, WriteElement write_element) {
  if (sizeof(Element) > 1) {
    stream->WriteAlignment(sizeof(Element));
  }
  for (const Element& element : elements) {
    write_element(element, stream);
  }
}

}  // namespace

StandardCodecSerializer::StandardCodecSerializer() = default;

StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static StandardCodecSerializer instance;
  return instance;
}

EncodableValue StandardCodecSerializer::ReadValue(
    ByteStreamReader* stream) const {
  uint8_t type = stream->ReadByte();
  if (stream->failed()) {
    return EncodableValue();
  }
  EncodableValue value = ReadValueOfType(type, stream);
  if (stream->failed()) {
    return EncodableValue();
  }
  return value;
}

EncodableValue StandardCodecSerializer::ReadValueOfType(
    uint8_t type, ByteStreamReader* stream) const {
  switch (static_cast<WireType>(type)) {
    case WireType::kNull:
      return EncodableValue();
    case WireType::kTrue:
      return EncodableValue(true);
    case WireType::kFalse:
      return EncodableValue(false);
    case WireType::kInt32:
      return EncodableValue(stream->ReadInt32());
    case WireType::kInt64:
      return EncodableValue(stream->ReadInt64());
    case WireType::kFloat64:
      stream->ReadAlignment(8);
      return EncodableValue(stream->ReadDouble());
    case WireType::kLargeInt:
    case WireType::kString:
      return ReadString(ReadSize(stream), stream);
    case WireType::kUInt8List:
      return ReadTypedList<uint8_t>(
          ReadSize(stream), stream,
          [](ByteStreamReader* s) { return s->ReadByte(); });
    case WireType::kInt32List:
      return ReadTypedList<int32_t>(
          ReadSize(stream), stream,
          [](ByteStreamReader* s) { return s->ReadInt32(); });
    case WireType::kInt64List:
      return ReadTypedList<int64_t>(
          ReadSize(stream), stream,
          [](ByteStreamReader* s) { return s->ReadInt64(); });
    case WireType::kFloat64List:
      return ReadTypedList<double>(
          ReadSize(stream), stream,
          [](ByteStreamReader* s) { return s->ReadDouble(); });
    case WireType::kFloat32List:
      return ReadTypedList<float>(ReadSize(stream), stream, ReadFloat);
    case WireType::kList:
    case WireType::kMap: {
      NestingScope nesting(stream);
      size_t size = ReadSize(stream);
      // Every list element takes at least its type byte, every map entry a
      // key's and a value's.
      size_t least_bytes_per_entry =
          static_cast<WireType>(type) == WireType::kList ? 1 : 2;
      if (stream->failed() ||
          size > stream->RemainingBytes() / least_bytes_per_entry) {
        stream->MarkFailed();
        return EncodableValue();
      }
      return static_cast<WireType>(type) == WireType::kList
                 ? ReadList(*this, stream, size)
                 : ReadMap(*this, stream, size);
    }
  }
  // Types of a custom serializer never get here: it reads them itself.
  stream->MarkFailed();
  return EncodableValue();
}

size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
  uint8_t first = stream->ReadByte();
  if (first < 254) {
    return first;
  }
  uint8_t bytes[4] = {0, 0, 0, 0};
  size_t width = first == 254 ? 2 : 4;
  stream->ReadBytes(bytes, width);
  uint32_t size = 0;
  for (size_t i = width; i > 0; --i) {
    size = (size << 8) | bytes[i - 1];
  }
  return size;
}

void StandardCodecSerializer::WriteSize(size_t size,
                                        ByteStreamWriter* stream) const {
  if (size < 254) {
    stream->WriteByte(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    stream->WriteByte(254);
    uint16_t value = static_cast<uint16_t>(size);
    uint8_t bytes[2] = {static_cast<uint8_t>(value),
                        static_cast<uint8_t>(value >> 8)};
    stream->WriteBytes(bytes, sizeof(bytes));
  } else {
    stream->WriteByte(255);
    stream->WriteInt32(static_cast<int32_t>(static_cast<uint32_t>(size)));
  }
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter* stream) const {
  // Whatever cannot be put on the wire goes as null, so that the message
  // around it stays readable.
  auto fits = [](size_t size) {
    if (static_cast<uint64_t>(size) <= kMaxWireSize) {
      return true;
    }
    std::cerr << "StandardCodecSerializer: a value of " << size
              << " elements is too large to encode; writing null instead."
              << std::endl;
    return false;
  };

  if (const auto* boolean = std::get_if<bool>(&value)) {
    WriteType(*boolean ? WireType::kTrue : WireType::kFalse, stream);
  } else if (const auto* int32 = std::get_if<int32_t>(&value)) {
    WriteType(WireType::kInt32, stream);
    stream->WriteInt32(*int32);
  } else if (const auto* int64 = std::get_if<int64_t>(&value)) {
    WriteType(WireType::kInt64, stream);
    stream->WriteInt64(*int64);
  } else if (const auto* float64 = std::get_if<double>(&value)) {
    WriteType(WireType::kFloat64, stream);
    stream->WriteAlignment(8);
    stream->WriteDouble(*float64);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    if (!fits(text->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kString, stream);
    WriteSize(text->size(), stream);
    stream->WriteBytes(reinterpret_cast<const uint8_t*>(text->data()),
                       text->size());
  } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    if (!fits(bytes->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kUInt8List, stream);
    WriteSize(bytes->size(), stream);
    stream->WriteBytes(bytes->data(), bytes->size());
  } else if (const auto* int32s = std::get_if<std::vector<int32_t>>(&value)) {
    if (!fits(int32s->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kInt32List, stream);
    WriteSize(int32s->size(), stream);
    WriteTypedList(*int32s, stream, [](int32_t element, ByteStreamWriter* s) {
      s->WriteInt32(element);
    });
  } else if (const auto* int64s = std::get_if<std::vector<int64_t>>(&value)) {
    if (!fits(int64s->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kInt64List, stream);
    WriteSize(int64s->size(), stream);
    WriteTypedList(*int64s, stream, [](int64_t element, ByteStreamWriter* s) {
      s->WriteInt64(element);
    });
  } else if (const auto* doubles = std::get_if<std::vector<double>>(&value)) {
    if (!fits(doubles->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kFloat64List, stream);
    WriteSize(doubles->size(), stream);
    WriteTypedList(*doubles, stream, [](double element, ByteStreamWriter* s) {
      s->WriteDouble(element);
    });
  } else if (const auto* floats = std::get_if<std::vector<float>>(&value)) {
    if (!fits(floats->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kFloat32List, stream);
    WriteSize(floats->size(), stream);
    WriteTypedList(*floats, stream, WriteFloat);
  } else if (const auto* list = std::get_if<EncodableList>(&value)) {
    if (!fits(list->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kList, stream);
    WriteSize(list->size(), stream);
    for (const EncodableValue& element : *list) {
      WriteValue(element, stream);
    }
  } else if (const auto* map = std::get_if<EncodableMap>(&value)) {
    if (!fits(map->size())) {
      WriteType(WireType::kNull, stream);
      return;
    }
    WriteType(WireType::kMap, stream);
    WriteSize(map->size(), stream);
    for (const auto& [key, element] : *map) {
      WriteValue(key, stream);
      WriteValue(element, stream);
    }
  } else if (std::holds_alternative<CustomEncodableValue>(value)) {
    std::cerr << "StandardCodecSerializer: a custom value needs a serializer "
                 "that knows its type; writing null instead."
              << std::endl;
    WriteType(WireType::kNull, stream);
  } else {
    WriteType(WireType::kNull, stream);
  }
}

}  // namespace flutter
