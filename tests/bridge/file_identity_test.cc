// File identities: one for every spelling and name of one entry, different
// ones for different entries. Built for Linux and for Windows (run under
// Wine); the fixtures are made by CMake in KORVEL_IDENTITY_FIXTURES.

#include "python_bridge/file_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "python_bridge/text_paths.h"

namespace korvel_test {
namespace {

using korvel::FileIdentity;
using korvel::FileIdentityHash;
using korvel::FileIdentityOf;
using korvel::PathFromUtf8;
using korvel::Utf8FromPath;

std::filesystem::path FixtureFolder() {
  std::filesystem::path folder = PathFromUtf8(KORVEL_IDENTITY_FIXTURES);
  return folder.make_preferred();
}

std::filesystem::path Fixture(const std::string& relative) {
  return FixtureFolder() / PathFromUtf8(relative);
}

struct SameEntry {
  const char* description;
  std::filesystem::path one;
  std::filesystem::path other;
};

void ExpectSameIdentity(const std::filesystem::path& one,
                        const std::filesystem::path& other) {
  const std::optional<FileIdentity> first = FileIdentityOf(one);
  const std::optional<FileIdentity> second = FileIdentityOf(other);
  ASSERT_TRUE(first.has_value()) << Utf8FromPath(one);
  ASSERT_TRUE(second.has_value()) << Utf8FromPath(other);
  EXPECT_EQ(*first, *second)
      << Utf8FromPath(one) << " and " << Utf8FromPath(other);
  EXPECT_EQ(FileIdentityHash()(*first), FileIdentityHash()(*second));
}

TEST(FileIdentity, EverySpellingAndNameOfOneEntryHasOneIdentity) {
  const std::filesystem::path file = Fixture("LongFileName.py");
  const std::filesystem::path package = Fixture("package");
  const SameEntry cases[] = {
    {"dot and dot-dot components", file,
     Fixture("./package/../LongFileName.py")},
    {"a hard link", file, Fixture("hard_link.py")},
    {"a symbolic link", file, Fixture("symbolic_link.py")},
    {"a folder and a link to it", package, Fixture("package_link")},
    {"a file through a linked folder", package / "__init__.py",
     Fixture("package_link/__init__.py")},
#if defined(_WIN32)
    {"letter case", file, Fixture("LONGFILENAME.PY")},
    {"a folder's letter case", package, Fixture("PACKAGE")},
    {"forward slashes", file,
     PathFromUtf8(Utf8FromPath(FixtureFolder().generic_wstring()) +
                  "/LongFileName.py")},
    {"the long-path prefix", file,
     std::filesystem::path(L"\\\\?\\" + file.native())},
#endif
  };
  for (const SameEntry& same : cases) {
    SCOPED_TRACE(same.description);
    ExpectSameIdentity(same.one, same.other);
  }
}

TEST(FileIdentity, DifferentEntriesDiffer) {
  const std::optional<FileIdentity> file =
      FileIdentityOf(Fixture("LongFileName.py"));
  const std::optional<FileIdentity> twin =
      FileIdentityOf(Fixture("same_content.py"));
  const std::optional<FileIdentity> folder = FileIdentityOf(Fixture("package"));
  ASSERT_TRUE(file && twin && folder);
  EXPECT_NE(*file, *twin) << "two files of the same content";
  EXPECT_NE(*file, *folder);
}

TEST(FileIdentity, NothingForWhatCannotBeOpened) {
  EXPECT_FALSE(FileIdentityOf(Fixture("gone.py")).has_value());
  EXPECT_FALSE(FileIdentityOf(Fixture("dangling_link")).has_value());
  EXPECT_FALSE(FileIdentityOf(Fixture("LongFileName.py/inside")).has_value());
  EXPECT_FALSE(FileIdentityOf(std::filesystem::path()).has_value());
}

// A stand-in file system that answers the same numbers for every entry.
class SameNumbersForAll : public korvel::FileNumbers {
 public:
  explicit SameNumbersForAll(std::optional<FileIdentity> answer)
      : answer_(answer) {}
  std::optional<FileIdentity> Of(
      const std::filesystem::path&) noexcept override {
    return answer_;
  }

 private:
  std::optional<FileIdentity> answer_;
};

// Some network and virtual drives give every file the id 0: taken as an
// identity, every file there would be one, and a second algorithm's main.py
// would get the first's module.
TEST(FileIdentity, AZeroFileIdIsNoIdentity) {
  const struct {
    const char* description;
    std::optional<FileIdentity> answer;
    bool identity;
  } cases[] = {
      {"the id 0 on a volume", FileIdentity{0x1234, 0, 0}, false},
      {"the id 0 on a volume numbered 0 too", FileIdentity{0, 0, 0}, false},
      {"no answer (the entry cannot be opened)", std::nullopt, false},
      {"an id of 64 bits", FileIdentity{0x1234, 0, 7}, true},
      {"an id of 128 bits with its low half 0", FileIdentity{0x1234, 7, 0},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    SameNumbersForAll numbers(c.answer);
    const std::optional<FileIdentity> one =
        FileIdentityOf(Fixture("LongFileName.py"), numbers);
    const std::optional<FileIdentity> other =
        FileIdentityOf(Fixture("same_content.py"), numbers);
    EXPECT_EQ(one.has_value(), c.identity);
    EXPECT_EQ(other.has_value(), c.identity);
    if (c.identity) {
      EXPECT_EQ(*one, *c.answer);
    }
  }
}

#if defined(_WIN32)

TEST(FileIdentity, AShortNameHasTheLongNamesIdentity) {
  const std::filesystem::path file = Fixture("LongFileName.py");
  wchar_t short_name[MAX_PATH];
  const DWORD size = GetShortPathNameW(file.c_str(), short_name, MAX_PATH);
  ASSERT_GT(size, 0u);
  ASSERT_LT(size, static_cast<DWORD>(MAX_PATH));
  const std::filesystem::path short_path(short_name);
  ASSERT_NE(short_path.filename(), file.filename())
      << "no 8.3 name was given for " << Utf8FromPath(file);
  ExpectSameIdentity(file, short_path);
}

// The fixture folder under a drive letter of its own, as `subst K: <folder>`
// makes it: the letter the test run made (KORVEL_DRIVE_ALIAS; under Wine a
// drive of the prefix, since Wine opens no file through a DefineDosDeviceW
// alias), else one this test defines and removes.
TEST(FileIdentity, ADriveAliasHasTheFoldersIdentity) {
  const wchar_t* given = _wgetenv(L"KORVEL_DRIVE_ALIAS");
  const std::wstring drive = given != nullptr ? given : L"K:";
  const std::filesystem::path folder = FixtureFolder();
  const bool define = given == nullptr;
  if (define) {
    ASSERT_TRUE(DefineDosDeviceW(0, drive.c_str(), folder.c_str()))
        << "DefineDosDeviceW: " << GetLastError();
  }
  struct Removal {
    bool defined;
    const std::wstring& drive;
    const std::filesystem::path& folder;
    ~Removal() {
      if (!defined) return;
      DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                       drive.c_str(), folder.c_str());
    }
  } removal{define, drive, folder};
  ExpectSameIdentity(Fixture("LongFileName.py"),
                     std::filesystem::path(drive + L"\\LongFileName.py"));
  ExpectSameIdentity(FixtureFolder(), std::filesystem::path(drive + L"\\"));
}

#endif

}  // namespace
}  // namespace korvel_test
