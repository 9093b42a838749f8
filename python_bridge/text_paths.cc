#include "python_bridge/text_paths.h"

#include <climits>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>

#include <cerrno>
#endif

namespace korvel {

#if defined(_WIN32)

namespace {

[[noreturn]] void ThrowLastError(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()),
                          std::system_category(), what);
}

// Status-query failures that mean nothing is at the path.
bool IsAbsenceError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_NETNAME_DELETED:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::filesystem::path PathFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(),
                            "UTF-8 text to path");
  }
  const int size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                            text.data(), size, nullptr, 0);
  if (wide_size == 0) ThrowLastError("UTF-8 text to path");
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                          wide.data(), wide_size) == 0) {
    ThrowLastError("UTF-8 text to path");
  }
  return std::filesystem::path(std::move(wide));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  if (wide.size() > static_cast<size_t>(INT_MAX)) {
    throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(),
                            "path to UTF-8 text");
  }
  const int size = static_cast<int>(wide.size());
  const int narrow_size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size,
                          nullptr, 0, nullptr, nullptr);
  if (narrow_size == 0) ThrowLastError("path to UTF-8 text");
  std::string narrow(static_cast<size_t>(narrow_size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size,
                          narrow.data(), narrow_size, nullptr,
                          nullptr) == 0) {
    ThrowLastError("path to UTF-8 text");
  }
  return narrow;
}

bool EntryExists(const std::filesystem::path& path) {
  // The attributes answer for everything but links and junctions, whose
  // target has to be opened to know whether it is there.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  DWORD error = ERROR_SUCCESS;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return true;
  } else {
    HANDLE handle = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return true;
    }
    error = GetLastError();
  }
  if (IsAbsenceError(error)) return false;
  throw std::filesystem::filesystem_error(
      "exists", path,
      std::error_code(static_cast<int>(error), std::system_category()));
}

#else  // POSIX

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(text);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  return path.native();
}

bool EntryExists(const std::filesystem::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return true;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return false;
  throw std::filesystem::filesystem_error(
      "exists", path, std::error_code(error, std::generic_category()));
}

#endif

std::filesystem::path ModuleStem(const std::filesystem::path& path) {
  std::filesystem::path file_name = path.filename();
#if defined(_WIN32)
  const std::wstring& name = file_name.native();
  const size_t colon = name.find(L':');
  if (colon != std::wstring::npos) file_name = name.substr(0, colon);
#endif
  return file_name.stem();
}

}  // namespace korvel
