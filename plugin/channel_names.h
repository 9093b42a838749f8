#ifndef PLUGIN_CHANNEL_NAMES_H_
#define PLUGIN_CHANNEL_NAMES_H_

// What the Dart side of korvel sees: the channel, its methods, the keys of
// "pythonCall" and the codes of its error replies.

namespace korvel {

inline constexpr char kChannelName[] = "korvel";

inline constexpr char kGetPlatformVersionMethod[] = "getPlatformVersion";
inline constexpr char kPythonCallMethod[] = "pythonCall";
// Cancels the engine's calls; replies with how many (an integer).
inline constexpr char kPythonCancelMethod[] = "pythonCancel";

inline constexpr char kAlgorithmFolderKey[] = "algorithmFolder";
inline constexpr char kPythonFolderKey[] = "pythonFolder";
inline constexpr char kAlgorithmNameKey[] = "algorithmName";
inline constexpr char kScriptNameKey[] = "scriptName";
inline constexpr char kInputKey[] = "input";
// Optional: how long the call may run once started, in milliseconds (an
// integer > 0).
inline constexpr char kTimeoutMsKey[] = "timeoutMs";
// Optional: which interpreter runs the call (interpreter_choice.h has its
// values).
inline constexpr char kInterpreterKey[] = "interpreter";

// The interpreter could not be started; the message says why.
inline constexpr char kPythonInitFailedCode[] = "PY_INIT_FAILED";
// A "pythonCall" whose arguments are not the map of five strings.
inline constexpr char kBadArgumentsCode[] = "BAD_ARGS";
// Something unforeseen (memory exhausted) kept the call from its reply.
inline constexpr char kInternalErrorCode[] = "INTERNAL_ERROR";
// The call ran longer than its "timeoutMs"; the message names the limit.
inline constexpr char kTimeoutCode[] = "TIMEOUT";
// "pythonCancel" or the engine's shutdown ended the call before it was
// answered.
inline constexpr char kCancelledCode[] = "CANCELLED";

}  // namespace korvel

#endif  // PLUGIN_CHANNEL_NAMES_H_
