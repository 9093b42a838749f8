// The plugin library on its own, as an app loads it: it registers and
// answers with no Python anywhere, and every failure to load the CPython
// runtime or the bridge library is a "PY_INIT_FAILED" naming what was not
// found where, never a crash; the next call tries again. Built for Linux and
// for Windows (run under Wine). Each test runs in a process of its own,
// since a runtime, once loaded, stays; each loads a copy of the plugin
// library from a folder of its own, with the bridge library a test puts
// there or none.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

#include "channel_client.h"
#include "python_bridge/text_paths.h"

namespace korvel_test {
namespace {

using std::filesystem::path;

#if defined(_WIN32)
const path kRuntimeName = L"python313.dll";
const path kBridgeName = L"korvel_bridge.dll";
const path kPluginName = L"korvel_plugin.dll";
#else
const path kRuntimeName = "lib/libpython3.13.so.1.0";
const path kBridgeName = "libkorvel_bridge.so";
const path kPluginName = "libkorvel_plugin.so";
#endif

path FromBuild(const char* text) {
  return korvel::PathFromUtf8(text).make_preferred();
}

path FakeRuntime(const char* kind) {
  return FromBuild(KORVEL_FAKE_RUNTIMES) / kind / kRuntimeName;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A folder of this process's own under the temporary folder, removed with
// what it holds at the end; or, with `kept`, the folder `kept` made afresh
// and left in place at the end (for libraries that stay loaded until the
// process ends, whose files a sanitizer reads then).
class Folder {
 public:
  Folder() {
    static std::atomic<int> count{0};
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    root_ = std::filesystem::temp_directory_path() /
            ("korvel-split-" + std::to_string(process) + "-" +
             std::to_string(++count));
    Make();
  }
  explicit Folder(path kept) : root_(std::move(kept)), kept_(true) { Make(); }
  ~Folder() {
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const path& root() const { return root_; }
  std::string name() const { return korvel::Utf8FromPath(root_.filename()); }
  std::string text() const { return korvel::Utf8FromPath(root_); }

  void Copy(const path& from, const path& relative) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::filesystem::copy_file(
        from, root_ / relative,
        std::filesystem::copy_options::overwrite_existing);
  }
  void Write(const path& relative, const std::string& content) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

 private:
  void Make() {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }

  path root_;
  bool kept_ = false;
};

// The folder of the running test's plugin copy in the build tree, named
// after the test (each test runs in a process of its own).
path PluginFolder() {
  const testing::TestInfo* test =
      testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return FromBuild(KORVEL_PLUGIN_COPIES) / name;
}

// A runtime folder holding `library` as the runtime library, in the layout
// the loader accepts (a ._pth on Windows, the standard library's landmark
// elsewhere).
void MakeRuntimeFolder(const Folder& folder, const path& library) {
  folder.Copy(library, kRuntimeName);
#if defined(_WIN32)
  folder.Write(L"python313._pth", "python313.zip\n.\n");
  folder.Write(L"python313.zip", "");
#else
  folder.Write("lib/python3.13/os.py", "");
#endif
}

using Register = void (*)(FlutterDesktopPluginRegistrarRef);

// A copy of the plugin library in a folder of its own, loaded, and an
// engine it is registered with. The copy, and the bridge a test puts beside
// it, stay loaded and on disk to the process's end.
class LoadedPlugin {
 public:
  LoadedPlugin() : folder_(PluginFolder()) {
    folder_.Copy(FromBuild(KORVEL_PLUGIN_LIBRARY), kPluginName);
    const path library = folder_.root() / kPluginName;
#if defined(_WIN32)
    HMODULE module = LoadLibraryW(library.c_str());
    if (module == nullptr) return;
    register_ = reinterpret_cast<Register>(reinterpret_cast<void*>(
        GetProcAddress(module, "KorvelPluginCApiRegisterWithRegistrar")));
#else
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    register_ = reinterpret_cast<Register>(
        dlsym(module, "KorvelPluginCApiRegisterWithRegistrar"));
#endif
    // Never unloaded: its Python thread and whatever it loaded stay.
    if (register_ != nullptr) register_(engine_.registrar());
  }

  bool loaded() const { return register_ != nullptr; }
  const Folder& folder() const { return folder_; }
  flutter_test_engine::TestEngine& engine() { return engine_; }

  Reply PythonCall(const std::string& python_folder) {
    return Send(engine_, "pythonCall",
                PythonCallArguments(algorithms_.text(), python_folder, "a1",
                                    "main.py", "x"));
  }
  void WriteScript() {
    algorithms_.Write("a1/main.py", "def process(s):\n    return 'ran ' + s\n");
  }

 private:
  Folder folder_;
  Folder algorithms_;
  Register register_ = nullptr;
  // Last: destroyed first, so the plugin instance goes before the folders.
  flutter_test_engine::TestEngine engine_;
};

void ExpectInitFailure(const Reply& reply,
                       const std::vector<std::string>& parts) {
  EXPECT_EQ(reply.kind, Reply::Kind::kError);
  EXPECT_EQ(reply.code, "PY_INIT_FAILED");
  for (const std::string& part : parts) {
    EXPECT_TRUE(Contains(reply.message, part))
        << "'" << reply.message << "' does not name " << part;
  }
}

TEST(PluginAloneTest, RegistersAndAnswersWithNoPythonRuntimeOrBridge) {
  LoadedPlugin plugin;
  ASSERT_TRUE(plugin.loaded());
  const Reply version = Send(plugin.engine(), "getPlatformVersion");
  EXPECT_EQ(version.kind, Reply::Kind::kSuccess);
  EXPECT_FALSE(version.text().empty());

  Folder empty_python_folder;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Reply reply = plugin.PythonCall(empty_python_folder.text());
#if defined(_WIN32)
    // Looked for in pythonFolder and beside the executable only.
    ExpectInitFailure(
        reply, {"python313.dll was not found", empty_python_folder.name()});
#else
    // Off Windows the CPython of the build stands in for one beside the
    // executable; then the bridge is missing beside the plugin.
    ExpectInitFailure(
        reply, {"korvel's bridge library was not found",
                korvel::Utf8FromPath(plugin.folder().root() / kBridgeName),
                "does not exist"});
#endif
  }
  EXPECT_EQ(Send(plugin.engine(), "getPlatformVersion").text(), version.text());
}

// Whether the library at `library` is loaded in this process.
bool IsLoaded(const path& library) {
#if defined(_WIN32)
  return GetModuleHandleW(library.c_str()) != nullptr;
#else
  struct Search {
    std::string name;
    bool found;
  } search{library.string(), false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        s->found = info->dlpi_name != nullptr && s->name == info->dlpi_name;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
#endif
}

// A library that passes for the runtime stands on the system's search path
// (PATH on Windows, LD_LIBRARY_PATH elsewhere, which CTest sets for these
// tests since the loader reads it only at the start): where neither folder
// holds the runtime, it never loads.
TEST(PluginAloneTest, ALookalikeOnTheSearchPathNeverLoads) {
  const path lookalike = FakeRuntime("lookalike");
#if defined(_WIN32)
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring search_path(size, L'\0');
  GetEnvironmentVariableW(L"PATH", search_path.data(), size);
  search_path = lookalike.parent_path().wstring() + L";" + search_path;
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", search_path.c_str()));
#else
  const char* search_path = std::getenv("LD_LIBRARY_PATH");
  ASSERT_NE(search_path, nullptr);
  ASSERT_TRUE(Contains(search_path, lookalike.parent_path().string()))
      << search_path;
#endif
  LoadedPlugin plugin;
  ASSERT_TRUE(plugin.loaded());
  Folder empty_python_folder;
  const Reply reply = plugin.PythonCall(empty_python_folder.text());
#if defined(_WIN32)
  ExpectInitFailure(reply, {"python313.dll was not found"});
#else
  // The CPython of the build stands in for one beside the executable.
  ExpectInitFailure(reply, {"korvel's bridge library was not found"});
#endif
  EXPECT_FALSE(IsLoaded(lookalike));
}

class NotARuntimeTest
    : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(NotARuntimeTest, IsRefusedByName) {
  LoadedPlugin plugin;
  ASSERT_TRUE(plugin.loaded());
  Folder python_folder;
  MakeRuntimeFolder(python_folder, FakeRuntime(GetParam().first));
  ExpectInitFailure(plugin.PythonCall(python_folder.text()),
                    {korvel::Utf8FromPath(python_folder.root() / kRuntimeName),
                     GetParam().second});
  // Unloaded again: a second call looks anew, and refuses it again.
  ExpectInitFailure(plugin.PythonCall(python_folder.text()),
                    {GetParam().second});
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, NotARuntimeTest,
    testing::Values(
        std::make_pair("not_python",
                       "is not CPython 3.13: it lacks Py_InitializeFromConfig"),
        std::make_pair("old_python",
                       "is not CPython 3.13: its version is 3.12")),
    [](const auto& info) { return std::string(info.param.first); });

// What stands beside the plugin as its bridge library: nothing, a library
// that is none, or one of another interface version.
struct BridgeCase {
  const char* name;
  const char* library;  // nullptr: none
  std::vector<std::string> named;
};

class BridgeProblemTest : public testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeProblemTest, IsAnInitFailureNamingIt) {
  LoadedPlugin plugin;
  ASSERT_TRUE(plugin.loaded());
  if (GetParam().library != nullptr) {
    plugin.folder().Copy(FromBuild(GetParam().library), kBridgeName);
  }
  // A runtime that passes for CPython 3.13, so the bridge's turn comes.
  Folder python_folder;
  MakeRuntimeFolder(python_folder, FakeRuntime("lookalike"));
  std::vector<std::string> named = GetParam().named;
  named.push_back(korvel::Utf8FromPath(plugin.folder().root() / kBridgeName));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ExpectInitFailure(plugin.PythonCall(python_folder.text()), named);
  }
  EXPECT_EQ(Send(plugin.engine(), "getPlatformVersion").kind,
            Reply::Kind::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Bridges, BridgeProblemTest,
    testing::Values(
        BridgeCase{"missing",
                   nullptr,
                   {"korvel's bridge library was not found", "does not exist"}},
        BridgeCase{
            "not_a_bridge",
            KORVEL_NOT_A_BRIDGE,
            {"is not korvel's bridge library: it lacks KorvelBridgeGetTable"}},
        BridgeCase{"other_version",
                   KORVEL_OTHER_VERSION_BRIDGE,
                   {"of interface version 1004", "needs version 4"}}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(KORVEL_BRIDGE_LIBRARY) && \
    (!defined(_WIN32) || defined(KORVEL_REAL_PYTHON_FOLDER))
// The whole road: the runtime (off Windows the build's CPython, on Windows
// the embeddable package as pythonFolder), then the bridge beside the plugin.
TEST(PluginAloneTest, TheNextCallLoadsTheBridgeOnceItIsThere) {
  LoadedPlugin plugin;
  ASSERT_TRUE(plugin.loaded());
  plugin.WriteScript();
#if defined(KORVEL_REAL_PYTHON_FOLDER)
  const std::string python_folder = KORVEL_REAL_PYTHON_FOLDER;
#else
  const Folder no_runtime_here;
  const std::string python_folder = no_runtime_here.text();
#endif
  ExpectInitFailure(
      plugin.PythonCall(python_folder),
      {korvel::Utf8FromPath(plugin.folder().root() / kBridgeName)});
  plugin.folder().Copy(FromBuild(KORVEL_BRIDGE_LIBRARY), kBridgeName);
  const Reply reply = plugin.PythonCall(python_folder);
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess)
      << reply.code << ": " << reply.message;
  EXPECT_EQ(reply.text(), "ran x");
}
#endif

}  // namespace
}  // namespace korvel_test
