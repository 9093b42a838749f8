#ifndef PLUGIN_LIBRARY_OPENER_H_
#define PLUGIN_LIBRARY_OPENER_H_

// Opening a shared library by full path, and the folders the plugin finds
// libraries in (the executable's, its own): the platform's calls of the
// runtime loader and the bridge loader, in one place. Knows nothing of what
// the libraries are.

#include <filesystem>
#include <string>

namespace korvel {

// The system calls of finding and loading, a seam for tests. Calls come from
// one thread at a time; none throws but std::bad_alloc.
class LoaderSystem {
 public:
  virtual ~LoaderSystem() = default;
  // Whether `path` names an existing regular file (following links).
  virtual bool IsFile(const std::filesystem::path& path) = 0;
  // The bytes of the file at `path` into `content`; false when it cannot be
  // read.
  virtual bool ReadFile(const std::filesystem::path& path,
                        std::string& content) = 0;
  // Loads the library at the full path `path`, its own dependencies looked
  // for beside it first and never in the working folder or on PATH. Returns
  // the handle, or nullptr with `error` set to the system's reason (UTF-8).
  virtual void* Load(const std::filesystem::path& path, std::string& error) = 0;
  // The address of the exported `name` in `library`, or nullptr.
  virtual void* Symbol(void* library, const char* name) = 0;
  virtual void Unload(void* library) = 0;
};

// The system's own calls: on Windows LoadLibraryExW with a full path and
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, and
// every path in its SystemPath form (long paths); elsewhere dlopen with
// RTLD_GLOBAL, so that extension modules find the runtime's symbols. Any
// thread; the object lives for the process.
LoaderSystem& SystemLoader();

// The folder of the running executable, by full path; empty when the system
// cannot name it. Any thread; throws nothing but std::bad_alloc.
std::filesystem::path ExecutableFolder();

// The folder of the library this code is linked into (the plugin library;
// the executable for a program that links it statically), by full path;
// empty when the system cannot name it. Any thread; throws nothing but
// std::bad_alloc.
std::filesystem::path OwnLibraryFolder();

}  // namespace korvel

#endif  // PLUGIN_LIBRARY_OPENER_H_
