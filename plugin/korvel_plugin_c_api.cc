/*
 * Turns the C registrar handle passed in by the host into the client wrapper's registrar, then
 * registers the plugin on that engine's messenger.
 */
#include "plugin/include/korvel/korvel_plugin_c_api.h"

#include <flutter/plugin_registrar_windows.h>

#include <exception>
#include <iostream>

#include "plugin/korvel_plugin.h"

void KorvelPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr) return;
  // Nothing may unwind into the host, which is C.
  try {
    // The manager owns this wrapper and keeps one per registrar handle, so it must not be deleted
    // here.
    flutter::PluginRegistrarWindows* wrapper =
        flutter::PluginRegistrarManager::GetInstance()
            ->GetRegistrar<flutter::PluginRegistrarWindows>(registrar);
    korvel::KorvelPlugin::RegisterWithRegistrar(
        wrapper, FlutterDesktopPluginRegistrarGetMessenger(registrar));
  } catch (const std::exception& e) {
    std::cerr << "korvel: registration failed: " << e.what() << std::endl;
  }
}
