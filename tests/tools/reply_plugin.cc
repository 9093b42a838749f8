// A stand-in plugin library for korvel_host's tests. It exports the same
// registration function as the korvel plugin and answers every message on
// "korvel" as the environment variable KORVEL_TEST_REPLY says, so that the
// host's replies other than korvel's own can be reached:
//   "none"      no handler on the channel, so no reply at all (the host's
//               exit status 4; a handler that never answers makes the host
//               wait for its reply as long as a script may take)
//   "empty"     the empty reply of a method that is not implemented (3)
//   "garbage"   bytes that are no reply envelope (4)

#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvel_test {
namespace {

void Answer(FlutterDesktopMessengerRef messenger,
            const FlutterDesktopMessage* message, void*) {
  const char* mode = std::getenv("KORVEL_TEST_REPLY");
  if (mode != nullptr && std::strcmp(mode, "garbage") == 0) {
    // Envelope kind 9 does not exist.
    const uint8_t garbage[] = {9, 1, 2, 3};
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                        garbage, sizeof(garbage));
    return;
  }
  FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                      nullptr, 0);
}

}  // namespace
}  // namespace korvel_test

extern "C" __attribute__((visibility("default"))) void
KorvelPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  const char* mode = std::getenv("KORVEL_TEST_REPLY");
  if (mode == nullptr || std::strcmp(mode, "none") == 0) return;
  FlutterDesktopMessengerSetCallback(
      FlutterDesktopPluginRegistrarGetMessenger(registrar), "korvel",
      korvel_test::Answer, nullptr);
}
