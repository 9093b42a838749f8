/*
 * Forwards texture calls to the engine's C API through the registrar handle. To unregister, that
 * API takes a function pointer and a void pointer, so the C++ callback travels on the heap and
 * OnTextureUnregistered runs and frees it.
 */
#include "texture_registrar_impl.h"

#include <memory>
#include <utility>

namespace flutter {

namespace {

// Takes ownership of the callback handed to the engine.
void OnTextureUnregistered(void* user_data) {
  std::unique_ptr<std::function<void()>> callback(
      static_cast<std::function<void()>*>(user_data));
  // Calling an empty std::function would throw, here into the engine's C code.
  if (*callback) {
    (*callback)();
  }
}

}  // namespace

TextureRegistrarImpl::TextureRegistrarImpl(
    FlutterDesktopTextureRegistrarRef texture_registrar_ref)
    : texture_registrar_ref_(texture_registrar_ref) {}

TextureRegistrarImpl::~TextureRegistrarImpl() = default;

bool TextureRegistrarImpl::MarkTextureFrameAvailable(int64_t texture_id) {
  return FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
      texture_registrar_ref_, texture_id);
}

void TextureRegistrarImpl::UnregisterTexture(int64_t texture_id,
                                             std::function<void()> callback) {
  // On the heap because the engine may run it after this method has returned.
  auto owned_callback =
      std::make_unique<std::function<void()>>(std::move(callback));
  // The engine owns the callback until it calls OnTextureUnregistered.
  FlutterDesktopTextureRegistrarUnregisterExternalTexture(
      texture_registrar_ref_, texture_id, OnTextureUnregistered,
      owned_callback.release());
}

}  // namespace flutter
