#include "python_bridge/file_identity.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#else
#include <sys/stat.h>
#endif

namespace korvel {

#if defined(_WIN32)

std::optional<FileIdentity> FileIdentityOf(
    const std::filesystem::path& path) noexcept {
  // No access but the attributes, and sharing everything, so that a file
  // another program holds open can be told too; backup semantics so that a
  // folder (a package) can be opened at all.
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  FileIdentity identity;
  FILE_ID_INFO id_information;
  BY_HANDLE_FILE_INFORMATION information;
  bool found = false;
  // The 128-bit id where the system has it (Windows 8 and later); the 64-bit
  // file index otherwise, which one file system always answers alike.
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id_information,
                                   sizeof(id_information))) {
    identity.volume = id_information.VolumeSerialNumber;
    std::uint64_t parts[2];
    static_assert(sizeof(parts) == sizeof(id_information.FileId.Identifier),
                  "a file id is 128 bits");
    std::memcpy(parts, id_information.FileId.Identifier, sizeof(parts));
    identity.index_low = parts[0];
    identity.index_high = parts[1];
    found = true;
  } else if (GetFileInformationByHandle(handle, &information)) {
    identity.volume = information.dwVolumeSerialNumber;
    identity.index_low =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
        information.nFileIndexLow;
    found = true;
  }
  CloseHandle(handle);
  if (!found) return std::nullopt;
  return identity;
}

#else  // POSIX

std::optional<FileIdentity> FileIdentityOf(
    const std::filesystem::path& path) noexcept {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(status.st_dev);
  identity.index_low = static_cast<std::uint64_t>(status.st_ino);
  return identity;
}

#endif

}  // namespace korvel
