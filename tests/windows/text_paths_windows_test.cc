// The bridge's texts, paths and existence test on Windows, where a path is
// UTF-16 and the bridge's texts are UTF-8.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "python_bridge/file_identity.h"
#include "python_bridge/text_paths.h"

namespace korvel_test {
namespace {

using korvel::DisplayPath;
using korvel::DisplayText;
using korvel::EntryExists;
using korvel::EntryKind;
using korvel::EntryKindMemo;
using korvel::KindOfEntry;
using korvel::ModuleStem;
using korvel::PathError;
using korvel::PathFromUtf8;
using korvel::SystemErrorText;
using korvel::Utf8FromPath;

namespace fs = std::filesystem;

constexpr int kNoUnicodeTranslation = 1113;  // ERROR_NO_UNICODE_TRANSLATION

// UTF-16 to UTF-8 by Windows directly, to build expectations with.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int narrow_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size,
                                              nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(narrow_size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, narrow.data(), narrow_size,
                      nullptr, nullptr);
  return narrow;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
    hex += ' ';
  }
  return hex;
}

// The system's own text for `code`, by FormatMessageW directly, without its
// trailing period and line break.
std::wstring SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'.' || text.back() == L'\n' ||
                           text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return text;
}

const std::error_code kNoTranslation(kNoUnicodeTranslation,
                                     std::system_category());

TEST(Utf8PathTest, TextsAndPathsConvertBothWays) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\algos\\a1\\main.py", L"C:\\algos\\a1\\main.py"},
      {"C:/algos/a1", L"C:/algos/a1"},
      {"C:\\Users\\J\xC3\xBCrgen", L"C:\\Users\\J\u00FCrgen"},
      {"\xE4\xB8\xAD\xE6\x96\x87", L"\u4E2D\u6587"},
      // Outside the basic plane: a surrogate pair in UTF-16.
      {"smile \xF0\x9F\x98\x80", L"smile \xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},  // U+10FFFF, the last one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.utf8));
    EXPECT_EQ(PathFromUtf8(c.utf8).native(), c.utf16);
    EXPECT_EQ(Utf8FromPath(fs::path(c.utf16)), c.utf8);
  }
  // No name holds a NUL: the system would read it only up to there.
  for (const std::string& text : {std::string("a\0b", 3), std::string("\0", 1),
                                  std::string("C:\\algos\\a1\0", 12)}) {
    SCOPED_TRACE(Hex(text));
    try {
      PathFromUtf8(text);
      ADD_FAILURE() << "a text with a NUL became a path";
    } catch (const PathError& e) {
      EXPECT_EQ(e.code().value(), ERROR_INVALID_NAME);
      EXPECT_EQ(std::string(e.what()),
                "Path text holds a NUL character: " + DisplayText(text));
    }
  }
}

TEST(Utf8PathTest, InvalidUtf8FailsWithTheSystemsCode) {
  const std::string cases[] = {
      "\xFF",                      // a byte that UTF-8 never uses
      "C:\\algos\\\xFF\\main.py",  // the same inside a path
      "\x80",                      // a continuation byte alone
      "abc\xE4\xB8",               // a sequence cut short at the end
      "\xE4\xB8"
      "abc",               // and in the middle
      "\xC0\xAF",          // "/" in two bytes: overlong
      "\xE0\x80\xAF",      // "/" in three bytes
      "\xF0\x82\x82\xAC",  // U+20AC in four bytes
      "\xED\xA0\x80",      // the surrogate U+D800 encoded
      "\xED\xBF\xBF",      // the surrogate U+DFFF encoded
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(Hex(text));
    try {
      PathFromUtf8(text);
      ADD_FAILURE() << "converted invalid UTF-8";
    } catch (const PathError& e) {
      EXPECT_EQ(e.code(), kNoTranslation) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "Path text is not valid UTF-8: " + DisplayText(text) + ": " +
                    SystemErrorText(kNoTranslation));
    }
  }
}

