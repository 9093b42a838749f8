#ifndef PLUGIN_REPLY_TEXTS_H_
#define PLUGIN_REPLY_TEXTS_H_

// The texts korvel's Python thread says itself: the messages of its
// "TIMEOUT", "CANCELLED" and "PY_INIT_FAILED" replies and its log line. The
// channel's names and codes are in channel_names.h.

#include <string>
#include <string_view>

#include "plugin/channel_names.h"

namespace korvel {

// The messages of "TIMEOUT" and "CANCELLED" replies; the first is followed
// by the limit and kMillisecondsUnit.
inline constexpr char kTimeoutMessage[] =
    "pythonCall: the call ran longer than its limit of ";
inline constexpr char kMillisecondsUnit[] = " ms";
inline constexpr char kCancelledMessage[] =
    "pythonCall: cancelled by pythonCancel";
inline constexpr char kShutdownMessage[] =
    "pythonCall: cancelled by the engine's shutdown";

// `message`, one of the three above, naming the channel method `method` of
// the call it ends in place of "pythonCall". Throws std::bad_alloc.
inline std::string ForMethod(std::string_view method,
                             std::string_view message) {
  constexpr std::string_view kNamed = kPythonCallMethod;
  if (message.substr(0, kNamed.size()) != kNamed) return std::string(message);
  std::string named(method);
  named.append(message.substr(kNamed.size()));
  return named;
}
// A "PY_INIT_FAILED" message: the interpreter of an engine that was shut
// down has not finished its finalisation (a script's thread still runs), and
// the process can have one interpreter only. Logged after kInitFailedLine.
inline constexpr char kPreviousInterpreterMessage[] =
    "the interpreter of an engine shut down earlier is still being finalised "
    "(a script's non-daemon thread still runs)";
inline constexpr char kInitFailedLine[] = "Python init failed: ";

}  // namespace korvel

#endif  // PLUGIN_REPLY_TEXTS_H_
