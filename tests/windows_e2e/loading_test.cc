// How korvel_plugin.dll finds and loads CPython's own runtime, and what
// reaches the interpreter, under Wine, with the embeddable package in
// KORVEL_E2E_PYTHON_FOLDER (not beside this program, which sits beside the
// DLLs as an app's exe does). Each test runs in a process of its own, as a
// loaded runtime stays for the process.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "plugin/channel_client.h"
#include "python_bridge/text_paths.h"

namespace korvel_test {
namespace {

using std::filesystem::path;

path FromUtf8(const std::string& text) {
  return korvel::PathFromUtf8(text).make_preferred();
}
std::string Utf8(const path& p) { return korvel::Utf8FromPath(p); }

path ProgramFolder() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(),
                                   static_cast<DWORD>(buffer.size())));
  return path(buffer).parent_path();
}

const path kPythonFolder = FromUtf8(KORVEL_E2E_PYTHON_FOLDER);

// Reports where the interpreter's runtime is, the four "pythonFolder"
// entries korvel put on sys.path (behind the script's folder), one a line,
// and whether bytecode is written; imports a module beside it first.
constexpr char kProbe[] =
    "import sys\n"
    "import helper\n"
    "def process(text):\n"
    "    return '\\n'.join([sys.prefix, *sys.path[1:5],\n"
    "                      str(sys.dont_write_bytecode)])\n";

// What kProbe answers for a runtime in `folder`.
std::string ProbeAnswer(const path& folder) {
  return Utf8(folder) + "\n" + Utf8(folder / L"Scripts") + "\n" +
         Utf8(folder / L"Lib\\site-packages") + "\n" + Utf8(folder / L"Lib") +
         "\n" + Utf8(folder) + "\nTrue";
}

