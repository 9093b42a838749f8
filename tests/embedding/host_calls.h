/*
 * Spells the host function names once, so that the tests can compare the engine's recorded call
 * list, entry by entry and in order, with constants instead of repeated literals.
 */
#ifndef TESTS_EMBEDDING_HOST_CALLS_H_
#define TESTS_EMBEDDING_HOST_CALLS_H_

// The names under which the test engine records the C API calls made to it.

namespace korvel_test {

inline constexpr char kGetMessenger[] =
    "FlutterDesktopPluginRegistrarGetMessenger";
inline constexpr char kGetTextureRegistrar[] =
    "FlutterDesktopRegistrarGetTextureRegistrar";
inline constexpr char kGetView[] = "FlutterDesktopPluginRegistrarGetView";
inline constexpr char kSetDestructionHandler[] =
    "FlutterDesktopPluginRegistrarSetDestructionHandler";
inline constexpr char kAddRef[] = "FlutterDesktopMessengerAddRef";
inline constexpr char kRelease[] = "FlutterDesktopMessengerRelease";
inline constexpr char kLock[] = "FlutterDesktopMessengerLock";
inline constexpr char kUnlock[] = "FlutterDesktopMessengerUnlock";
inline constexpr char kIsAvailable[] = "FlutterDesktopMessengerIsAvailable";
inline constexpr char kSendResponse[] = "FlutterDesktopMessengerSendResponse";
// A recorded entry for this call is longer than the constant: the tests expect the channel name
// after it, and " (cleared)" as well when the handler is null.
inline constexpr char kSetCallback[] = "FlutterDesktopMessengerSetCallback";

}  // namespace korvel_test

#endif  // TESTS_EMBEDDING_HOST_CALLS_H_
