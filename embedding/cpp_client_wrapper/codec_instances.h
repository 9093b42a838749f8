#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_CODEC_INSTANCES_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_CODEC_INSTANCES_H_

#include <map>
#include <memory>
#include <mutex>

#include "include/flutter/standard_codec_serializer.h"

namespace flutter {
namespace internal {

// The one codec of type `Codec` for `serializer` (the standard one when
// null), made on first use.
template <typename Codec>
const Codec& CodecInstance(const StandardCodecSerializer* serializer) {
  if (serializer == nullptr) {
    serializer = &StandardCodecSerializer::GetInstance();
  }
  // Never freed: channels may use a codec until the very end of the process.
  static auto* const mutex = new std::mutex();
  static auto* const codecs =
      new std::map<const StandardCodecSerializer*, std::unique_ptr<Codec>>();
  std::lock_guard<std::mutex> lock(*mutex);
  std::unique_ptr<Codec>& codec = (*codecs)[serializer];
  if (!codec) {
    codec = std::make_unique<Codec>(serializer);
  }
  return *codec;
}

}  // namespace internal
}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_CODEC_INSTANCES_H_
