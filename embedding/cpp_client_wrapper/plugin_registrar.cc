#include "include/flutter/plugin_registrar.h"

#include <utility>

#include "binary_messenger_impl.h"
#include "texture_registrar_impl.h"

namespace flutter {

PluginRegistrar::PluginRegistrar(
    FlutterDesktopPluginRegistrarRef core_registrar)
    : registrar_(core_registrar) {
  messenger_ = std::make_unique<BinaryMessengerImpl>(
      FlutterDesktopPluginRegistrarGetMessenger(registrar_));
  texture_registrar_ = std::make_unique<TextureRegistrarImpl>(
      FlutterDesktopRegistrarGetTextureRegistrar(registrar_));
}

PluginRegistrar::~PluginRegistrar() {
  // Plugins first: their destructors may still use the messenger, and the
  // handlers in the messenger may point to them.
  ClearPlugins();
  messenger_.reset();
  texture_registrar_.reset();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.insert(std::move(plugin));
}

void PluginRegistrar::ClearPlugins() {
  // Moved out first, so that a plugin touching the registrar while it goes
  // finds an empty set rather than one being destroyed.
  std::set<std::unique_ptr<Plugin>> plugins = std::move(plugins_);
  plugins_.clear();
  plugins.clear();
}

PluginRegistrarManager::PluginRegistrarManager() = default;

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  // Never freed: the engine may destroy a registrar at any time until exit.
  static auto* const instance = new PluginRegistrarManager();
  return instance;
}

void PluginRegistrarManager::Reset() {
  auto registrars = std::move(registrars_);
  registrars_.clear();
  registrars.clear();
}

void PluginRegistrarManager::OnRegistrarDestroyed(
    FlutterDesktopPluginRegistrarRef registrar) {
  PluginRegistrarManager* manager = GetInstance();
  auto entry = manager->registrars_.find(registrar);
  if (entry == manager->registrars_.end()) {
    return;
  }
  // Out of the table before it is destroyed, so that nothing the wrapper's
  // destruction does can reach it through the table.
  std::unique_ptr<PluginRegistrar> wrapper = std::move(entry->second);
  manager->registrars_.erase(entry);
}

}  // namespace flutter
