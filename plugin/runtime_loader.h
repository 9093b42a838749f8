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

// The system calls of finding and loading, a seam for tests. Calls come from
// one thread at a time; none throws.
class LoaderSystem {
 public:
  virtual ~LoaderSystem() = default;
  // Whether `path` names an existing regular file (following links).
  virtual bool IsFile(const std::filesystem::path& path) = 0;
  // Loads the library at the full path `path`, its own dependencies looked
  // for beside it first. Returns the handle, or nullptr with `error` set to
  // the system's reason (UTF-8).
  virtual void* Load(const std::filesystem::path& path, std::string& error) = 0;
  // The address of the exported `name` in `library`, or nullptr.
  virtual void* Symbol(void* library, const char* name) = 0;
  virtual void Unload(void* library) = 0;
};

// The system's own calls: LoadLibraryExW with a full path and
// LOAD_WITH_ALTERED_SEARCH_PATH on Windows; dlopen with RTLD_GLOBAL
// elsewhere, so that extension modules find the runtime's symbols.
LoaderSystem& SystemLoader();

// The file names of a runtime, relative to its folder, on this platform.
std::filesystem::path RuntimeLibraryName();

// Chooses the runtime: `python_folder`'s when its library file is there,
// else `executable_folder`'s. Then its layout: embeddable when its ._pth is
// beside the library, a full installation when its standard library's os.py
// is there. Returns false with `error` set, naming the files not found and
// where, when neither folder has the library or the chosen one has no
// standard library. An empty `python_folder` is not looked at.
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