TEST(Utf8PathTest, UnpairedSurrogateFailsOnTheWayBack) {
  const std::wstring cases[] = {
      L"\xD83D",          // a high surrogate alone
      L"C:\\a\xDE00\\b",  // a low surrogate alone
      L"\xDE00\xD83D",    // a pair in the wrong order
      L"main\xD83D.py",   // a high surrogate before an ordinary unit
  };
  for (const std::wstring& wide : cases) {
    SCOPED_TRACE(Hex(std::string(reinterpret_cast<const char*>(wide.data()),
                                 wide.size() * sizeof(wchar_t))));
    try {
      Utf8FromPath(fs::path(wide));
      ADD_FAILURE() << "converted an unpaired surrogate";
    } catch (const PathError& e) {
      EXPECT_EQ(e.code(), kNoTranslation) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "Path is not valid Unicode: " + DisplayPath(fs::path(wide)) +
                    ": " + SystemErrorText(kNoTranslation));
    }
  }
}

// Failure texts go into replies, which Dart decodes as UTF-8: korvel writes
// them itself, from FormatMessageW's wide text and its own conversion, never
// through the ANSI code page that the runtime library's texts are in.
TEST(FailureTextTest, SystemTextsAreFormatMessagesInUtf8) {
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                         kNoUnicodeTranslation, ERROR_CANT_RESOLVE_FILENAME,
                         ERROR_FILENAME_EXCED_RANGE};
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    const std::wstring message = SystemMessage(code);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(SystemErrorText(std::error_code(static_cast<int>(code),
                                              std::system_category())),
              Narrow(message));
  }
  // A code the system has no text for is still named.
  EXPECT_EQ(
      SystemErrorText(std::error_code(0x2000ABCD, std::system_category())),
      "system error 536914893");
  // Whatever cannot be UTF-8 is escaped rather than left out.
  EXPECT_EQ(DisplayPath(fs::path(L"C:\\a\xD83D\\b")), "C:\\a\\uD83D\\b");
  EXPECT_EQ(DisplayText("C:\\\xFF\\b"), "C:\\\\xFF\\b");
}

// The script path as the bridge makes it: folder, algorithm, script.
TEST(ScriptPathTest, JoiningFollowsWindowsRules) {
  const struct {
    const char* folder;
    const char* algorithm;
    const char* script;
    const char* joined;
  } cases[] = {
    {"C:\\algos", "a1", "main.py", "C:\\algos\\a1\\main.py"},
    {"C:\\algos\\", "a1", "main.py", "C:\\algos\\a1\\main.py"},
    {"C:/algos", "a1", "main.py", "C:/algos\\a1\\main.py"},
    {"C:/algos/", "a1", "main.py", "C:/algos/a1\\main.py"},
    {"C:\\algos", "a1", "sub\\main.py", "C:\\algos\\a1\\sub\\main.py"},
    // An absolute script name replaces both folder parts.
    {"C:\\algos", "a1", "D:\\other\\main.py", "D:\\other\\main.py"},
#if defined(__GLIBCXX__)
    // libstdc++ takes no server name for a root name, so a UNC path
    // counts as rooted only; MSVC's library, which the shipped DLL uses,
    // replaces the whole path.
    {"C:\\algos", "a1", "\\\\host\\share\\main.py",
     "C:\\\\host\\share\\main.py"},
#else
    {"C:\\algos", "a1", "\\\\host\\share\\main.py", "\\\\host\\share\\main.py"},
#endif
    // A rooted one keeps only the drive.
    {"C:\\algos", "a1", "\\shared\\main.py", "C:\\shared\\main.py"},
    {"C:\\algos", "a1", "/shared/main.py", "C:/shared/main.py"},
    // Another drive's relative path replaces as well.
    {"C:\\algos", "a1", "E:main.py", "E:main.py"},
    // A drive alone takes no separator.
    {"C:", "a1", "main.py", "C:a1\\main.py"},
    {"", "a1", "main.py", "a1\\main.py"},
    {"C:\\algos", "", "main.py", "C:\\algos\\main.py"},
    {"C:\\algos", "a1", "", "C:\\algos\\a1\\"},
    {"\\\\host\\share", "a1", "main.py", "\\\\host\\share\\a1\\main.py"},
    // Nothing is normalised.
    {"C:\\algos\\.\\x\\..", "A1", "Main.PY",
     "C:\\algos\\.\\x\\..\\A1\\Main.PY"},
    {"C:\\J\xC3\xBCrgen\\algos", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80.py",
     "C:\\J\xC3\xBCrgen\\algos\\\xE4\xB8\xAD\\\xF0\x9F\x98\x80.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.algorithm + " + " +
                 c.script);
    const fs::path joined = PathFromUtf8(c.folder) / PathFromUtf8(c.algorithm) /
                            PathFromUtf8(c.script);
    EXPECT_EQ(Utf8FromPath(joined), c.joined);
  }
}

