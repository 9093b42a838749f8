/*
 * Checks how texts become paths and back, how paths are shown, reduced to a module stem or made
 * absolute, and how the kind of a file system entry is told. Most tests walk a table of inputs
 * with their expected results and name the input when a case fails. Where a PathError is expected,
 * its whole message is compared, with the path in its displayed form. Tests that need real entries
 * make them in a ScratchFolder, and one of them changes the working folder of the whole process
 * for a moment.
 */
#include "python_bridge/text_paths.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using korvel::DisplayPath;
using korvel::DisplayText;
using korvel::EntryExists;
using korvel::EntryKind;
using korvel::EntryKindName;
using korvel::KindOfEntry;
using korvel::ModuleStem;
using korvel::NormalPath;
using korvel::PathError;
using korvel::PathFromUtf8;
using korvel::Utf8FromPath;

// What CPython 3.13 on x86-64 Linux gives as
// importlib.machinery.all_suffixes().
const std::vector<std::filesystem::path> kLinuxSuffixes = {
    ".py", ".pyc", ".cpython-313-x86_64-linux-gnu.so", ".abi3.so", ".so"};

TEST(TextPathsTest, BytesAreThePathBothWays) {
  // POSIX paths are bytes: UTF-8 and even invalid UTF-8 pass unchanged.
  for (const std::string& text :
       {std::string(""), std::string("/algos/a1"),
        std::string("/home/J\xC3\xBCrgen/\xE4\xB8\xAD"),
        std::string("\xFF\xFE"), std::string("rel/a b/")}) {
    const std::filesystem::path path = PathFromUtf8(text);
    // Checked apart from the round trip below: two conversions that changed the bytes and undid
    // each other would pass that one alone.
    EXPECT_EQ(path.native(), text);
    EXPECT_EQ(Utf8FromPath(path), text);
  }
}

TEST(TextPathsTest, ATextWithANulIsNoPath) {
  // The explicit lengths keep the NULs, since a std::string built from a bare literal ends at the
  // first one. The last text has 14 bytes: 8 before the NUL, the NUL itself and 5 after it.
  for (const std::string& text :
       {std::string("\0", 1), std::string("a1\0", 3), std::string("\0a1", 3),
        std::string("/algos/a\0/../b", 14)}) {
    SCOPED_TRACE(DisplayText(text));
    try {
      PathFromUtf8(text);
      ADD_FAILURE() << "a text with a NUL became a path";
    } catch (const PathError& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      EXPECT_EQ(std::string(e.what()),
                "Path text holds a NUL character: " + DisplayText(text));
    }
  }
}

TEST(TextPathsTest, DisplayTextEscapesWhatIsNotUtf8) {
  const struct {
    // Each byte outside a valid sequence becomes its own \xNN, and valid text around it stays as
    // it is. The literal "a\xFF" "b" is split because a hex escape takes every hex digit that
    // follows, so the b would become part of it.
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"/algos/J\xC3\xBCrgen \xF0\x9F\x98\x80",
       "/algos/J\xC3\xBCrgen \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\\xFFb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"cut \xE4\xB8", "cut \\xE4\\xB8"},            // a sequence cut short
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayText(c.text), c.shown);
    // The path is built directly, not through PathFromUtf8, which would throw for the case with a
    // NUL.
    EXPECT_EQ(DisplayPath(std::filesystem::path(c.text)), c.shown);
  }
}

// The longest listed suffix that leaves a name is removed: fast.abi3.so loses .abi3.so and becomes
// fast, while .abi3.so would be left empty by that and loses only .so. A name with no listed
// suffix still loses its last extension, as algo.txt does. The tag of another Python version is
// not listed, so only .so goes from the cpython-312 name.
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
      {"/algos/a1/algo.txt", "algo"},
      {"/algos/a1/fast.pyc", "fast"},
      // The tagged names of extension-module builds: the longest suffix.
      {"fast.cpython-313-x86_64-linux-gnu.so", "fast"},
      {"fast.abi3.so", "fast"},
      {"fast.so", "fast"},
      {"fast.cpython-312-x86_64-linux-gnu.so",
       "fast.cpython-312-x86_64-linux-gnu"},
      // A suffix that would leave no name is not one.
      {"/algos/a1/.py", ".py"},
      {"/algos/a1/.abi3.so", ".abi3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModuleStem(c.path, kLinuxSuffixes).native(), c.stem) << c.path;
  }
  EXPECT_EQ(ModuleStem("fast.abi3.so", {}).native(), "fast.abi3");
}

TEST(TextPathsTest, NormalPathIsOneFormForEverySpelling) {
  // Relative inputs, the empty one included, are expected under the folder the test happens to run
  // in, so it is read here and not fixed in the table.
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::string path;
    std::string normal;
  } cases[] = {
      {"/a", "/a"},
      {"/a/", "/a"},
      {"/a/.", "/a"},
      {"/a//", "/a"},
      {"/a/./.", "/a"},
      {"/a/x/..", "/a"},
      {"//a///b/", "/a/b"},
      {"/", "/"},
      {"/..", "/"},
      {"rel/./x", cwd + "/rel/x"},
      {"", cwd},
      {".", cwd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalPath(c.path).native(), c.normal) << c.path;
  }
}

