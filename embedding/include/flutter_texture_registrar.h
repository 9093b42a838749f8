#ifndef EMBEDDING_INCLUDE_FLUTTER_TEXTURE_REGISTRAR_H_
#define EMBEDDING_INCLUDE_FLUTTER_TEXTURE_REGISTRAR_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

// External textures. Declared so that the client wrapper links as it does
// against the engine; nothing here draws, so the description of a texture is
// left opaque.
struct FlutterDesktopTextureRegistrar;
typedef struct FlutterDesktopTextureRegistrar*
    FlutterDesktopTextureRegistrarRef;

struct FlutterDesktopTextureInfo;
typedef struct FlutterDesktopTextureInfo FlutterDesktopTextureInfo;

// Returns the new texture's id, or -1 when it could not be registered.
FLUTTER_EXPORT int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar,
    const FlutterDesktopTextureInfo* info);

// Calls `callback` with `user_data` once the texture is gone.
FLUTTER_EXPORT void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id,
    void (*callback)(void* user_data), void* user_data);

FLUTTER_EXPORT bool
FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // EMBEDDING_INCLUDE_FLUTTER_TEXTURE_REGISTRAR_H_
