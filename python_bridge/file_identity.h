#ifndef PYTHON_BRIDGE_FILE_IDENTITY_H_
#define PYTHON_BRIDGE_FILE_IDENTITY_H_

// Which file system entry a path names, whatever the spelling. No Python
// here: this builds and is tested on Windows too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel {

// The identity of an existing file or folder: the volume (or device) it is
// on and its number there. Every name of one entry has the same identity
// (links, a folder's junction or a drive alias made with `subst`, letter
// case where the file system ignores it, 8.3 short names); two entries that
// exist at the same time have different ones. An entry deleted and made
// anew may get a new identity, or the number of the old one.
struct FileIdentity {
  // Windows: the volume serial number. POSIX: st_dev.
  std::uint64_t volume = 0;
  // Windows: the 128-bit file id (ReFS needs all of it; NTFS and FAT give
  // 64 bits, in `index_low`). POSIX: st_ino, in `index_low`.
  std::uint64_t index_high = 0;
  std::uint64_t index_low = 0;

  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index_high == other.index_high &&
           index_low == other.index_low;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& identity) const {
    std::uint64_t hash = identity.volume;
    for (std::uint64_t part : {identity.index_high, identity.index_low}) {
      hash = (hash ^ part) * 0x100000001B3ull;
    }
    return static_cast<std::size_t>(hash ^ (hash >> 32));
  }
};

// The numbers a file system gives the entry a path names, as the system's
// calls read them: a seam, so that tests can stand in for a file system.
class FileNumbers {
 public:
  virtual ~FileNumbers() = default;
  // The volume and file id of the entry `path` names, following links, with
  // `index_high` and `index_low` both 0 where the file system answers no
  // id; nothing when the entry cannot be opened. Any thread; throws nothing.
  virtual std::optional<FileIdentity> Of(
      const std::filesystem::path& path) noexcept = 0;
};

// The system's own: on Windows the 128-bit file id where the system has it
// (Windows 8 and later), else the 64-bit file index, of the entry opened by
// its SystemPath form; elsewhere st_dev and st_ino. The object lives for the
// process.
FileNumbers& SystemFileNumbers();

// The identity of the entry `path` names, following links, from `numbers`;
// nothing when it cannot be told: no such entry, no access, or a file id of
// 0, which some file systems (network and virtual drives) give every file.
// Any thread; throws nothing.
std::optional<FileIdentity> FileIdentityOf(
    const std::filesystem::path& path,
    FileNumbers& numbers = SystemFileNumbers()) noexcept;

}  // namespace korvel

#endif  // PYTHON_BRIDGE_FILE_IDENTITY_H_
