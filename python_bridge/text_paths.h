#ifndef PYTHON_BRIDGE_TEXT_PATHS_H_
#define PYTHON_BRIDGE_TEXT_PATHS_H_

// Conversions between UTF-8 texts and platform paths, the path queries the
// bridge makes, and the texts of their failures. No Python here: this builds
// and is tested on Windows too. Every function may be called on any thread.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvel {

// A failure of the functions below. Its what() is korvel's own text, and
// always valid UTF-8: what failed, the text or path concerned (as
// DisplayText or DisplayPath write it) and, where the system gave one, the
// system's reason as SystemErrorText writes it. code() is the system's
// error code.
class PathError : public std::system_error {
 public:
  PathError(const std::error_code& code, std::string message);

  const char* what() const noexcept override;

 private:
  std::string message_;
};

// The system's text for `code` as UTF-8, with no trailing period or line
// break. On Windows, for codes of the system category, FormatMessageW's text
// converted here (the runtime library's own text is in the ANSI code page);
// elsewhere the category's message. Throws nothing but std::bad_alloc.
std::string SystemErrorText(const std::error_code& code);

// `text` as it may stand in a message: valid UTF-8 passes unchanged, every
// byte that is not part of valid UTF-8, and every NUL, is written as \xNN.
std::string DisplayText(const std::string& text);

// `path` as it may stand in a message, as valid UTF-8. On Windows an
// unpaired surrogate is written as \uXXXX; elsewhere the bytes go through
// DisplayText. Throws nothing but std::bad_alloc.
std::string DisplayPath(const std::filesystem::path& path);

// A UTF-8 text as a platform path. A NUL anywhere in the text throws
// PathError (no file name holds one, and the system would read the name only
// up to it). On Windows the text is decoded as strict UTF-8 into UTF-16, and
// invalid UTF-8 throws PathError carrying the system's error code. Elsewhere
// the bytes are the path.
std::filesystem::path PathFromUtf8(const std::string& text);

// A platform path as UTF-8 text. On Windows an unpaired surrogate throws
// PathError carrying the system's error code.
std::string Utf8FromPath(const std::filesystem::path& path);

// `path` in the one form the bridge gives a file or folder it works with:
// absolute (against the working folder of the moment, when it is relative),
// lexically normal, and with no trailing separator unless it is a root. So
// "A/.", "A//" and "A/x/.." are "A". Throws PathError when the working
// folder cannot be had.
std::filesystem::path NormalPath(const std::filesystem::path& path);

// What stands at a path, following links.
enum class EntryKind {
  kAbsent,
  kFile,
  kFolder,
  kPipe,  // a FIFO, or a named pipe on Windows
  kSocket,
  kCharacterDevice,  // /dev/zero, or NUL and CON on Windows
  kBlockDevice,
  kOther,
};

// What stands at `path`, following links and junctions. A link whose target
// is missing counts as absent. A status query that fails for another reason
// than absence (a link loop, a name too long, access denied) throws
// PathError, "Cannot examine <path>: <the system's reason>".
EntryKind KindOfEntry(const std::filesystem::path& path);

// Whether anything stands at `path`: KindOfEntry(path) != kAbsent.
bool EntryExists(const std::filesystem::path& path);

// What a kind is called in a message: "a file", "a pipe", ...
const char* EntryKindName(EntryKind kind);

// The name a module loaded from `path` gets: its file name up to the first
// colon on Windows (what follows names an alternate data stream), less the
// longest of `suffixes` it ends with and that leaves a name; for a file name
// that ends with none of them, less its extension. With the interpreter's
// suffixes, "fast.cpython-313-x86_64-linux-gnu.so" -> "fast", "main.py" ->
// "main", "tools.extra.py" -> "tools.extra", "algo.txt" -> "algo",
// ".hidden" -> ".hidden".
std::filesystem::path ModuleStem(
    const std::filesystem::path& path,
    const std::vector<std::filesystem::path>& suffixes);

}  // namespace korvel

#endif  // PYTHON_BRIDGE_TEXT_PATHS_H_
