#ifndef PYTHON_BRIDGE_TEXT_PATHS_H_
#define PYTHON_BRIDGE_TEXT_PATHS_H_

// Conversions between UTF-8 texts and platform paths, the path queries the
// bridge makes, and the texts of their failures. No Python here: this builds
// and is tested on Windows too. Every function may be called on any thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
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

// `path` lexically normal, with the platform's separators. On Windows a
// share's path (\\server\share\...) keeps its two leading separators,
// which this C++ library's own lexically_normal takes for one (a path rooted
// on the current drive), and a device-namespace path (\\?\C:\...) stays as
// it is, as the system takes it. Throws nothing but std::bad_alloc.
std::filesystem::path LexicallyNormal(const std::filesystem::path& path);

// Whether `path` is absolute, on Windows a share's path and a
// device-namespace path included (which this C++ library's is_absolute
// denies). Throws nothing.
bool IsAbsolutePath(const std::filesystem::path& path);

// `path` as korvel's own file operations hand it to the system. On Windows
// a path of MAX_PATH (260) characters or more, which the system refuses by
// its plain name unless long paths are enabled for the process, in its
// extended-length form: absolute, lexically normal, "\\?\" in front
// ("\\?\UNC\" for a share); a shorter one, or one already in a form of
// the device namespace, unchanged. Elsewhere `path` unchanged. Throws
// nothing but std::bad_alloc.
std::filesystem::path SystemPath(const std::filesystem::path& path);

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

// What the last full examination of one entry found, so that a later
// question about the same entry can skip the open: on Windows telling a file
// from a device or a pipe takes an open of the entry, many times the cost of
// its attributes. Give one memo one path. Safe to use from several threads at
// once. Elsewhere one status query answers everything and the memo stays
// unused.
class EntryKindMemo {
 public:
  EntryKindMemo() = default;
  EntryKindMemo(const EntryKindMemo&) = delete;
  EntryKindMemo& operator=(const EntryKindMemo&) = delete;

  // How many times an entry was examined in full (opened) through this memo.
  // Throws nothing.
  uint64_t FullExaminations() const;

  // What the attribute query said of the entry, compared before the
  // remembered kind is believed.
  struct Attributes {
    uint32_t attributes = 0;
    uint64_t creation_time = 0;
    uint64_t last_write_time = 0;
    uint64_t size = 0;

    bool operator==(const Attributes& other) const {
      return attributes == other.attributes &&
             creation_time == other.creation_time &&
             last_write_time == other.last_write_time && size == other.size;
    }
  };

  // The remembered kind when `now` is what was seen with it; kAbsent (never
  // remembered) otherwise. Throws nothing.
  EntryKind Recall(const Attributes& now) const;
  // Remembers `kind`, examined in full, for an entry whose attributes were
  // `seen` before it was opened. Throws nothing.
  void Remember(const Attributes& seen, EntryKind kind);
  // Forgets the kind. Throws nothing.
  void Forget();
  // Counts one full examination. Throws nothing.
  void CountExamination();

 private:
  mutable std::mutex mutex_;
  Attributes seen_;
  EntryKind kind_ = EntryKind::kAbsent;
  uint64_t full_examinations_ = 0;
};

// What stands at `path`, following links and junctions. A link whose target
// is missing counts as absent. A status query that fails for another reason
// than absence (a link loop, a name too long, access denied) throws
// PathError, "Cannot examine <path>: <the system's reason>".
//
// With a `memo` (always given the same path), on Windows an entry that is no
// folder and no reparse point, and whose attributes, creation and last-write
// times and size are those seen at the memo's last full examination, keeps
// the kind found then, without the open; anything else is examined in full as
// without a memo and remembered again. The answers and failures are the same
// as without one, save for an entry replaced in between by one of another
// kind with all of those alike.
//
// On Windows a long path is examined in its SystemPath form. An entry that
// only that form reaches, and its plain name does not (a process without
// Windows' long paths, or a name that ends in a dot or a space), throws
// PathError "Python cannot import from <path>: ...": CPython opens files by
// their plain names. Any thread.
EntryKind KindOfEntry(const std::filesystem::path& path,
                      EntryKindMemo* memo = nullptr);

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