TEST(TextPathsTest, NormalPathWithoutAWorkingFolderSaysSo) {
  ScratchFolder folder;
  const std::filesystem::path gone = folder.MakeFolder("gone");
  // Read before the change, because current_path() fails once the working folder has been removed.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  std::string what;
  try {
    // If nothing is thrown, `what` stays empty and the comparison at the end fails.
    NormalPath("a1/main.py");
  } catch (const PathError& e) {
    what = e.what();
  }
  // Restored before the check and before the scratch folder is destroyed. The working folder
  // belongs to the process, so a later test that asks for it would otherwise fail.
  std::filesystem::current_path(before);
  EXPECT_EQ(
      what,
      "Cannot make the path absolute: a1/main.py: No such file or directory");
}

// GoogleTest builds a new fixture object for each test, so each one gets its own scratch folder.
class EntryKindTest : public testing::Test {
 protected:
  ScratchFolder folder_;
};

TEST_F(EntryKindTest, EveryKindOfEntryIsTold) {
  const auto file = folder_.Write("a1/main.py", "x = 1\n");
  const auto dir = folder_.MakeFolder("a1/.venv");
  const auto fifo = folder_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto socket_path = folder_.path() / "socket";
  const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  // Zeroed because the copy below writes no terminator. The strict size check leaves room for at
  // least one NUL after the path.
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  socket_path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(
      bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
      0);
  std::filesystem::create_symlink(file, folder_.path() / "link-to-file");
  std::filesystem::create_symlink("/dev/zero", folder_.path() / "link-to-zero");
  // The target is never created; making a link does not require that it exists.
  std::filesystem::create_symlink(folder_.path() / "gone",
                                  folder_.path() / "dangling");

  const struct {
    std::filesystem::path path;
    EntryKind kind;
  } cases[] = {
      {file, EntryKind::kFile},
      {dir, EntryKind::kFolder},
      {folder_.path() / "a1/", EntryKind::kFolder},
      {folder_.path() / "link-to-file", EntryKind::kFile},
      {fifo, EntryKind::kPipe},
      {socket_path, EntryKind::kSocket},
      {"/dev/zero", EntryKind::kCharacterDevice},
      {folder_.path() / "link-to-zero", EntryKind::kCharacterDevice},
      {folder_.path() / "dangling", EntryKind::kAbsent},
      {folder_.path() / "missing.py", EntryKind::kAbsent},
      {folder_.path() / "missing/main.py", EntryKind::kAbsent},
      {file / "main.py",
       EntryKind::kAbsent},  // a file where a folder should be
      {"", EntryKind::kAbsent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOfEntry(c.path), c.kind) << c.path;
    // Ties the two queries together: an entry exists exactly when its kind is not kAbsent.
    EXPECT_EQ(EntryExists(c.path), c.kind != EntryKind::kAbsent) << c.path;
  }
  close(socket_fd);
  EXPECT_STREQ(EntryKindName(EntryKind::kPipe), "a pipe");
  EXPECT_STREQ(EntryKindName(EntryKind::kCharacterDevice),
               "a character device");
}

TEST_F(EntryKindTest, AQueryThatFailsSaysWhereAndWhy) {
  // Neither present nor absent: a link loop, a name too long, a folder that
  // may not be searched.
  const auto loop = folder_.path() / "loop";
  // The link names itself, so following it never reaches an entry, and neither does any path
  // through it.
  std::filesystem::create_symlink(loop, loop);
  // Longer than the 255 bytes that common Linux file systems allow for one name.
  const std::string long_name(300, 'n');
  const struct {
    std::filesystem::path path;
    std::errc code;
    std::string reason;
  } cases[] = {
      {loop, std::errc::too_many_symbolic_link_levels,
       "Too many levels of symbolic links"},
      {loop / "main.py", std::errc::too_many_symbolic_link_levels,
       "Too many levels of symbolic links"},
      {folder_.path() / long_name, std::errc::filename_too_long,
       "File name too long"},
      // Bytes that are no UTF-8 are shown escaped.
      {folder_.path() / ("\xFF" + long_name), std::errc::filename_too_long,
       "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DisplayPath(c.path));
    try {
      // The returned kind is ignored: even kAbsent would be wrong here, since a failed query does
      // not show that the entry is missing. Only a throw avoids the failure on the next line.
      KindOfEntry(c.path);
      ADD_FAILURE() << "the failure counted as present or absent";
    } catch (const PathError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()),
                "Cannot examine " + DisplayPath(c.path) + ": " + c.reason);
    }
  }
}

}  // namespace
}  // namespace korvel_test