// What CPython 3.13 for 64-bit Windows gives as
// importlib.machinery.all_suffixes().
const std::vector<fs::path> kWindowsSuffixes = {".py", ".pyw", ".pyc",
                                                ".cp313-win_amd64.pyd", ".pyd"};

// The script folder and the module name, from the script path.
TEST(ScriptPathTest, ParentAndModuleStem) {
  const struct {
    const char* path;
    const char* parent;
    const char* stem;
  } cases[] = {
      {"C:\\algos\\a1\\main.py", "C:\\algos\\a1", "main"},
      {"C:\\main.py", "C:\\", "main"},
      {"C:/algos/a1/main.py", "C:/algos/a1", "main"},
      {"C:/algos\\a1\\main.py", "C:/algos\\a1", "main"},
      {"C:main.py", "C:", "main"},
      {"main.py", "", "main"},
      {"\\\\host\\share\\main.py", "\\\\host\\share", "main"},
      {"C:\\algos\\a1\\", "C:\\algos\\a1", ""},
      {"C:\\algos\\a1\\tools.extra.py", "C:\\algos\\a1", "tools.extra"},
      {"C:\\algos\\a1\\.hidden", "C:\\algos\\a1", ".hidden"},
      {"C:\\algos\\a1\\main", "C:\\algos\\a1", "main"},
      // The tagged names of extension-module builds: the longest suffix.
      {"C:\\algos\\a1\\main.cp313-win_amd64.pyd", "C:\\algos\\a1", "main"},
      {"C:\\algos\\a1\\main.pyd", "C:\\algos\\a1", "main"},
      {"C:\\algos\\a1\\main.cp312-win_amd64.pyd", "C:\\algos\\a1",
       "main.cp312-win_amd64"},
      {"C:\\algos\\a1\\algo.txt", "C:\\algos\\a1", "algo"},
      // What follows a colon names an alternate data stream.
      {"C:\\algos\\a1\\main.py:extra", "C:\\algos\\a1", "main"},
      {"C:\\algos\\a1\\main.py:extra:$DATA", "C:\\algos\\a1", "main"},
      {"C:\\algos\\a1\\tools.x:y.py", "C:\\algos\\a1", "tools"},
      {"C:\\J\xC3\xBCrgen\\\xE4\xB8\xAD.py", "C:\\J\xC3\xBCrgen",
       "\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path path = PathFromUtf8(c.path);
    EXPECT_EQ(Utf8FromPath(path.parent_path()), c.parent);
    EXPECT_EQ(Utf8FromPath(ModuleStem(path, kWindowsSuffixes)), c.stem);
  }
}

// A folder of its own in the prefix's temporary folder, on drive C:.
class EntryExistsTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u);
    for (int attempt = 0;; ++attempt) {
      folder_ = std::wstring(temp, length) + L"korvel-" +
                std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(attempt);
      if (CreateDirectoryW(folder_.c_str(), nullptr)) break;
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    ASSERT_TRUE(MakeFolder(L"a1"));
    ASSERT_TRUE(MakeFolder(L"a1\\.venv"));
    ASSERT_TRUE(MakeFile(L"a1\\main.py"));
  }

  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(fs::path(folder_), ignored);
  }

  bool MakeFolder(const std::wstring& relative) const {
    return CreateDirectoryW((folder_ + L"\\" + relative).c_str(), nullptr);
  }

  bool MakeFile(const std::wstring& relative) const {
    const HANDLE file =
        CreateFileW((folder_ + L"\\" + relative).c_str(), GENERIC_WRITE, 0,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  }

  // The folder's path as UTF-8, the form the bridge is given.
  std::string Utf8Folder() const { return Narrow(folder_); }

  std::wstring folder_;
};

