#ifndef PLUGIN_KORVEL_PLUGIN_H_
#define PLUGIN_KORVEL_PLUGIN_H_

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/plugin_registrar_windows.h>

#include <memory>

namespace korvel {

// The plugin object of one engine. It holds no state: every call is answered
// from its own arguments and the process's one Python interpreter.
class KorvelPlugin : public flutter::Plugin {
 public:
  // Opens the channel "korvel" on the registrar's messenger, with its handler
  // forwarding to a new KorvelPlugin that the registrar then owns.
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);

  KorvelPlugin() = default;
  ~KorvelPlugin() override = default;

  KorvelPlugin(const KorvelPlugin&) = delete;
  KorvelPlugin& operator=(const KorvelPlugin&) = delete;

  // Answers one call with exactly one reply before returning. Throws nothing.
  void HandleMethodCall(
      const flutter::MethodCall<flutter::EncodableValue>& method_call,
      std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result);
};

}  // namespace korvel

#endif  // PLUGIN_KORVEL_PLUGIN_H_
