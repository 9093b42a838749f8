#include "plugin/runtime_loader.h"

#include <string>

#include "python_bridge/text_paths.h"

namespace korvel {
namespace {

// The runtime's files, relative to its folder.
#if defined(_WIN32)
constexpr wchar_t kLibraryName[] = L"python313.dll";
constexpr wchar_t kPathFileName[] = L"python313._pth";
constexpr wchar_t kStandardLibraryLandmark[] = L"Lib\\os.py";
#else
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
constexpr char kNoLibrary[] = " was not found: neither ";
constexpr char kNoLibraryNor[] = " nor ";
constexpr char kNoLibraryEnd[] = " exists";
constexpr char kNoStandardLibrary[] = "The Python runtime in ";
constexpr char kNoStandardLibraryMiddle[] =
    " has no standard library: neither ";
constexpr char kNoStandardLibraryOnly[] = " has no standard library: ";
constexpr char kIsMissing[] = " is missing";
constexpr char kCannotLoad[] = "Could not load ";
constexpr char kNotCPython[] = " is not CPython 3.13: it lacks ";
constexpr char kWrongVersion[] = " is not CPython 3.13: its version is ";

std::string Text(const std::filesystem::path& path) {
  try {
    return Utf8FromPath(path);
  } catch (const std::exception&) {
    return "(a path that is not valid Unicode)";
  }
}

}  // namespace

std::filesystem::path RuntimeLibraryName() {
  return std::filesystem::path(kLibraryName).make_preferred();
}

bool ChooseRuntime(const std::filesystem::path& python_folder,
                   const std::filesystem::path& executable_folder,
                   LoaderSystem& system, RuntimeChoice& choice,
                   std::string& error) {
  const std::filesystem::path name = RuntimeLibraryName();
  RuntimeChoice chosen;
  std::string not_found;
  if (!python_folder.empty()) {
    const std::filesystem::path library = python_folder / name;
    if (system.IsFile(library)) {
      chosen.library = library;
      chosen.home = python_folder;
    } else {
      not_found = Text(library) + kNoLibraryNor;
    }
  }
  if (chosen.library.empty()) {
    const std::filesystem::path library = executable_folder / name;
    if (!system.IsFile(library)) {
      error = Text(name.filename()) + kNoLibrary + not_found + Text(library) +
              kNoLibraryEnd;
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
  if (!std::filesystem::path(kPathFileName).empty() &&
      system.IsFile(path_file)) {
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
  if ((version >> 16) != kMajorMinor) {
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
