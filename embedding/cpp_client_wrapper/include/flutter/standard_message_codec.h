#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_STANDARD_MESSAGE_CODEC_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_STANDARD_MESSAGE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encodable_value.h"
#include "message_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// One value per message. An empty message is a null value; any byte left
// over after the value makes the message malformed.
class StandardMessageCodec : public MessageCodec<EncodableValue> {
 public:
  // One instance per serializer (null for the standard one), kept for the
  // life of the process.
  static const StandardMessageCodec& GetInstance(
      const StandardCodecSerializer* serializer = nullptr);

  explicit StandardMessageCodec(const StandardCodecSerializer* serializer);
  ~StandardMessageCodec() override;

 protected:
  std::unique_ptr<EncodableValue> DecodeMessageInternal(
      const uint8_t* binary_message, size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
      const EncodableValue& message) const override;

 private:
  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_STANDARD_MESSAGE_CODEC_H_
