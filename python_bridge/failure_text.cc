#include "python_bridge/failure_text.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace py = pybind11;

namespace korvel::internal {
namespace {

constexpr char kTracebackHeading[] = "\n\nAt:\n";
constexpr char kFrameIndent[] = "  ";
// How many times a repeated line is shown before it is counted: CPython's
// traceback shows three.
constexpr size_t kRepeatsShown = 3;
constexpr char kRepeatedStart[] = "  [Previous line repeated ";
constexpr char kRepeatedEnd[] = " more times]\n";
constexpr char kRepeatedOnceEnd[] = " more time]\n";
constexpr char kMoreFramesStart[] = "  [";
constexpr char kMoreFramesEnd[] = " more frames]\n";
// What CPython's traceback shows for a message whose str() raised.
constexpr char kStrFailed[] = "<exception str() failed>";
constexpr char kNoteFailed[] = "<note str() failed>";
// Ends a text that was cut: "[... cut: 10485760 characters in all]".
constexpr char kCutStart[] = " [... cut: ";
constexpr char kCharactersEnd[] = " characters in all]";
constexpr char kBytesStart[] = "\n[... cut: ";
constexpr char kBytesEnd[] = " bytes in all]";
// The message and its notes take at most this much of the text, so that the
// traceback has room.
constexpr size_t kMaxMessageBytes = kMaxFailureTextBytes / 2;

// The length of the longest start of `text` no longer than `limit` bytes
// that does not end inside a UTF-8 sequence.
size_t Utf8Prefix(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t end = limit;
  // A continuation byte (10xxxxxx) belongs to the sequence before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return end;
}

// Appends the str `text` as UTF-8 ("backslashreplace" for what cannot be),
// at most `budget` bytes of it, cut with a note of its length when longer.
// Returns false when it cannot be encoded (the error is cleared).
bool AppendStr(std::string& out, PyObject* text, size_t budget) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  // No character is less than a byte: a start this long is enough.
  const Py_ssize_t kept = std::min(length, static_cast<Py_ssize_t>(budget));
  py::object part = py::reinterpret_steal<py::object>(
      kept == length ? py::handle(text).inc_ref().ptr()
                     : PyUnicode_Substring(text, 0, kept));
  py::object bytes =
      part ? py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(
                 part.ptr(), "utf-8", "backslashreplace"))
           : py::object();
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  std::string encoded(PyBytes_AS_STRING(bytes.ptr()),
                      static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  const size_t end = Utf8Prefix(encoded, budget);
  out.append(encoded, 0, end);
  if (kept < length || end < encoded.size()) {
    out += kCutStart + std::to_string(length) + kCharactersEnd;
  }
  return true;
}

// Appends str(`object`) (its repr with `repr`) as AppendStr does, or
// `failed` when it has none.
void AppendStrOf(std::string& out, PyObject* object, size_t budget,
                 const char* failed, bool repr = false) {
  py::object text = py::reinterpret_steal<py::object>(
      repr                      ? PyObject_Repr(object)
      : PyUnicode_Check(object) ? py::handle(object).inc_ref().ptr()
                                : PyObject_Str(object));
  if (!text) PyErr_Clear();
  if (!text || !AppendStr(out, text.ptr(), budget)) out += failed;
}

// The type's name, the message and the notes, in about kMaxMessageBytes.
void AppendMessage(std::string& out, const py::error_already_set& error) {
  const size_t start = out.size();
  out += reinterpret_cast<PyTypeObject*>(error.type().ptr())->tp_name;
  PyObject* value = error.value().ptr();
  if (value == nullptr) return;
  std::string message;
  AppendStrOf(message, value, kMaxMessageBytes, kStrFailed);
  if (!message.empty()) out += ": " + message;
  py::object notes = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(value, "__notes__"));
  if (!notes) PyErr_Clear();
  if (!notes || notes.is_none()) return;
  const auto append_note = [&](PyObject* note, bool repr) {
    const size_t used = out.size() - start;
    out += '\n';
    AppendStrOf(out, note,
                used < kMaxMessageBytes ? kMaxMessageBytes - used : 0,
                kNoteFailed, repr);
  };
  // As CPython's traceback shows them: the str of each in a sequence, else
  // the repr of what stands there.
  py::object items = py::reinterpret_steal<py::object>(
      PySequence_Check(notes.ptr()) && !PyUnicode_Check(notes.ptr()) &&
              !PyBytes_Check(notes.ptr())
          ? PySequence_Fast(notes.ptr(), "")
          : nullptr);
  if (!items) {
    PyErr_Clear();
    append_note(notes.ptr(), /*repr=*/true);
    return;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    append_note(PySequence_Fast_GET_ITEM(items.ptr(), i), /*repr=*/false);
  }
}

// Traceback entries in a row that show as the same line.
struct SameLine {
  // Borrowed: the traceback's frames hold them.
  PyCodeObject* code = nullptr;
  int line = 0;
  size_t count = 0;
};

