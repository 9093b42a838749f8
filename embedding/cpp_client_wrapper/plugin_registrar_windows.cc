#include "include/flutter/plugin_registrar_windows.h"

namespace flutter {

PluginRegistrarWindows::PluginRegistrarWindows(
    FlutterDesktopPluginRegistrarRef core_registrar)
    : PluginRegistrar(core_registrar) {
  FlutterDesktopViewRef view =
      FlutterDesktopPluginRegistrarGetView(registrar());
  if (view != nullptr) {
    view_ = std::make_unique<FlutterView>(view);
  }
}

PluginRegistrarWindows::~PluginRegistrarWindows() {
  // Before the view goes, which plugins may still use.
  ClearPlugins();
}

}  // namespace flutter
