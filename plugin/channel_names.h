#ifndef PLUGIN_CHANNEL_NAMES_H_
#define PLUGIN_CHANNEL_NAMES_H_

// What the Dart side of korvel sees: the channel, its methods, the keys of
// "pythonCall" and the codes of its error replies.

namespace korvel {

inline constexpr char kChannelName[] = "korvel";

inline constexpr char kGetPlatformVersionMethod[] = "getPlatformVersion";
inline constexpr char kPythonCallMethod[] = "pythonCall";
// "pythonCall" with any codec value as "input" and as the reply, and
// failures as error replies with codes of their own (below).
inline constexpr char kPythonInvokeMethod[] = "pythonInvoke";
// Cancels the engine's calls; replies with how many (an integer). With the
// arguments {"callId": id}, only that call, queued or running: 1 or 0.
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
// Optional: the call's number (an integer the Dart side draws, unique among
// the engine's calls that have not ended), which its events carry and
// "pythonCancel" names.
inline constexpr char kCallIdKey[] = "callId";
// Optional, with "callId": true sends what the script writes to sys.stdout
// and sys.stderr during the call as events.
inline constexpr char kCaptureOutputKey[] = "captureOutput";

// The event channel of calls made with a "callId" (plugin/event_stream.h),
// the methods of Flutter's event channel protocol, and the keys of an event.
inline constexpr char kEventsChannelName[] = "korvel/events";
inline constexpr char kListenEventsMethod[] = "listen";
inline constexpr char kCancelEventsMethod[] = "cancel";
inline constexpr char kOutputKey[] = "output";
inline constexpr char kOutputStreamKey[] = "stream";
inline constexpr char kOutputTextKey[] = "text";
inline constexpr char kStdoutStream[] = "stdout";
inline constexpr char kStderrStream[] = "stderr";
inline constexpr char kProgressKey[] = "progress";
inline constexpr char kProgressValueKey[] = "value";
inline constexpr char kProgressTextKey[] = "text";

// The entries of a "pythonInvoke" failure's details: a Python error's type
// name, message and frames; a value's type and place.
inline constexpr char kDetailsTypeKey[] = "type";
inline constexpr char kDetailsMessageKey[] = "message";
inline constexpr char kDetailsTracebackKey[] = "traceback";
inline constexpr char kDetailsWhereKey[] = "where";

// The interpreter could not be started; the message says why.
inline constexpr char kPythonInitFailedCode[] = "PY_INIT_FAILED";
// A "pythonCall" whose arguments are not the map of five strings (or whose
// "callId" is in use), or a "pythonCancel" whose "callId" is no integer.
inline constexpr char kBadArgumentsCode[] = "BAD_ARGS";
// Something unforeseen (memory exhausted) kept the call from its reply.
inline constexpr char kInternalErrorCode[] = "INTERNAL_ERROR";
// The call ran longer than its "timeoutMs"; the message names the limit.
inline constexpr char kTimeoutCode[] = "TIMEOUT";
// "pythonCancel" or the engine's shutdown ended the call before it was
// answered.
inline constexpr char kCancelledCode[] = "CANCELLED";

// The codes of "pythonInvoke" beside the ones above, each with the message
// and the details the README's failure table gives.
// The script raised: the message is "Type: text", the details
// {"type", "message", "traceback": [frames, innermost first]}.
inline constexpr char kPythonErrorCode[] = "PYTHON_ERROR";
// The script file is not there, or is not a file or a folder.
inline constexpr char kScriptNotFoundCode[] = "SCRIPT_NOT_FOUND";
// The texts name no path this system can have.
inline constexpr char kScriptPathInvalidCode[] = "SCRIPT_PATH_INVALID";
// Importing the script raised; details as for "PYTHON_ERROR".
inline constexpr char kScriptLoadFailedCode[] = "SCRIPT_LOAD_FAILED";
// The script has no `process`; details as for "PYTHON_ERROR".
inline constexpr char kProcessNotFoundCode[] = "PROCESS_NOT_FOUND";
// "input" holds what Python cannot hold (a list or a map as a map's key);
// details {"where"}.
inline constexpr char kBadInputCode[] = "BAD_INPUT";
// The result holds what korvel cannot send; details {"type", "where"}.
inline constexpr char kBadResultCode[] = "BAD_RESULT";

}  // namespace korvel

#endif  // PLUGIN_CHANNEL_NAMES_H_
