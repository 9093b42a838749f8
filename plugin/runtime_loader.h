#ifndef PLUGIN_RUNTIME_LOADER_H_
#define PLUGIN_RUNTIME_LOADER_H_

// Finds and loads the CPython 3.13 runtime library by full path, before the
// library that imports it (the bridge) is loaded: "pythonFolder" when it
// holds the runtime, else the folder of the app's executable; never the
// system's search (PATH on Windows). Knows nothing of CPython but the names
// of its library, files and exported symbols. bridge_loader.cc calls it at
// the first start.
//
// A failure is a message naming what was not found where: the caller
// answers it as kPythonInitFailedCode.

#include <filesystem>
#include <memory>
#include <string>

#include "plugin/library_opener.h"

namespace korvel {

// Where the runtime's standard library comes from.
enum class RuntimeLayout {
  // CPython's embeddable package: its ._pth beside the library names the
  // search path (the standard library's zip among it).
  kEmbeddable,
  // A full installation: the standard library in a folder (Lib\os.py on
  // Windows, lib/python3.13/os.py elsewhere) under the runtime's home.
  kFullInstallation,
};

// The runtime chosen for loading.
struct RuntimeChoice {
  // The runtime library, by full path.
  std::filesystem::path library;
  // The folder the runtime lives in: the interpreter's home for a full
  // installation (the embeddable package's ._pth sets its own).
  std::filesystem::path home;
  RuntimeLayout layout = RuntimeLayout::kEmbeddable;
};

// The file names of a runtime, relative to its folder, on this platform.
std::filesystem::path RuntimeLibraryName();

// `folder` as the runtime is looked for and loaded from it: absolute (a
// relative folder taken against `executable_folder`, never against the
// working folder, which depends on how the app was started), lexically
// normal, with the platform's separators (backslashes on Windows) and no
// trailing one. Empty stays empty. Throws nothing but std::bad_alloc.
std::filesystem::path RuntimeFolder(
    const std::filesystem::path& folder,
    const std::filesystem::path& executable_folder);

// Chooses the runtime: `python_folder`'s when its library file is there,
// else `executable_folder`'s (both as RuntimeFolder gives them). Then its
// layout: embeddable when its ._pth is beside the library, a full
// installation when its standard library's os.py is there. Returns false
// with `error` set, naming the files not found and where, when neither
// folder has the library or the chosen one has no standard library: for the
// embeddable layout, when none of the paths its ._pth names is a file (the
// standard library's zip) or a folder holding os.py. An empty
// `python_folder` is not looked at.
bool ChooseRuntime(const std::filesystem::path& python_folder,
                   const std::filesystem::path& executable_folder,
                   LoaderSystem& system, RuntimeChoice& choice,
                   std::string& error);

// A runtime library loaded for the rest of the process (CPython cannot be
// unloaded once started); unloaded when the check fails.
struct LoadedRuntime {
  RuntimeChoice choice;
  void* library = nullptr;
  // Py_Version of the library: 0xMMmmPPRS (major, minor, micro, release).
  unsigned long version = 0;
};

// Loads `choice.library` and checks that it is CPython 3.13: it exports the
// functions the bridge starts it with and its Py_Version says 3.13. On
// failure unloads it and returns false with `error` naming the library.
bool LoadRuntime(const RuntimeChoice& choice, LoaderSystem& system,
                 LoadedRuntime& loaded, std::string& error);

}  // namespace korvel

#endif  // PLUGIN_RUNTIME_LOADER_H_