TEST_F(EntryExistsTest, EntriesInThePrefix) {
  const struct {
    const char* relative;
    bool exists;
  } cases[] = {
      {"a1\\main.py", true},
      {"a1/main.py", true},
      {"A1\\MAIN.PY", true},  // names are compared without case
      {"a1", true},
      {"a1\\", true},
      {"a1\\.venv", true},
      {"a1\\missing.py", false},        // a missing file
      {"missing\\main.py", false},      // in a missing folder
      {"a1\\main.py\\main.py", false},  // a file standing for a folder
      {"a1\\ma*n.py", false},           // a name Windows rejects
      {"a1\\ma<n.py", false},
  };
  for (const auto& c : cases) {
    const std::string text = Utf8Folder() + "\\" + c.relative;
    SCOPED_TRACE(text);
    EXPECT_EQ(EntryExists(PathFromUtf8(text)), c.exists);
  }
  EXPECT_FALSE(EntryExists(fs::path()));
}

// Reading a device or a pipe as a script would wait for ever or not end:
// such entries are told apart from files.
TEST_F(EntryExistsTest, DevicesAndPipesAreNoFiles) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\korvel-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
      PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const struct {
    std::wstring path;
    EntryKind kind;
  } cases[] = {
      {folder_ + L"\\a1\\main.py", EntryKind::kFile},
      {folder_ + L"\\a1", EntryKind::kFolder},
      {L"\\\\.\\NUL", EntryKind::kCharacterDevice},
      {pipe_name, EntryKind::kPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(KindOfEntry(fs::path(c.path)), c.kind);
  }
  CloseHandle(pipe);
}

// One entry changed step by step under one memo: after each change the
// memo answers what an examination without it answers, and opens the entry
// again exactly when its attributes, times or size changed.
TEST_F(EntryExistsTest, AMemoFollowsTheEntryAndSkipsTheOpenWhileItStays) {
  const std::wstring path = folder_ + L"\\a1\\memo.py";
  const auto write = [&path](const std::string& bytes) {
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                  &written, nullptr) &&
        written == bytes.size();
    return CloseHandle(file) && ok;
  };
  // The last-write time an hour on, with the same size: a write within the
  // clock's resolution would change nothing else.
  const auto touch = [&path] {
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME written;
    bool ok = GetFileTime(file, nullptr, nullptr, &written);
    ULARGE_INTEGER time;
    time.LowPart = written.dwLowDateTime;
    time.HighPart = written.dwHighDateTime;
    time.QuadPart += 36000000000ull;
    written.dwLowDateTime = time.LowPart;
    written.dwHighDateTime = time.HighPart;
    ok = ok && SetFileTime(file, nullptr, nullptr, &written);
    return CloseHandle(file) && ok;
  };
  const struct {
    const char* change;
    std::function<bool()> make;
    EntryKind kind;
    bool opened;
  } steps[] = {
      {"a new file", [&] { return write("print(1)\n"); }, EntryKind::kFile,
       true},
      {"nothing", [] { return true; }, EntryKind::kFile, false},
      {"nothing again", [] { return true; }, EntryKind::kFile, false},
      {"rewritten longer", [&] { return write("print(12)\n"); },
       EntryKind::kFile, true},
      {"its time changed", touch, EntryKind::kFile, true},
      {"made read-only",
       [&] {
         return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY) != 0;
       },
       EntryKind::kFile, true},
      {"deleted",
       [&] {
         return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) &&
                DeleteFileW(path.c_str());
       },
       EntryKind::kAbsent, false},
      {"a folder in its place",
       [&] { return CreateDirectoryW(path.c_str(), nullptr) != 0; },
       EntryKind::kFolder, false},
      {"a file again",
       [&] { return RemoveDirectoryW(path.c_str()) && write("print(1)\n"); },
       EntryKind::kFile, true},
      {"nothing", [] { return true; }, EntryKind::kFile, false},
  };
  EntryKindMemo memo;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    ASSERT_TRUE(step.make()) << GetLastError();
    const uint64_t before = memo.FullExaminations();
    EXPECT_EQ(KindOfEntry(fs::path(path), &memo), step.kind);
    EXPECT_EQ(KindOfEntry(fs::path(path)), step.kind);
    EXPECT_EQ(memo.FullExaminations() - before, step.opened ? 1u : 0u);
  }
}

