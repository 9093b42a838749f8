// Finding and loading the CPython runtime by full path. Built for Linux and
// for Windows (run under Wine). The choice is tested on a stand-in file
// system; loading on real libraries: CPython 3.13 (KORVEL_REAL_RUNTIME, when
// given) and two that only carry its file name (KORVEL_FAKE_RUNTIMES).

#include "plugin/runtime_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "python_bridge/text_paths.h"

namespace korvel_test {
namespace {

using korvel::ChooseRuntime;
using korvel::LoadedRuntime;
using korvel::LoaderSystem;
using korvel::LoadRuntime;
using korvel::PathFromUtf8;
using korvel::RuntimeChoice;
using korvel::RuntimeFolder;
using korvel::RuntimeLayout;
using korvel::RuntimeLibraryName;
using korvel::SystemLoader;
using korvel::Utf8FromPath;

using std::filesystem::path;

// What a ._pth file of the listed files holds, unless a test says: the
// embeddable package's own lines.
constexpr char kPathFileText[] = "python313.zip\r\n.\r\n\r\n# import site\r\n";

// A file system of the listed files, with no loading at all.
class ListedFiles : public LoaderSystem {
 public:
  // One text serves every listed file: ReadFile gives it for whichever listed path it is asked
  // about, so a test sets the content of its ._pth file here and the other files count only by
  // being present.
  explicit ListedFiles(std::set<path> files,
                       std::string path_file_text = kPathFileText)
      : files_(std::move(files)), path_file_text_(std::move(path_file_text)) {}
  // The path is noted before the lookup, so asked() also holds the places where nothing was found.
  // The set matches paths element by element and resolves no dots: a folder followed by "." is not
  // the folder itself.
  bool IsFile(const path& file) override {
    asked_.push_back(file);
    return files_.count(file) != 0;
  }
  bool ReadFile(const path& file, std::string& content) override {
    asked_.push_back(file);
    if (files_.count(file) == 0) return false;
    content = path_file_text_;
    return true;
  }
  // Loading fails with a fixed reason, so a choice tested on this class has to come from IsFile
  // and ReadFile alone.
  void* Load(const path&, std::string& error) override {
    error = "not here";
    return nullptr;
  }
  void* Symbol(void*, const char*) override { return nullptr; }
  void Unload(void*) override {}
  const std::vector<path>& asked() const { return asked_; }

