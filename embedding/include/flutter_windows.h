#ifndef EMBEDDING_INCLUDE_FLUTTER_WINDOWS_H_
#define EMBEDDING_INCLUDE_FLUTTER_WINDOWS_H_

#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"
#include "flutter_texture_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

// The Windows-specific part of the engine's API that a plugin can reach: the
// view its registrar belongs to. Engine and view creation are the app's
// business and not offered here.
struct FlutterDesktopView;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;

// Null when the engine runs without a view.
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // EMBEDDING_INCLUDE_FLUTTER_WINDOWS_H_