// Devices and pipes stay what they are through a memo. Where the system
// gives their attributes, the kind found by the open is what the memo keeps
// while they stay the same; where it gives none, each query opens again.
TEST_F(EntryExistsTest, AMemoKeepsDevicesAndPipesApart) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\korvel-memo-" + std::to_wstring(GetCurrentProcessId());
  // Each open is a client of its own of one instance, and an instance
  // stays taken after its client closes: one instance for each query.
  constexpr int kQueries = 3;
  std::vector<HANDLE> instances;
  for (int i = 0; i < kQueries; ++i) {
    instances.push_back(CreateNamedPipeW(
        pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
        PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
    ASSERT_NE(instances.back(), INVALID_HANDLE_VALUE);
  }
  const struct {
    std::wstring path;
    EntryKind kind;
  } cases[] = {
      {L"\\\\.\\NUL", EntryKind::kCharacterDevice},
      {pipe_name, EntryKind::kPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool has_attributes =
        GetFileAttributesExW(c.path.c_str(), GetFileExInfoStandard, &data) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    EntryKindMemo memo;
    for (int query = 1; query <= kQueries; ++query) {
      SCOPED_TRACE(query);
      EXPECT_EQ(KindOfEntry(fs::path(c.path), &memo), c.kind);
      EXPECT_EQ(memo.FullExaminations(),
                has_attributes ? 1u : static_cast<uint64_t>(query));
    }
  }
  for (HANDLE instance : instances) CloseHandle(instance);
}

// Calls on one script site may run at once: one memo, several threads, the
// entry rewritten meanwhile; every answer is a file's.
TEST_F(EntryExistsTest, AMemoSharedByThreadsAnswersAlike) {
  const fs::path path(folder_ + L"\\a1\\main.py");
  EntryKindMemo memo;
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (KindOfEntry(path, &memo) != EntryKind::kFile) ++wrong[t];
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const HANDLE file =
        CreateFileW(path.c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    if (file == INVALID_HANDLE_VALUE) break;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "#", 1, &written, nullptr));
    CloseHandle(file);
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

TEST_F(EntryExistsTest, AMissingDriveIsAbsent) {
  const DWORD drives = GetLogicalDrives();
  ASSERT_NE(drives, 0u);
  char letter = 0;
  for (char candidate = 'Y'; candidate > 'C'; --candidate) {
    if ((drives & (1u << (candidate - 'A'))) == 0) {
      letter = candidate;
      break;
    }
  }
  ASSERT_NE(letter, 0) << "every drive letter is in use";
  for (const char* rest : {":\\", ":\\algos\\a1\\main.py", ":main.py"}) {
    const std::string text = std::string(1, letter) + rest;
    SCOPED_TRACE(text);
    EXPECT_FALSE(EntryExists(PathFromUtf8(text)));
  }
}

// Through the UTF-8 conversion, not the code page that narrow paths use
// on Windows: the fault of reading UTF-8 texts in the ANSI code page.
TEST_F(EntryExistsTest, NonAsciiFolderIsFoundThroughItsUtf8Text) {
  const std::wstring name = L"J\u00FCrgen \u4E2D \xD83D\xDE00";
  ASSERT_TRUE(MakeFolder(name));
  ASSERT_TRUE(MakeFile(name + L"\\main.py"));
  const std::string folder =
      Utf8Folder() + "\\J\xC3\xBCrgen \xE4\xB8\xAD \xF0\x9F\x98\x80";
  const std::string script = folder + "\\main.py";

  EXPECT_TRUE(EntryExists(PathFromUtf8(folder)));
  EXPECT_TRUE(EntryExists(PathFromUtf8(script)));
  EXPECT_EQ(Utf8FromPath(fs::path(folder_ + L"\\" + name)), folder);
  if (GetACP() != CP_UTF8) {
    // The library's own narrow conversion reads the bytes in the ANSI code
    // page and so names something else: why the bridge converts itself.
    EXPECT_FALSE(EntryExists(fs::path(script))) << "code page " << GetACP();
  }
}

// The Linux file system is drive Z: under Wine; Linux links show there as
// links, with the semantics of Windows ones.
class LinuxEntriesTest : public testing::Test {
 protected:
  static std::string OnDriveZ(const std::string& linux_path) {
    std::string path = "Z:" + linux_path;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  const std::string fixtures_ = OnDriveZ(KORVEL_LINK_FIXTURES);
};

TEST_F(LinuxEntriesTest, FilesFoldersAndLinks) {
  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  const fs::path program_path(std::wstring(program, length));
  EXPECT_TRUE(EntryExists(program_path));
  EXPECT_TRUE(EntryExists(program_path.parent_path()));

  const struct {
    const char* relative;
    bool exists;
  } cases[] = {
      {"", true},
      {"\\file.py", true},
      {"\\folder", true},
      {"\\to_file", true},
      {"\\to_folder", true},  // a reparse point, opened to reach its target
      {"\\to_folder\\", true},
      {"\\dangling", false},  // a link whose target is missing
      {"\\missing.py", false},
      {"\\missing\\main.py", false},
  };
  for (const auto& c : cases) {
    const std::string text = fixtures_ + c.relative;
    SCOPED_TRACE(text);
    EXPECT_EQ(EntryExists(PathFromUtf8(text)), c.exists);
  }
}

// A Windows error about a path that is not ASCII: the path and the system's
// reason both in UTF-8, in korvel's words.
TEST_F(LinuxEntriesTest, AFailureAboutANonAsciiPathIsUtf8) {
  const std::string folder = "\\J\xC3\xBCrgen \xE4\xB8\xAD\xF0\x9F\x98\x80";
  const fs::path path = PathFromUtf8(fixtures_ + folder + "\\loop");
  EXPECT_EQ(path.native().substr(path.native().size() - 16),
            L"\\J\u00FCrgen \u4E2D\xD83D\xDE00\\loop");
  try {
    KindOfEntry(path);
    ADD_FAILURE() << "a link loop counted as present or absent";
  } catch (const PathError& e) {
    EXPECT_EQ(e.code().value(), ERROR_CANT_RESOLVE_FILENAME);
    const std::string expected =
        "Cannot examine " + fixtures_ + folder +
        "\\loop: " + Narrow(SystemMessage(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_EQ(std::string(e.what()), expected) << Hex(e.what()) << "\n"
                                               << Hex(expected);
  }
}

TEST_F(LinuxEntriesTest, ALinkLoopIsNeitherPresentNorAbsent) {
  for (const char* relative : {"\\loop", "\\loop\\main.py"}) {
    const fs::path path = PathFromUtf8(fixtures_ + relative);
    SCOPED_TRACE(Utf8FromPath(path));
    try {
      EntryExists(path);
      ADD_FAILURE() << "a link loop counted as present or absent";
    } catch (const PathError& e) {
      EXPECT_EQ(e.code().category(), std::system_category());
      EXPECT_EQ(e.code().value(), ERROR_CANT_RESOLVE_FILENAME);
      EXPECT_EQ(std::string(e.what()), "Cannot examine " + Utf8FromPath(path) +
                                           ": " + SystemErrorText(e.code()));
    }
  }
}

// The form korvel's own file operations give a path: extended-length from
// MAX_PATH characters on, where the plain form fails without Windows' long
// paths; anything shorter, or already in the device namespace, as it is.
TEST(SystemPath, IsTheExtendedFormFromMaxPathOn) {
  const std::wstring long_name(MAX_PATH, L'n');
  const std::wstring working_folder = fs::current_path().native();
  const struct {
    const char* description;
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {"short", L"C:\\algos\\a1\\main.py", L"C:\\algos\\a1\\main.py"},
      {"one short of the limit", L"C:\\" + std::wstring(MAX_PATH - 4, L'n'),
       L"C:\\" + std::wstring(MAX_PATH - 4, L'n')},
      {"at the limit", L"C:\\" + std::wstring(MAX_PATH - 3, L'n'),
       L"\\\\?\\C:\\" + std::wstring(MAX_PATH - 3, L'n')},
      {"long", L"C:\\algos\\" + long_name, L"\\\\?\\C:\\algos\\" + long_name},
      {"long, with forward slashes, dots and a doubled separator",
       L"C:/algos/./x/..//" + long_name, L"\\\\?\\C:\\algos\\" + long_name},
      {"long on a share", L"\\\\server\\share\\" + long_name,
       L"\\\\?\\UNC\\server\\share\\" + long_name},
      {"long, relative", long_name,
       L"\\\\?\\" + working_folder + L"\\" + long_name},
      {"extended already", L"\\\\?\\C:\\" + long_name,
       L"\\\\?\\C:\\" + long_name},
      {"a device's", L"\\\\.\\pipe\\" + long_name,
       L"\\\\.\\pipe\\" + long_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(korvel::SystemPath(fs::path(c.path)).native(), c.expected);
  }
}

// A script in a folder whose path is longer than MAX_PATH is examined in the
// extended form. One that only that form reaches gets the text that CPython,
// which opens files by their plain names, cannot import it: on Windows a long
// path in a process without long paths; under Wine, which has no such limit,
// a name ending in a space, which the plain form drops.
TEST_F(EntryExistsTest, ALongPathIsExaminedInItsExtendedForm) {
  std::wstring folder = folder_;
  for (int depth = 0; depth < 6; ++depth) {
    folder += L"\\" + std::wstring(50, L'd');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
  }
  ASSERT_GE(folder.size(), static_cast<size_t>(MAX_PATH));
  // "spaced.py " without "spaced.py", the name its plain form names.
  for (const wchar_t* name : {L"\\main.py", L"\\spaced.py "}) {
    const HANDLE file =
        CreateFileW((L"\\\\?\\" + folder + name).c_str(), GENERIC_WRITE, 0,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << Narrow(name);
    CloseHandle(file);
  }
  EXPECT_EQ(KindOfEntry(fs::path(folder + L"\\main.py")), EntryKind::kFile);
  EXPECT_EQ(KindOfEntry(fs::path(folder + L"/./main.py")), EntryKind::kFile);
  EXPECT_EQ(KindOfEntry(fs::path(folder)), EntryKind::kFolder);
  EXPECT_EQ(KindOfEntry(fs::path(folder + L"\\gone.py")), EntryKind::kAbsent);
  EXPECT_EQ(
      korvel::FileIdentityOf(fs::path(folder + L"\\main.py")),
      korvel::FileIdentityOf(fs::path(L"\\\\?\\" + folder + L"\\main.py")));
  EXPECT_TRUE(korvel::FileIdentityOf(fs::path(folder + L"\\spaced.py ")))
      << "korvel's own file operations reach it";

  const fs::path unreachable(folder + L"\\spaced.py ");
  try {
    KindOfEntry(unreachable);
    ADD_FAILURE() << "an entry CPython cannot open counted as present";
  } catch (const PathError& e) {
    EXPECT_EQ(e.code().value(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "Python cannot import from " + Utf8FromPath(unreachable) + ": ", 0),
        0u)
        << e.what();
  }
  // Which a removal by the plain name would not find.
  EXPECT_TRUE(DeleteFileW((L"\\\\?\\" + unreachable.native()).c_str()));
}

}  // namespace
}  // namespace korvel_test