 private:
  std::set<path> files_;
  std::string path_file_text_;
  std::vector<path> asked_;
};

#if defined(_WIN32)
const path kPythonFolder = L"C:\\app\\python";
const path kExeFolder = L"C:\\app";
// Relative on purpose: operator/ appends a relative path to the folder, but an absolute right-hand
// side would replace the folder altogether.
const path kLibrary = L"python313.dll";
const path kPathFile = L"python313._pth";
const path kZip = L"python313.zip";
const path kLandmark = L"Lib\\os.py";
#else
// Lies directly below kExeFolder, as on Windows, so the relative folder "python" taken against the
// executable's folder gives exactly this path.
const path kPythonFolder = "/opt/app/python";
const path kExeFolder = "/opt/app";
const path kLibrary = "lib/libpython3.13.so.1.0";
const path kLandmark = "lib/python3.13/os.py";
#endif

// Error messages are UTF-8 in a std::string while a path's native text is wide on Windows, so
// paths are converted before they are searched for in a message.
std::string Text(const path& file) { return Utf8FromPath(file); }

// The runtime's folder, from its library's full path.
path HomeOf(const path& library) {
#if defined(_WIN32)
  // The DLL lies in the home folder itself: C:\app\python\python313.dll gives C:\app\python.
  return library.parent_path();
#else
  // The library lies one folder deeper, in lib: /opt/app/python/lib/libpython3.13.so.1.0 gives
  // /opt/app/python.
  return library.parent_path().parent_path();
#endif
}

struct ChoiceCase {
  const char* description;
  path python_folder;
  std::set<path> files;
  path library;  // empty: the choice fails
  // Compared only when the choice succeeds; in the rows that fail the value is a filler.
  RuntimeLayout layout;
  std::vector<path> named;  // what the failure message names
};

// A folder is passed over only when it lacks the runtime library. Once the library is found there,
// the choice is settled: in the last row pythonFolder has the library but no standard library, and
// the choice fails although the executable's folder is complete.
TEST(ChooseRuntime, TakesPythonFolderFirstThenTheExecutablesFolder) {
  const std::vector<ChoiceCase> cases = {
#if defined(_WIN32)
    {"the embeddable package in pythonFolder",
     kPythonFolder,
     {kPythonFolder / kLibrary, kPythonFolder / kPathFile, kPythonFolder / kZip,
      kExeFolder / kLibrary, kExeFolder / kLandmark},
     kPythonFolder / kLibrary,
     RuntimeLayout::kEmbeddable,
     {}},
    {"the embeddable package beside the exe",
     kPythonFolder,
     {kExeFolder / kLibrary, kExeFolder / kPathFile, kExeFolder / kZip},
     kExeFolder / kLibrary,
     RuntimeLayout::kEmbeddable,
     {}},
#endif
    {"a full installation in pythonFolder",
     kPythonFolder,
     {kPythonFolder / kLibrary, kPythonFolder / kLandmark,
      kExeFolder / kLibrary},
     kPythonFolder / kLibrary,
     RuntimeLayout::kFullInstallation,
     {}},
    {"pythonFolder with a standard library but no runtime library",
     kPythonFolder,
     {kPythonFolder / kLandmark, kExeFolder / kLibrary, kExeFolder / kLandmark},
     kExeFolder / kLibrary,
     RuntimeLayout::kFullInstallation,
     {}},
    {"no pythonFolder given",
     path(),
     {kExeFolder / kLibrary, kExeFolder / kLandmark},
     kExeFolder / kLibrary,
     RuntimeLayout::kFullInstallation,
     {}},
    {"no runtime library anywhere",
     kPythonFolder,
     {kPythonFolder / kLandmark, kExeFolder / kLandmark},
     path(),
     RuntimeLayout::kEmbeddable,
     {kLibrary.filename(), kPythonFolder / kLibrary, kExeFolder / kLibrary}},
    {"no runtime library beside the exe, no pythonFolder",
     path(),
     {},
     path(),
     RuntimeLayout::kEmbeddable,
     {kLibrary.filename(), kExeFolder / kLibrary}},
    {"a runtime library without its standard library",
     kPythonFolder,
     {kPythonFolder / kLibrary, kExeFolder / kLibrary, kExeFolder / kLandmark},
     path(),
     RuntimeLayout::kEmbeddable,
     {kPythonFolder, kPythonFolder / kLandmark}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.description);
    // A new file system for each case, so that asked() lists the lookups of this case alone.
    ListedFiles files(c.files);
    RuntimeChoice choice;
    std::string error;
    const bool chosen =
        ChooseRuntime(c.python_folder, kExeFolder, files, choice, error);
    if (c.library.empty()) {
      EXPECT_FALSE(chosen);
      for (const path& named : c.named) {
        EXPECT_NE(error.find(Text(named)), std::string::npos)
            << "'" << error << "' does not name " << Text(named);
      }
      continue;
    }
    // The checks below read `choice`, which means nothing after a failure, so a failure here ends
    // the whole test.
    ASSERT_TRUE(chosen) << error;
    EXPECT_EQ(choice.library, c.library);
    EXPECT_EQ(choice.home, HomeOf(c.library));
    EXPECT_EQ(choice.layout, c.layout);
    // Only full paths are ever looked at: never a bare name for a search.
    for (const path& asked : files.asked()) {
      // On Windows this asks for both a drive or share and a root, so a path such as \app\python
      // would fail too.
      EXPECT_TRUE(asked.is_absolute()) << Text(asked);
    }
  }
}

// A relative "pythonFolder" is taken against the executable's folder, never
// the working folder, and every folder is absolute and normal, with the
// platform's separators, before anything is looked for in it.
TEST(RuntimeFolder, IsAbsoluteAgainstTheExecutablesFolderAndNormal) {
  // Worked through for "./py/../python/": joined to /opt/app it is /opt/app/./py/../python/, the
  // dots and the "py/.." pair cancel out, and the trailing slash is dropped, which leaves
  // /opt/app/python.
  const struct {
    const char* description;
    path folder;
    path expected;
  } cases[] = {
    {"empty: not looked at", path(), path()},
#if defined(_WIN32)
    {"relative", L"python", L"C:\\app\\python"},
    {"relative with forward slashes and dots", L"./py/../python/",
     L"C:\\app\\python"},
    {"relative, upwards", L"..\\shared\\python", L"C:\\shared\\python"},
    {"absolute with forward slashes", L"D:/runtimes//python/.",
     L"D:\\runtimes\\python"},
    {"rooted on the executable's drive", L"\\runtimes\\python",
     L"C:\\runtimes\\python"},
    {"a share", L"//server/share/python", L"\\\\server\\share\\python"},
    {"extended-length, as it stands", L"\\\\?\\D:\\runtimes\\.\\python",
     L"\\\\?\\D:\\runtimes\\.\\python"},
#else
    {"relative", "python", "/opt/app/python"},
    {"relative with dots and a trailing slash", "./py/../python/",
     "/opt/app/python"},
    {"relative, upwards", "../shared/python", "/opt/shared/python"},
    {"absolute", "/srv//python/.", "/srv/python"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The native texts are compared because path's own == goes by elements: it would take
    // "/srv//python" and "/srv/python" as equal, and on Windows "/" and "\" too, and so miss a
    // folder that was not made normal.
    EXPECT_EQ(RuntimeFolder(c.folder, kExeFolder).native(),
              c.expected.native());
  }
}

#if defined(_WIN32)
// The embeddable layout needs one of the paths its ._pth names to hold the
// standard library: a file (its zip) or a folder with os.py.
TEST(ChooseRuntime, TheEmbeddablePackagesPathFileMustNameItsStandardLibrary) {
  const path folder = kPythonFolder;
  const struct {
    const char* description;
    std::string path_file_text;
    std::set<path> files;     // besides the library and the ._pth
    // Some entries are wording rather than paths; they pass through Text() unchanged and are
    // searched for in the message like the rest.
    std::vector<path> named;  // empty: chosen
  } cases[] = {
      {"its zip", kPathFileText, {folder / kZip}, {}},
      {"a folder with os.py, after a byte-order mark",
       "\xEF\xBB\xBFstdlib\n",
       {folder / L"stdlib\\os.py"},
       {}},
      {"an absolute path",
       "D:\\shared\\python313.zip\n",
       {L"D:\\shared\\python313.zip"},
       {}},
      {"the zip missing",
       kPathFileText,
       {},
       {folder, folder / kZip, folder / L".", folder / kPathFile,
        "has no standard library"}},
      {"a folder without os.py",
       "stdlib\n",
       {folder / L"stdlib\\io.py"},
       {folder / L"stdlib"}},
      {"no paths at all",
       "# import site\nimport site\n\n",
       {folder / kZip},
       {"it names none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::set<path> files = c.files;
    // The library and the ._pth are present in every case, so the outcome depends only on what the
    // ._pth names. In the last row the zip is there as well, yet comments, blank lines and "import
    // site" name no path, so it does not count.
    files.insert(folder / kLibrary);
    files.insert(folder / kPathFile);
    ListedFiles system(files, c.path_file_text);
    RuntimeChoice choice;
    std::string error;
    const bool chosen =
        ChooseRuntime(folder, kExeFolder, system, choice, error);
    // An empty `named` stands for success, and the loop over it below then checks nothing.
    EXPECT_EQ(chosen, c.named.empty()) << error;
    if (chosen) {
      EXPECT_EQ(choice.layout, RuntimeLayout::kEmbeddable);
    }
    for (const path& named : c.named) {
      EXPECT_NE(error.find(Text(named)), std::string::npos)
          << "'" << error << "' does not name " << Text(named);
    }
  }
}
#endif

// make_preferred turns forward slashes into backslashes on Windows, so that the path's text
// matches the one in the error messages; on Linux it changes nothing. The folder need not exist:
// "nothing_here" serves as one without a runtime.
path FakeRuntime(const char* kind) {
  return (PathFromUtf8(KORVEL_FAKE_RUNTIMES) / kind).make_preferred();
}

TEST(LoadRuntime, ALibraryThatIsNotCPythonIsRefusedAndUnloaded) {
  struct Case {
    const char* kind;
    const char* reason;
  } const cases[] = {
      {"not_python", "is not CPython 3.13: it lacks Py_InitializeFromConfig"},
      {"old_python", "is not CPython 3.13: its version is 3.12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Filled in by hand rather than by ChooseRuntime, so that LoadRuntime meets the library
    // without any earlier look for a standard library.
    RuntimeChoice choice;
    choice.home = FakeRuntime(c.kind);
    choice.library = choice.home / RuntimeLibraryName();
    LoadedRuntime loaded;
    std::string error;
    EXPECT_FALSE(LoadRuntime(choice, SystemLoader(), loaded, error));
    EXPECT_EQ(error, Text(choice.library) + " " + c.reason);
    // After a refusal the caller is left with no library handle.
    EXPECT_EQ(loaded.library, nullptr);
  }
}

TEST(LoadRuntime, AMissingLibraryIsNamedWithTheSystemsReason) {
  const path folder = FakeRuntime("nothing_here");
  RuntimeChoice choice;
  std::string error;
  // With no pythonFolder, and this folder in the executable's place, a single location is looked
  // at, so the whole message can be compared.
  ASSERT_FALSE(ChooseRuntime(path(), folder, SystemLoader(), choice, error));
  EXPECT_EQ(error, Text(RuntimeLibraryName().filename()) + " was not found: " +
                       Text(folder / RuntimeLibraryName()) + " does not exist");

  // Skips the choice that has just failed, to reach the system loader's own error for the same
  // file.
  choice.library = folder / RuntimeLibraryName();
  LoadedRuntime loaded;
  EXPECT_FALSE(LoadRuntime(choice, SystemLoader(), loaded, error));
  // rfind from position 0 can match only at the very start, so this tests that the message begins
  // with the prefix.
  EXPECT_EQ(error.rfind("Could not load " + Text(choice.library) + ": ", 0), 0u)
      << error;
  // The system's reason differs between platforms, so it is only required that some text follows
  // the prefix.
  EXPECT_GT(error.size(),
            ("Could not load " + Text(choice.library) + ": ").size());
}

#if defined(KORVEL_REAL_RUNTIME)
TEST(LoadRuntime, LoadsCPython313FromItsFolder) {
  const path folder = PathFromUtf8(KORVEL_REAL_RUNTIME).make_preferred();
  RuntimeChoice choice;
  std::string error;
  // The executable's folder is one without a runtime, so success can only come from the folder
  // given as pythonFolder.
  ASSERT_TRUE(ChooseRuntime(folder, FakeRuntime("nothing_here"), SystemLoader(),
                            choice, error))
      << error;
#if defined(_WIN32)
  EXPECT_EQ(choice.layout, RuntimeLayout::kEmbeddable);
#else
  EXPECT_EQ(choice.layout, RuntimeLayout::kFullInstallation);
#endif
  LoadedRuntime loaded;
  ASSERT_TRUE(LoadRuntime(choice, SystemLoader(), loaded, error)) << error;
  EXPECT_NE(loaded.library, nullptr);
  // CPython packs its version with the major number in the top byte and the minor in the next; the
  // shift drops the lower 16 bits, which hold the micro number and release level. 3.13.1 final is
  // 0x030D01F0, which gives 0x030D.
  EXPECT_EQ(loaded.version >> 16, 0x030Du);
}
#endif

}  // namespace
}  // namespace korvel_test
