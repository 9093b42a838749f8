// The <windows.h> stand-in: a version test that answers as Windows does (the
// layout of its version structure is checked where it is defined, at compile
// time).

#include <gtest/gtest.h>
#include <win32_stub_control.h>
#include <windows.h>

namespace korvel_test {
namespace {

TEST(Win32StubTest, ConditionMaskPutsThreeBitsAtTheTypeBitsIndex) {
  struct Case {
    DWORD type_mask;
    BYTE condition;
    ULONGLONG mask;
  } cases[] = {
      {VER_MINORVERSION, VER_GREATER_EQUAL, 0x3},
      {VER_MAJORVERSION, VER_GREATER_EQUAL, 0x3 << 3},
      {VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, 0x3 << 15},
      {VER_MAJORVERSION, VER_LESS, 0x4 << 3},
      // Several types in one call: only the most significant is set.
      {VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL, 0x1 << 3},
      {VER_MAJORVERSION, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerSetConditionMask(0, c.type_mask, c.condition), c.mask)
        << "type mask " << c.type_mask;
  }
  ULONGLONG chained = VerSetConditionMask(
      VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, 3),
                          VER_MINORVERSION, 3),
      VER_SERVICEPACKMAJOR, 3);
  EXPECT_EQ(chained, 0x1801Bu);
}

// IsWindowsVersionOrGreater as the Windows SDK writes it.
bool IsVersionOrGreater(WORD major, WORD minor, WORD service_pack) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = service_pack;
  ULONGLONG mask = VerSetConditionMask(
      VerSetConditionMask(
          VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
          VER_MINORVERSION, VER_GREATER_EQUAL),
      VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(
             &info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
             mask) != FALSE;
}

class Win32StubVersionTest : public testing::Test {
 protected:
  void TearDown() override { Win32StubSetVersion(10, 0, 0); }
};

TEST_F(Win32StubVersionTest, ComparesMajorThenMinorThenServicePack) {
  struct Case {
    unsigned system[3];
    WORD wanted[3];
    bool holds;
  } cases[] = {
      {{10, 0, 0}, {10, 0, 0}, true},
      {{10, 0, 0}, {6, 3, 0}, true},
      {{6, 3, 0}, {10, 0, 0}, false},
      {{6, 2, 0}, {6, 2, 0}, true},
      {{6, 2, 0}, {6, 3, 0}, false},
      // A larger major wins whatever the minor says.
      {{7, 0, 0}, {6, 3, 0}, true},
      {{6, 1, 1}, {6, 1, 0}, true},
      {{6, 1, 0}, {6, 1, 1}, false},
      {{6, 0, 2}, {6, 1, 0}, false},
  };
  for (const Case& c : cases) {
    Win32StubSetVersion(c.system[0], c.system[1], c.system[2]);
    EXPECT_EQ(IsVersionOrGreater(c.wanted[0], c.wanted[1], c.wanted[2]),
              c.holds)
        << c.system[0] << "." << c.system[1] << " sp " << c.system[2]
        << " against " << c.wanted[0] << "." << c.wanted[1] << " sp "
        << c.wanted[2];
  }
}

TEST_F(Win32StubVersionTest, HonoursTypeMaskAndConditions) {
  Win32StubSetVersion(6, 2, 0);
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 3;
  // Minor not tested: 6.x equals 6.
  EXPECT_NE(
      VerifyVersionInfoW(&info, VER_MAJORVERSION,
                         VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)),
      FALSE);
  EXPECT_NE(VerifyVersionInfoW(
                &info, VER_MAJORVERSION | VER_MINORVERSION,
                VerSetConditionMask(
                    VerSetConditionMask(0, VER_MAJORVERSION, VER_LESS_EQUAL),
                    VER_MINORVERSION, VER_LESS_EQUAL)),
            FALSE);
  // A tested field without a condition, or nothing tested, is refused.
  EXPECT_EQ(VerifyVersionInfoW(
                &info, VER_MAJORVERSION | VER_MINORVERSION,
                VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL)),
            FALSE);
  EXPECT_EQ(VerifyVersionInfoW(&info, 0, 0), FALSE);
}

}  // namespace
}  // namespace korvel_test
