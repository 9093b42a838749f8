#include "python_bridge/text_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/scratch_folder.h"

namespace korvel {
namespace {

TEST(TextPathsTest, BytesAreThePathBothWays) {
  // POSIX paths are bytes: UTF-8 and even invalid UTF-8 pass unchanged.
  for (const std::string& text :
       {std::string(""), std::string("/algos/a1"),
        std::string("/home/J\xC3\xBCrgen/\xE4\xB8\xAD"), std::string("\xFF\xFE"),
        std::string("rel/a b/")}) {
    const std::filesystem::path path = PathFromUtf8(text);
    EXPECT_EQ(path.native(), text);
    EXPECT_EQ(Utf8FromPath(path), text);
  }
}

TEST(TextPathsTest, ModuleStemTable) {
  const struct {
    const char* path;
    const char* stem;
  } cases[] = {
      {"/algos/a1/main.py", "main"},
      {"/algos/a1/tools.extra.py", "tools.extra"},
      {"/algos/a1/.hidden", ".hidden"},
      {"/algos/a1/main", "main"},
      {"/algos/a1/main.", "main"},
      {"/algos/a1/..", ".."},
      {"/algos/a1/", ""},
      {"main.cpython-313-x86_64-linux-gnu.so", "main.cpython-313-x86_64-linux-gnu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModuleStem(c.path).native(), c.stem) << c.path;
  }
}

class EntryExistsTest : public testing::Test {
 protected:
  ScratchFolder folder_;
};

TEST_F(EntryExistsTest, AnyEntryCountsAndAbsenceIsFalse) {
  const auto file = folder_.Write("a1/main.py", "x = 1\n");
  const auto dir = folder_.MakeFolder("a1/.venv");
  std::filesystem::create_symlink(file, folder_.path() / "link-to-file");
  std::filesystem::create_symlink(folder_.path() / "gone",
                                  folder_.path() / "dangling");

  EXPECT_TRUE(EntryExists(file));
  EXPECT_TRUE(EntryExists(dir));
  EXPECT_TRUE(EntryExists(folder_.path() / "a1/"));
  EXPECT_TRUE(EntryExists(folder_.path() / "link-to-file"));
  EXPECT_FALSE(EntryExists(folder_.path() / "dangling"));
  EXPECT_FALSE(EntryExists(folder_.path() / "missing.py"));
  EXPECT_FALSE(EntryExists(folder_.path() / "missing/main.py"));
  // A file standing where a folder is expected.
  EXPECT_FALSE(EntryExists(file / "main.py"));
  EXPECT_FALSE(EntryExists(""));
}

TEST_F(EntryExistsTest, OtherFailuresThrowForExistsAndThePath) {
  // A link loop is neither present nor absent: its status cannot be had.
  const auto loop = folder_.path() / "loop";
  std::filesystem::create_symlink(loop, loop);
  try {
    EntryExists(loop);
    FAIL() << "a link loop must not count as present or absent";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.path1(), loop);
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel
