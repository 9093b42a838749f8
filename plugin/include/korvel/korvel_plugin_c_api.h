#ifndef PLUGIN_INCLUDE_KORVEL_KORVEL_PLUGIN_C_API_H_
#define PLUGIN_INCLUDE_KORVEL_KORVEL_PLUGIN_C_API_H_

#include <flutter_plugin_registrar.h>

#if defined(_WIN32)
#if defined(FLUTTER_PLUGIN_IMPL)
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define FLUTTER_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
extern "C" {
#endif

// Registers korvel with the engine whose plugin registrar this is: the
// method channel "korvel" then answers "getPlatformVersion" and "pythonCall".
// A Flutter app's generated plugin registrant calls it once per engine.
FLUTTER_PLUGIN_EXPORT void KorvelPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // PLUGIN_INCLUDE_KORVEL_KORVEL_PLUGIN_C_API_H_
