/*
 * Turns a configured folder into a loaded and checked CPython library. RuntimeFolder makes the
 * folder absolute, ChooseRuntime probes files through LoaderSystem to settle the library, its home
 * and its layout, and LoadRuntime loads that choice and tests its symbols and version. They run in
 * that order, each on what the one before gave. Nothing is kept between calls: a result is written
 * to its out parameter only on success, and a failure fills `error` instead.
 */
#include "plugin/runtime_loader.h"

#include <string>
#include <vector>

#include "python_bridge/text_paths.h"

namespace korvel {
namespace {

// The runtime's files, relative to its folder.
#if defined(_WIN32)
constexpr wchar_t kLibraryName[] = L"python313.dll";
constexpr wchar_t kPathFileName[] = L"python313._pth";
constexpr wchar_t kStandardLibraryLandmark[] = L"Lib\\os.py";
#else
// The name includes the lib folder here, so the library's parent folder is not the runtime's home
// as it is on Windows.
constexpr char kLibraryName[] = "lib/libpython3.13.so.1.0";
// CPython reads ._pth files on Windows only.
constexpr char kPathFileName[] = "";
constexpr char kStandardLibraryLandmark[] = "lib/python3.13/os.py";
#endif

// What the bridge calls to start the interpreter, and the version datum.
constexpr const char* kRequiredFunctions[] = {
    "Py_InitializeFromConfig", "PyConfig_InitIsolatedConfig",
    "PyConfig_SetString", "PyConfig_Clear"};
constexpr char kVersionSymbol[] = "Py_Version";
constexpr unsigned long kMajorMinor = 0x030D;  // 3.13

// The messages, completed with paths and the system's reasons.
constexpr char kNoLibrary[] = " was not found: ";
constexpr char kNeither[] = "neither ";
constexpr char kNoLibraryNor[] = " nor ";
constexpr char kNoLibraryEnd[] = " exists";
constexpr char kDoesNotExist[] = " does not exist";
constexpr char kNoStandardLibrary[] = "The Python runtime in ";
constexpr char kNoStandardLibraryMiddle[] =
    " has no standard library: neither ";
constexpr char kNoStandardLibraryOnly[] = " has no standard library: ";
constexpr char kIsMissing[] = " is missing";
constexpr char kPathFileNamesNone[] = " has no standard library: none of ";
constexpr char kPathFileNamed[] = ", named by ";
constexpr char kPathFileNamesNoneEnd[] =
    ", is there (a zip, or a folder with os.py)";
constexpr char kPathFileUnreadable[] = " cannot be read";
constexpr char kListSeparator[] = ", ";
constexpr char kNoEntries[] = "the paths (it names none)";
// The standard library's landmark in a folder a ._pth names.
constexpr char kLandmarkInFolder[] = "os.py";
constexpr char kCannotLoad[] = "Could not load ";
constexpr char kNotCPython[] = " is not CPython 3.13: it lacks ";
constexpr char kWrongVersion[] = " is not CPython 3.13: its version is ";

// For messages only, never for opening a file, so a fixed text can stand in for a path that does
// not convert and the error is still reported.
std::string Text(const std::filesystem::path& path) {
  try {
    return Utf8FromPath(path);
  } catch (const std::exception&) {
    return "(a path that is not valid Unicode)";
  }
}

// The paths a ._pth file's text names, as CPython reads it: a line each
// (UTF-8, a byte-order mark allowed), blank lines, comments and "import"
// lines left out, each relative to `folder` unless absolute.
std::vector<std::filesystem::path> PathFileEntries(
    const std::string& text, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  // rfind with position 0 tests the start of the text alone. A byte-order mark is three bytes,
  // which would otherwise become part of the first path.
  size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  // A last line without a newline sets start to size + 1, which ends the loop: for "a\nb" start
  // goes 0, 2, 4. An empty text gives one blank line, skipped below.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // The '\r' counts as blank so that files with Windows line ends work: "  Lib\r" has first 2
    // and last 4, which leaves "Lib".
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    // Tested after trimming, so an indented comment is left out too. The space after "import"
    // matters: a folder called "importlib" is still a path.
    if (line[0] == '#' || line.rfind("import ", 0) == 0) continue;
    // One try for each line: an entry that cannot be converted is dropped and the others still
    // count.
    try {
      const std::filesystem::path entry = PathFromUtf8(line).make_preferred();
      entries.push_back(entry.is_absolute() ? entry : folder / entry);
    } catch (const std::exception&) {
      // Not a path CPython could use either.
    }
  }
  return entries;
}

// Whether one of the paths the ._pth at `path_file` names holds the
// standard library; otherwise `error` says which were looked at.
bool PathFileNamesAStandardLibrary(const std::filesystem::path& path_file,
                                   const std::filesystem::path& home,
                                   LoaderSystem& system, std::string& error) {
  std::string text;
  if (!system.ReadFile(path_file, text)) {
    error = kNoStandardLibrary + Text(home) + kNoStandardLibraryOnly +
            Text(path_file) + kPathFileUnreadable;
    return false;
  }
  std::string looked_at;
  for (const std::filesystem::path& entry :
       PathFileEntries(text, path_file.parent_path())) {
    // One hit is enough. A file is accepted as the zip without being opened; a folder must hold
    // os.py.
    if (system.IsFile(entry) || system.IsFile(entry / kLandmarkInFolder)) {
      return true;
    }
    if (!looked_at.empty()) looked_at += kListSeparator;
    looked_at += Text(entry);
  }
  if (looked_at.empty()) looked_at = kNoEntries;
  error = kNoStandardLibrary + Text(home) + kPathFileNamesNone + looked_at +
          kPathFileNamed + Text(path_file) + kPathFileNamesNoneEnd;
  return false;
}

}  // namespace