void AppendLines(std::string& out, const SameLine& same) {
  std::string line = kFrameIndent;
  AppendStrOf(line, same.code->co_filename, kMaxMessageBytes, "?");
  line += '(' + std::to_string(same.line) + "): ";
  AppendStrOf(line, same.code->co_name, kMaxMessageBytes, "?");
  line += '\n';
  for (size_t i = 0; i < std::min(same.count, kRepeatsShown); ++i) {
    out += line;
  }
  if (same.count > kRepeatsShown) {
    const size_t more = same.count - kRepeatsShown;
    out += kRepeatedStart + std::to_string(more) +
           (more == 1 ? kRepeatedOnceEnd : kRepeatedEnd);
  }
}

// The traceback's lines, innermost first. Its entries run from the
// outermost frame to the innermost; of an endless recursion's million, only
// the edges are kept, so the walk costs little more than reading them.
void AppendTraceback(std::string& out, PyObject* trace) {
  std::vector<SameLine> outermost;
  std::deque<SameLine> innermost;
  size_t hidden = 0;
  auto keep = [&](const SameLine& same) {
    if (outermost.size() < kEdgeFrames) {
      outermost.push_back(same);
      return;
    }
    innermost.push_back(same);
    if (innermost.size() > kEdgeFrames) {
      hidden += innermost.front().count;
      innermost.pop_front();
    }
  };
  SameLine current;
  int current_offset = -1;
  for (auto* entry = reinterpret_cast<PyTracebackObject*>(trace);
       entry != nullptr; entry = entry->tb_next) {
    PyCodeObject* code = PyFrame_GetCode(entry->tb_frame);
    Py_DECREF(code);  // the frame holds it
    if (code == current.code && entry->tb_lasti == current_offset) {
      ++current.count;
      continue;
    }
    const int line = entry->tb_lineno != -1
                         ? entry->tb_lineno
                         : PyCode_Addr2Line(code, entry->tb_lasti);
    current_offset = entry->tb_lasti;
    if (code == current.code && line == current.line) {
      ++current.count;
      continue;
    }
    if (current.count > 0) keep(current);
    current = SameLine{code, line, 1};
  }
  if (current.count > 0) keep(current);
  for (auto same = innermost.rbegin(); same != innermost.rend(); ++same) {
    AppendLines(out, *same);
  }
  if (hidden > 0) {
    out += kMoreFramesStart + std::to_string(hidden) + kMoreFramesEnd;
  }
  for (auto same = outermost.rbegin(); same != outermost.rend(); ++same) {
    AppendLines(out, *same);
  }
}

}  // namespace

std::string PythonErrorText(const py::error_already_set& error) {
  std::string text;
  AppendMessage(text, error);
  PyObject* trace = error.trace().ptr();
  if (trace != nullptr && PyTraceBack_Check(trace)) {
    text += kTracebackHeading;
    AppendTraceback(text, trace);
  }
  BoundFailureText(text);
  return text;
}

PythonErrorParts PythonErrorPartsOf(const py::error_already_set& error) {
  PythonErrorParts parts;
  std::string text;
  AppendMessage(text, error);
  parts.type = reinterpret_cast<PyTypeObject*>(error.type().ptr())->tp_name;
  size_t start = std::min(parts.type.size(), text.size());
  if (text.compare(start, 2, ": ") == 0) {
    start += 2;
  } else if (text.compare(start, 1, "\n") == 0) {
    start += 1;
  }
  parts.message = text.substr(start);
  PyObject* trace = error.trace().ptr();
  if (trace == nullptr || !PyTraceBack_Check(trace)) return parts;
  std::string lines;
  AppendTraceback(lines, trace);
  size_t used = parts.type.size() + parts.message.size();
  size_t begin = 0;
  size_t left_out = 0;
  // Room for the last line that counts what was left out.
  constexpr size_t kCountRoom = 64;
  while (begin < lines.size()) {
    size_t end = lines.find('\n', begin);
    if (end == std::string::npos) end = lines.size();
    size_t from = begin;
    if (lines.compare(from, 2, kFrameIndent) == 0) from += 2;
    if (left_out == 0 &&
        used + (end - from) + kCountRoom <= kMaxFailureTextBytes) {
      parts.traceback.push_back(lines.substr(from, end - from));
      used += end - from;
    } else {
      ++left_out;
    }
    begin = end + 1;
  }
  if (left_out > 0) {
    parts.traceback.push_back("[" + std::to_string(left_out) +
                              " more lines cut]");
  }
  return parts;
}

void BoundFailureText(std::string& text) {
  if (text.size() <= kMaxFailureTextBytes) return;
  const std::string note =
      kBytesStart + std::to_string(text.size()) + kBytesEnd;
  text.resize(Utf8Prefix(text, kMaxFailureTextBytes - note.size()));
  text += note;
}

}  // namespace korvel::internal
