#ifndef PYTHON_BRIDGE_FAILURE_TEXT_H_
#define PYTHON_BRIDGE_FAILURE_TEXT_H_

// The text a failed call comes back with (and is logged with): a Python
// error as a person reads it, and the bound on every failure text.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace korvel::internal {

// The most bytes a failure text has. It goes to the app as the call's reply
// and to standard error, and a person reads it: 64 KiB holds a long message
// and the frames PythonErrorText keeps, with long paths. What it keeps out,
// an endless recursion's frames or a message of megabytes, would cost tens
// of megabytes twice and seconds of the Python thread.
inline constexpr size_t kMaxFailureTextBytes = 64 * 1024;

// Of a traceback, the lines of this many innermost and outermost frames stay
// (a frame repeated in a row counting as one); the frames between are
// counted.
inline constexpr size_t kEdgeFrames = 25;

// `error` as korvel words it: its type's name, then ": " and its message
// unless that is empty (as CPython prints it), each of its notes on a line of
// its own, and, when it has a traceback, an empty line, "At:" and a line per
// frame, innermost first ("  <file>(<line>): <function>"). As in CPython's
// traceback, a line that repeats more than three times in a row is shown
// three times and then counted ("  [Previous line repeated N more times]").
// Of the frames left, those of the kEdgeFrames innermost and outermost lines
// are shown and the rest counted ("  [N more frames]"); a long message keeps
// its beginning.
// Texts that are not valid UTF-8 show the bytes as Python's "backslashreplace"
// does. At most kMaxFailureTextBytes. Needs the GIL; reads only what the error
// holds (a message or note may run the script's __str__). Throws
// std::bad_alloc only.
std::string PythonErrorText(const pybind11::error_already_set& error);

// A Python error's parts, as PythonErrorText words them.
struct PythonErrorParts {
  // The type's name.
  std::string type;
  // The message and the notes, each on a line of its own; empty for none.
  std::string message;
  // The traceback's lines, innermost first, without their indent:
  // "<file>(<line>): <function>", and the lines that count repeats and left
  // out frames.
  std::vector<std::string> traceback;
};

// `error` in parts, bounded as PythonErrorText is: the three together hold at
// most kMaxFailureTextBytes (the traceback's outermost lines give way first,
// counted in a last line). Needs the GIL. Throws std::bad_alloc only.
PythonErrorParts PythonErrorPartsOf(const pybind11::error_already_set& error);

// Cuts `text`, when it is longer than kMaxFailureTextBytes, to that many
// bytes at most, at the end of a UTF-8 sequence, ending with a line that says
// so. Needs no GIL. Throws std::bad_alloc only.
void BoundFailureText(std::string& text);

}  // namespace korvel::internal

#endif  // PYTHON_BRIDGE_FAILURE_TEXT_H_
