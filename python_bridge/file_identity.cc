#include "python_bridge/file_identity.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstring>

#include "python_bridge/text_paths.h"
#else
#include <sys/stat.h>
#endif

namespace korvel {
namespace {

#if defined(_WIN32)

class WindowsFileNumbers : public FileNumbers {
 public:
  std::optional<FileIdentity> Of(
      const std::filesystem::path& path) noexcept override {
    // No access but the attributes, and sharing everything, so that a file
    // another program holds open can be told too; backup semantics so that
    // a folder (a package) can be opened at all.
    HANDLE handle = INVALID_HANDLE_VALUE;
    try {
      handle = CreateFileW(
          SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    } catch (...) {
      // Memory exhausted: no identity.
    }
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    FileIdentity identity;
    FILE_ID_INFO id_information;
    BY_HANDLE_FILE_INFORMATION information;
    bool found = false;
    // The 128-bit id where the system has it; the 64-bit file index where it
    // has not, or where the id it gives is 0.
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id_information,
                                     sizeof(id_information))) {
      identity.volume = id_information.VolumeSerialNumber;
      std::uint64_t parts[2];
      static_assert(sizeof(parts) == sizeof(id_information.FileId.Identifier),
                    "a file id is 128 bits");
      std::memcpy(parts, id_information.FileId.Identifier, sizeof(parts));
      identity.index_low = parts[0];
      identity.index_high = parts[1];
      found = identity.index_low != 0 || identity.index_high != 0;
    }
    if (!found && GetFileInformationByHandle(handle, &information)) {
      identity.volume = information.dwVolumeSerialNumber;
      identity.index_high = 0;
      identity.index_low =
          (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
          information.nFileIndexLow;
      found = true;
    }
    CloseHandle(handle);
    if (!found) return std::nullopt;
    return identity;
  }
};

#else  // POSIX

class PosixFileNumbers : public FileNumbers {
 public:
  std::optional<FileIdentity> Of(
      const std::filesystem::path& path) noexcept override {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.index_low = static_cast<std::uint64_t>(status.st_ino);
    return identity;
  }
};

#endif

}  // namespace

FileNumbers& SystemFileNumbers() {
#if defined(_WIN32)
  static WindowsFileNumbers numbers;
#else
  static PosixFileNumbers numbers;
#endif
  return numbers;
}

std::optional<FileIdentity> FileIdentityOf(const std::filesystem::path& path,
                                           FileNumbers& numbers) noexcept {
  std::optional<FileIdentity> identity = numbers.Of(path);
  // A file system that numbers every file 0 would make every file one.
  if (identity && identity->index_high == 0 && identity->index_low == 0) {
    return std::nullopt;
  }
  return identity;
}

}  // namespace korvel