// Removes the folder `folder` (absolute, in the extended-length form) and
// everything in it, as far as it can. std::filesystem::remove_all cannot
// when a path in it is longer than MAX_PATH: MinGW's runtime does not list
// such a folder, even by its extended-length name.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring inner = folder + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveTree(inner);
      } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(inner.c_str());
      } else {
        DeleteFileW(inner.c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(folder.c_str());
}

// A folder of the test's own beside this program, removed at its end, and
// the working folder while the test runs. A test makes paths longer than
// MAX_PATH in it, which std::filesystem::remove_all leaves behind (and a
// later run whose process id is the same, as Wine gives the ids out again,
// would then find): RemoveTree removes it.
class WorkingFolder {
 public:
  WorkingFolder() {
    const testing::TestInfo* test =
        testing::UnitTest::GetInstance()->current_test_info();
    root_ = ProgramFolder() / L"loading_scratch" /
            FromUtf8(std::string(test->name()) + "." +
                     std::to_string(GetCurrentProcessId()));
    RemoveTree(L"\\\\?\\" + root_.lexically_normal().native());
    std::filesystem::create_directories(root_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  ~WorkingFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    RemoveTree(L"\\\\?\\" + root_.lexically_normal().native());
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  const path& root() const { return root_; }

  void Write(const path& relative, const std::string& content) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

 private:
  path root_;
  path previous_;
};

// An engine with the plugin registered, as an app's runner has it.
class App {
 public:
  App() : engine_(std::make_unique<flutter_test_engine::TestEngine>()) {
    KorvelPluginCApiRegisterWithRegistrar(engine_->registrar());
  }
  Reply Call(const std::string& python_folder, const path& algorithm_folder,
             const std::string& script) {
    return Send(*engine_, "pythonCall",
                PythonCallArguments(Utf8(algorithm_folder), python_folder,
                                    "probe", script, ""));
  }

 private:
  std::unique_ptr<flutter_test_engine::TestEngine> engine_;
};

std::string Describe(const Reply& reply) {
  return reply.kind == Reply::Kind::kError ? reply.code + ": " + reply.message
                                           : reply.text();
}

// How an app may spell its bundled runtime folder relative to its exe.
class RelativePythonFolderTest : public testing::TestWithParam<const char*> {};

// A relative "pythonFolder" names a folder beside the executable, wherever
// the app was started from: a runtime at the same place under the working
// folder (here one that is no runtime at all) plays no part, and the
// interpreter's entries are the absolute folder, spelled with backslashes.
TEST_P(RelativePythonFolderTest, IsTakenAgainstTheExecutablesFolder) {
  const path relative = kPythonFolder.lexically_relative(ProgramFolder());
  ASSERT_FALSE(relative.empty());
  ASSERT_TRUE(relative.is_relative());
  std::string spelled = Utf8(relative);
  if (std::string(GetParam()) == "forward slashes") {
    spelled = "./" + Utf8(relative.generic_wstring()) + "/";
  }
  WorkingFolder working_folder;
  for (const wchar_t* file :
       {L"python313.dll", L"python313._pth", L"python313.zip"}) {
    working_folder.Write(relative / file, "not a runtime\n");
  }
  working_folder.Write(L"algorithms\\probe\\main.py", kProbe);
  working_folder.Write(L"algorithms\\probe\\helper.py", "");

  const Reply reply =
      App().Call(spelled, working_folder.root() / L"algorithms", "main.py");
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess) << Describe(reply);
  EXPECT_EQ(reply.text(), ProbeAnswer(kPythonFolder));
}

INSTANTIATE_TEST_SUITE_P(Spellings, RelativePythonFolderTest,
                         testing::Values("backslashes", "forward slashes"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "backslashes"
                                      ? "Backslashes"
                                      : "ForwardSlashes";
                         });

// The interpreter writes no bytecode: an installed app's folders stay as
// installed (its install step compiled what it ships).
TEST(Loading, NoBytecodeIsWrittenBesideTheScripts) {
  WorkingFolder working_folder;
  working_folder.Write(L"algorithms\\probe\\main.py", kProbe);
  working_folder.Write(L"algorithms\\probe\\helper.py", "value = 1\n");
  const Reply reply = App().Call(
      Utf8(kPythonFolder), working_folder.root() / L"algorithms", "main.py");
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess) << Describe(reply);
  EXPECT_EQ(reply.text(), ProbeAnswer(kPythonFolder));
  EXPECT_FALSE(std::filesystem::exists(working_folder.root() /
                                       L"algorithms\\probe\\__pycache__"));
}

// A script more than MAX_PATH characters deep runs. One that only the
// extended-length form reaches gets the text saying CPython cannot import
// it: under Wine, which opens long plain paths, a name ending in a space
// (the plain form drops it); on Windows, any long path in an app without
// Windows' long paths.
TEST(Loading, ALongScriptPathRunsOrSaysWhyCPythonCannotImportIt) {
  WorkingFolder working_folder;
  path algorithms = working_folder.root();
  while (algorithms.native().size() < MAX_PATH) {
    algorithms /= std::wstring(40, L'a');
  }
  const path probe = algorithms / L"probe";
  std::filesystem::create_directories(probe);
  // "spaced.py " can only be made through the extended-length form.
  for (const auto& [name, content] :
       {std::pair<const wchar_t*, const char*>{L"main.py", kProbe},
        {L"helper.py", ""},
        {L"spaced.py ", kProbe}}) {
    std::ofstream(korvel::SystemPath(probe / name), std::ios::binary)
        << content;
  }

  App app;
  const Reply runs = app.Call(Utf8(kPythonFolder), algorithms, "main.py");
  EXPECT_EQ(runs.kind, Reply::Kind::kSuccess) << Describe(runs);
  EXPECT_EQ(runs.text(), ProbeAnswer(kPythonFolder));

  const Reply refused = app.Call(Utf8(kPythonFolder), algorithms, "spaced.py ");
  EXPECT_EQ(refused.kind, Reply::Kind::kSuccess) << Describe(refused);
  EXPECT_EQ(
      refused.text().rfind(
          "Python cannot import from " + Utf8(probe / L"spaced.py ") + ": ", 0),
      0u)
      << refused.text();
  // Which a removal by the plain name would not find.
  std::filesystem::remove(korvel::SystemPath(probe / L"spaced.py "));
}

}  // namespace
}  // namespace korvel_test
