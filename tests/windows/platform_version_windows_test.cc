// The version text under the Windows version that Wine was set to for this
// program (run_with_windows_version.cmake); the expected text per version is
// the table in CMakeLists.txt:
//
//   --configured=<major>.<minor>  the version Wine is set to
//   --expect-suffix=<text>        what must follow "Windows " in the text

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plugin/platform_version.h"

namespace korvel_test {
namespace {

using korvel::PlatformVersionText;

struct Version {
  DWORD major = 0;
  DWORD minor = 0;
};

Version g_configured;
std::string g_expected_suffix;
bool g_arguments_given = false;

std::string Describe(Version version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// The version the system runs, whatever the manifest: ntdll's own answer,
// which compatibility settings do not change.
Version RunningVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  const auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (rtl_get_version == nullptr || rtl_get_version(&info) != 0) return {};
  return {info.dwMajorVersion, info.dwMinorVersion};
}

class PlatformVersionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_arguments_given)
        << "run with --configured=<major>.<minor> and --expect-suffix=<text>";
  }
};

TEST_F(PlatformVersionTest, ProgramRunsTheConfiguredVersion) {
  const Version running = RunningVersion();
  EXPECT_EQ(Describe(running), Describe(g_configured));
}

TEST_F(PlatformVersionTest, TextNamesTheExpectedGeneration) {
  EXPECT_EQ(PlatformVersionText(), "Windows " + g_expected_suffix);
}

bool ParseVersion(const char* text, Version* version) {
  unsigned long major = 0;
  unsigned long minor = 0;
  char rest = 0;
  if (std::sscanf(text, "%lu.%lu%c", &major, &minor, &rest) != 2) {
    return false;
  }
  *version = {static_cast<DWORD>(major), static_cast<DWORD>(minor)};
  return true;
}

bool ParseArguments(int argc, char** argv) {
  bool configured = false;
  bool suffix = false;
  constexpr char kConfigured[] = "--configured=";
  constexpr char kSuffix[] = "--expect-suffix=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kConfigured, sizeof(kConfigured) - 1) == 0) {
      configured =
          ParseVersion(argv[i] + sizeof(kConfigured) - 1, &g_configured);
    } else if (std::strncmp(argv[i], kSuffix, sizeof(kSuffix) - 1) == 0) {
      g_expected_suffix = argv[i] + sizeof(kSuffix) - 1;
      suffix = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return configured && suffix;
}

}  // namespace
}  // namespace korvel_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  korvel_test::g_arguments_given = korvel_test::ParseArguments(argc, argv);
  return RUN_ALL_TESTS();
}
