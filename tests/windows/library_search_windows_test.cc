// Where the plugin's loader (SystemLoader) lets Windows look for a loaded
// library's own dependencies, under Wine: beside the library and in the
// app's folder, never in the working folder or on PATH, where anyone could
// have put a DLL of that name. tests/windows/CMakeLists.txt lays the
// libraries of library_search/ out in KORVEL_LIBRARY_SEARCH:
//
//   alone\           korvel_needs_dependency.dll, without its dependency
//   beside\          korvel_needs_dependency.dll and korvel_dependency.dll
//   planted\         korvel_dependency.dll: the working folder, or on PATH
//   app_dependency\  korvel_needs_app_dependency.dll, whose dependency
//                    korvel_app_dependency.dll is in app\, with this program

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "plugin/library_opener.h"
#include "python_bridge/text_paths.h"

namespace korvel_test {
namespace {

using korvel::SystemLoader;
using std::filesystem::path;

path Fixture(const wchar_t* relative) {
  return (korvel::PathFromUtf8(KORVEL_LIBRARY_SEARCH) / relative)
      .make_preferred();
}

constexpr wchar_t kDependency[] = L"korvel_dependency.dll";
constexpr char kValueFunction[] = "korvel_needs_dependency_value";

// The working folder and PATH as a case sets them, restored at its end.
class SearchPlaces {
 public:
  SearchPlaces(const path& working_folder, const path& also_on_path) {
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    old_path_.resize(size);
    old_path_.resize(GetEnvironmentVariableW(L"PATH", old_path_.data(), size));
    SetEnvironmentVariableW(L"PATH",
                            (also_on_path.native() + L";" + old_path_).c_str());
    old_working_folder_ = std::filesystem::current_path();
    std::filesystem::current_path(working_folder);
  }
  ~SearchPlaces() {
    std::filesystem::current_path(old_working_folder_);
    SetEnvironmentVariableW(L"PATH", old_path_.c_str());
  }
  SearchPlaces(const SearchPlaces&) = delete;
  SearchPlaces& operator=(const SearchPlaces&) = delete;

 private:
  std::wstring old_path_;
  path old_working_folder_;
};

TEST(LibrarySearch, ADependencyInTheWorkingFolderOrOnPathIsNotTaken) {
  const path library = Fixture(L"alone\\korvel_needs_dependency.dll");
  const path planted = Fixture(L"planted");
  const struct {
    const char* description;
    path working_folder;
    path on_path;
  } cases[] = {
      {"in the working folder", planted, Fixture(L"app_dependency")},
      {"on PATH", Fixture(L"app_dependency"), planted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    SearchPlaces places(c.working_folder, c.on_path);
    ASSERT_EQ(GetModuleHandleW(kDependency), nullptr);
    std::string error;
    void* loaded = SystemLoader().Load(library, error);
    EXPECT_EQ(loaded, nullptr) << "loaded with the planted dependency";
    if (loaded != nullptr) SystemLoader().Unload(loaded);
    // ERROR_MOD_NOT_FOUND: the dependency was looked for and not found.
    EXPECT_NE(error.find("(error 126)"), std::string::npos) << error;
    // The search a loader must not use finds the planted copy: the case
    // plants it where that search looks.
    HMODULE altered =
        LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_NE(altered, nullptr);
    if (altered != nullptr) FreeLibrary(altered);
    EXPECT_EQ(GetModuleHandleW(kDependency), nullptr);
  }
}

TEST(LibrarySearch, ADependencyBesideTheLibraryOrInTheAppsFolderIsTaken) {
  const struct {
    const char* description;
    path library;
  } cases[] = {
      {"beside the library", Fixture(L"beside\\korvel_needs_dependency.dll")},
      {"in the app's folder",
       Fixture(L"app_dependency\\korvel_needs_app_dependency.dll")},
  };
  // Neither where the dependencies are.
  SearchPlaces places(Fixture(L""), Fixture(L""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string error;
    void* loaded = SystemLoader().Load(c.library, error);
    ASSERT_NE(loaded, nullptr) << error;
    const auto value = reinterpret_cast<int (*)()>(
        SystemLoader().Symbol(loaded, kValueFunction));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    SystemLoader().Unload(loaded);
  }
}

TEST(LibrarySearch, ARelativePathIsRefused) {
  // The callers give full paths; the system refuses anything else with these
  // flags rather than looking for it in the working folder.
  SearchPlaces places(Fixture(L"beside"), Fixture(L""));
  std::string error;
  void* loaded =
      SystemLoader().Load(path(L"korvel_needs_dependency.dll"), error);
  EXPECT_EQ(loaded, nullptr);
  if (loaded != nullptr) SystemLoader().Unload(loaded);
  EXPECT_NE(error.find("(error 87)"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvel_test
