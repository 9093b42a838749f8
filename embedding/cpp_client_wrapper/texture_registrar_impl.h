/*
 * Declares a texture registrar that passes its calls to the engine's C registrar and lets callers
 * give a C++ callback when they unregister a texture.
 */
#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_TEXTURE_REGISTRAR_IMPL_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_TEXTURE_REGISTRAR_IMPL_H_

#include <flutter_texture_registrar.h>

#include <cstdint>
#include <functional>

#include "include/flutter/texture_registrar.h"

namespace flutter {

// The TextureRegistrar over the engine's C texture registrar.
class TextureRegistrarImpl : public TextureRegistrar {
 public:
  explicit TextureRegistrarImpl(
      FlutterDesktopTextureRegistrarRef texture_registrar_ref);
  ~TextureRegistrarImpl() override;

  TextureRegistrarImpl(const TextureRegistrarImpl&) = delete;
  TextureRegistrarImpl& operator=(const TextureRegistrarImpl&) = delete;

  bool MarkTextureFrameAvailable(int64_t texture_id) override;
  void UnregisterTexture(int64_t texture_id,
                         std::function<void()> callback) override;

 private:
  // Not owned: the destructor leaves it alone, so it must stay valid for as long as calls are made
  // through this object.
  FlutterDesktopTextureRegistrarRef texture_registrar_ref_;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_TEXTURE_REGISTRAR_IMPL_H_