std::filesystem::path RuntimeLibraryName() {
  return std::filesystem::path(kLibraryName).make_preferred();
}

std::filesystem::path RuntimeFolder(
    const std::filesystem::path& folder,
    const std::filesystem::path& executable_folder) {
  // Must come before the join below: executable_folder / "" would turn "no folder given" into the
  // executable's folder.
  if (folder.empty()) return folder;
  std::filesystem::path normal =
      LexicallyNormal(IsAbsolutePath(folder) ? folder
                                             : executable_folder / folder)
          .make_preferred();
  // A trailing separator shows as an empty file name, and parent_path drops it: "/opt/py/" becomes
  // "/opt/py". A bare root has no relative part and is kept as it is.
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool ChooseRuntime(const std::filesystem::path& python_folder,
                   const std::filesystem::path& executable_folder,
                   LoaderSystem& system, RuntimeChoice& choice,
                   std::string& error) {
  const std::filesystem::path name = RuntimeLibraryName();
  // Filled here and moved to `choice` at the end, so a failure leaves the caller's object as it
  // was.
  RuntimeChoice chosen;
  std::string not_found;
  if (!python_folder.empty()) {
    const std::filesystem::path library = python_folder / name;
    if (system.IsFile(library)) {
      chosen.library = library;
      // The folder itself, not the library's parent, which may be a lib folder below it.
      chosen.home = python_folder;
    } else {
      not_found = Text(library);
    }
  }
  // Only a missing library leads to the executable's folder. A python_folder that has the library
  // but no standard library fails below, with no second try.
  if (chosen.library.empty()) {
    const std::filesystem::path library = executable_folder / name;
    if (!system.IsFile(library)) {
      // Reads "<name> was not found: <path> does not exist" when one folder was looked at, and
      // "neither <path> nor <path> exists" when both were.
      error = Text(name.filename()) + kNoLibrary +
              (not_found.empty() ? Text(library) + kDoesNotExist
                                 : kNeither + not_found + kNoLibraryNor +
                                       Text(library) + kNoLibraryEnd);
      return false;
    }
    chosen.library = library;
    chosen.home = executable_folder;
  }

  const std::filesystem::path landmark =
      chosen.home /
      std::filesystem::path(kStandardLibraryLandmark).make_preferred();
  const std::filesystem::path path_file =
      chosen.library.parent_path() / std::filesystem::path(kPathFileName);
  // The ._pth is tested before the landmark and decides alone: when it names no standard library
  // the choice fails, even if os.py lies in the full installation's place. Where the platform has
  // no such file, the empty name skips this branch.
  if (!std::filesystem::path(kPathFileName).empty() &&
      system.IsFile(path_file)) {
    // CPython would otherwise fail to start with a text that names none of
    // it ("error reading frozen getpath.py" when python313.zip is gone).
    if (!PathFileNamesAStandardLibrary(path_file, chosen.home, system, error)) {
      return false;
    }
    chosen.layout = RuntimeLayout::kEmbeddable;
  } else if (system.IsFile(landmark)) {
    chosen.layout = RuntimeLayout::kFullInstallation;
  } else {
    error = kNoStandardLibrary + Text(chosen.home);
    if (std::filesystem::path(kPathFileName).empty()) {
      error += kNoStandardLibraryOnly + Text(landmark) + kIsMissing;
    } else {
      error += kNoStandardLibraryMiddle + Text(path_file) + kNoLibraryNor +
               Text(landmark) + kNoLibraryEnd;
    }
    return false;
  }
  choice = std::move(chosen);
  return true;
}

bool LoadRuntime(const RuntimeChoice& choice, LoaderSystem& system,
                 LoadedRuntime& loaded, std::string& error) {
  std::string reason;
  void* library = system.Load(choice.library, reason);
  if (library == nullptr) {
    error = kCannotLoad + Text(choice.library) + ": " + reason;
    return false;
  }
  // Each failure from here on unloads the library before it returns, so `loaded` never receives a
  // handle that failed a check.
  for (const char* function : kRequiredFunctions) {
    if (system.Symbol(library, function) == nullptr) {
      system.Unload(library);
      error = Text(choice.library) + kNotCPython + function;
      return false;
    }
  }
  const void* version_datum = system.Symbol(library, kVersionSymbol);
  if (version_datum == nullptr) {
    system.Unload(library);
    error = Text(choice.library) + kNotCPython + kVersionSymbol;
    return false;
  }
  // Py_Version is an exported `const unsigned long` of this platform's ABI.
  const unsigned long version =
      *static_cast<const unsigned long*>(version_datum);
  // The shift drops micro and release: 0x030D02F0 gives 0x030D and passes, while 0x030C04F0 gives
  // 0x030C and is reported as 3.12.
  if ((version >> 16) != kMajorMinor) {
    // `version` is a copy, so the message can use it after the unload; version_datum points into
    // the library and cannot be read any more.
    system.Unload(library);
    error = Text(choice.library) + kWrongVersion +
            std::to_string(version >> 24) + "." +
            std::to_string((version >> 16) & 0xFF);
    return false;
  }
  loaded.choice = choice;
  loaded.library = library;
  loaded.version = version;
  return true;
}

}  // namespace korvel
