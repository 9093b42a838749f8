#ifndef PYTHON_BRIDGE_TEXT_PATHS_H_
#define PYTHON_BRIDGE_TEXT_PATHS_H_

// Conversions between UTF-8 texts and platform paths, and the path queries
// the bridge makes. No Python here: this builds and is tested on Windows too.

#include <filesystem>
#include <string>

namespace korvel {

// A UTF-8 text as a platform path. On Windows the text is decoded as strict
// UTF-8 into UTF-16; invalid UTF-8 throws std::system_error carrying the
// system's error code. Elsewhere the bytes are the path.
std::filesystem::path PathFromUtf8(const std::string& text);

// A platform path as UTF-8 text. On Windows an unpaired surrogate throws
// std::system_error carrying the system's error code.
std::string Utf8FromPath(const std::filesystem::path& path);

// Whether anything exists at `path`, following links: a file, a folder or
// any other entry. A link whose target is missing counts as absent. A status
// query that fails for another reason than absence (access denied, say)
// throws std::filesystem::filesystem_error for "exists" and `path`.
bool EntryExists(const std::filesystem::path& path);

// The name a module loaded from `path` gets: its file name up to the first
// colon on Windows (what follows names an alternate data stream), less its
// extension ("main.py" -> "main", "tools.extra.py" -> "tools.extra",
// ".hidden" -> ".hidden").
std::filesystem::path ModuleStem(const std::filesystem::path& path);

}  // namespace korvel

#endif  // PYTHON_BRIDGE_TEXT_PATHS_H_
