#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_H_

#include <flutter_plugin_registrar.h>

#include <map>
#include <memory>
#include <set>

#include "binary_messenger.h"
#include "texture_registrar.h"

namespace flutter {

// What a registrar owns on a plugin's behalf.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// Wraps one engine's registrar handle and owns the plugins registered with it.
class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  virtual ~PluginRegistrar();

  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  BinaryMessenger* messenger() { return messenger_.get(); }
  TextureRegistrar* texture_registrar() { return texture_registrar_.get(); }

  // Keeps `plugin` until the registrar is destroyed.
  void AddPlugin(std::unique_ptr<Plugin> plugin);

 protected:
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

  // Destroys the plugins. Subclasses call it first in their destructor, so
  // that plugins go while everything they may use still exists.
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::unique_ptr<TextureRegistrar> texture_registrar_;
  std::set<std::unique_ptr<Plugin>> plugins_;
};

// The process's one table of registrar wrappers, one per registrar handle,
// each destroyed when the engine destroys its registrar.
class PluginRegistrarManager {
 public:
  // Created on first use and never freed.
  static PluginRegistrarManager* GetInstance();

  PluginRegistrarManager(const PluginRegistrarManager&) = delete;
  PluginRegistrarManager& operator=(const PluginRegistrarManager&) = delete;

  // The wrapper for `registrar_ref`, of type T (a PluginRegistrar) if it is
  // new. A T is built on every call and dropped if the handle already has a
  // wrapper.
  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    auto inserted =
        registrars_.emplace(registrar_ref, std::make_unique<T>(registrar_ref));
    FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref,
                                                       OnRegistrarDestroyed);
    return static_cast<T*>(inserted.first->second.get());
  }

  // Destroys every wrapper; for tests that run many engines in one process.
  void Reset();

 private:
  PluginRegistrarManager();

  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>>
      registrars_;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_H_
