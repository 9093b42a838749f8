#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_TEXTURE_REGISTRAR_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_TEXTURE_REGISTRAR_H_

#include <cstdint>
#include <functional>

namespace flutter {

// The engine's external textures. Registering one is not offered: nothing
// built against this wrapper draws.
class TextureRegistrar {
 public:
  TextureRegistrar() = default;
  virtual ~TextureRegistrar() = default;

  TextureRegistrar(const TextureRegistrar&) = delete;
  TextureRegistrar& operator=(const TextureRegistrar&) = delete;

  virtual bool MarkTextureFrameAvailable(int64_t texture_id) = 0;

  // `callback`, when given, runs once the texture is gone.
  virtual void UnregisterTexture(int64_t texture_id,
                                 std::function<void()> callback) = 0;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_TEXTURE_REGISTRAR_H_
