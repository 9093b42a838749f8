#include "plugin/library_opener.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "python_bridge/text_paths.h"

namespace korvel {
namespace {

bool ReadWholeFile(const std::filesystem::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
  return !in.bad();
}

#if defined(_WIN32)

// In place of a system message that is not valid UTF-16.
constexpr char kMessageNotUnicode[] = "(a message that is not valid Unicode)";

// The system's message for `code`, as UTF-8, never in the ANSI code page.
std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring wide;
  if (size != 0 && buffer != nullptr) wide.assign(buffer, size);
  if (buffer != nullptr) LocalFree(buffer);
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' ||
                           wide.back() == L' ' || wide.back() == L'.')) {
    wide.pop_back();
  }
  std::string text;
  if (!wide.empty()) {
    try {
      text = Utf8FromPath(std::filesystem::path(wide));
    } catch (const std::exception&) {
      text = kMessageNotUnicode;
    }
  }
  return text + " (error " + std::to_string(code) + ")";
}

// The folder of `module` (nullptr: the executable), by full path; empty when
// Windows cannot name it.
std::filesystem::path FolderOfModule(HMODULE module) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(module, name.data(),
                                          static_cast<DWORD>(name.size()));
    if (size == 0) return {};
    if (size < name.size()) {
      name.resize(size);
      break;
    }
    name.resize(name.size() * 2);
  }
  return std::filesystem::path(name).parent_path();
}

// Where a loaded library's own dependencies are looked for: its folder
// (python3.dll and vcruntime140.dll beside python313.dll), then the app's
// folder, System32 and the folders added with AddDllDirectory. Never the
// working folder or PATH, where anyone could have put a DLL of one of those
// names. The library must be named by its full path.
constexpr DWORD kLoadFlags =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

class WindowsLoader : public LoaderSystem {
 public:
  bool IsFile(const std::filesystem::path& path) override {
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  bool ReadFile(const std::filesystem::path& path,
                std::string& content) override {
    return ReadWholeFile(SystemPath(path), content);
  }
  void* Load(const std::filesystem::path& path, std::string& error) override {
    HMODULE module =
        LoadLibraryExW(SystemPath(path).c_str(), nullptr, kLoadFlags);
    if (module == nullptr) error = SystemMessage(GetLastError());
    return reinterpret_cast<void*>(module);
  }
  void* Symbol(void* library, const char* name) override {
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(library), name));
  }
  void Unload(void* library) override {
    FreeLibrary(static_cast<HMODULE>(library));
  }
};

#else

// When dlerror() gives no reason.
constexpr char kUnknownReason[] = "unknown failure";

class PosixLoader : public LoaderSystem {
 public:
  bool IsFile(const std::filesystem::path& path) override {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
  }
  bool ReadFile(const std::filesystem::path& path,
                std::string& content) override {
    return ReadWholeFile(path, content);
  }
  void* Load(const std::filesystem::path& path, std::string& error) override {
    // Global, since extension modules do not link the runtime and take its
    // symbols from the process.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      error = reason != nullptr ? reason : kUnknownReason;
    }
    return library;
  }
  void* Symbol(void* library, const char* name) override {
    return dlsym(library, name);
  }
  void Unload(void* library) override { dlclose(library); }
};

#endif

}  // namespace

LoaderSystem& SystemLoader() {
#if defined(_WIN32)
  static WindowsLoader loader;
#else
  static PosixLoader loader;
#endif
  return loader;
}

std::filesystem::path ExecutableFolder() {
#if defined(_WIN32)
  return FolderOfModule(nullptr);
#else
  std::error_code error;
  const std::filesystem::path name =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : name.parent_path();
#endif
}

std::filesystem::path OwnLibraryFolder() {
  // Any function of this code names the library it is linked into.
  const void* address = reinterpret_cast<const void*>(&OwnLibraryFolder);
#if defined(_WIN32)
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  return FolderOfModule(module);
#else
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code error;
  const std::filesystem::path name =
      std::filesystem::absolute(info.dli_fname, error);
  return error ? std::filesystem::path() : name.parent_path();
#endif
}

}  // namespace korvel
