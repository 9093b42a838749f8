/*
 * Names the Windows generation by asking, from newest to oldest, whether the system is at least
 * that version; the first yes decides the text.
 */
#include "plugin/platform_version.h"

#include <windows.h>

namespace korvel {
namespace {

// As the SDK's IsWindowsVersionOrGreater.
bool IsWindowsVersionOrGreater(WORD major, WORD minor, WORD service_pack) {
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = service_pack;
  DWORDLONG condition_mask = 0;
  // Major, minor and service pack are compared in sequence, not each alone, so 10.0 passes a check
  // for 6.1 although its minor is lower.
  condition_mask =
      VerSetConditionMask(condition_mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  condition_mask =
      VerSetConditionMask(condition_mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  condition_mask = VerSetConditionMask(condition_mask, VER_SERVICEPACKMAJOR,
                                       VER_GREATER_EQUAL);
  return VerifyVersionInfoW(
             &info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
             condition_mask) != FALSE;
}

}  // namespace

std::string PlatformVersionText() {
  std::string text = "Windows ";
  if (IsWindowsVersionOrGreater(10, 0, 0)) {
    text += "10+";
  } else if (IsWindowsVersionOrGreater(6, 2, 0)) {
    // Version 6.3 fails the check for 10.0 and passes this one, so it gives "8" too.
    text += "8";
  } else if (IsWindowsVersionOrGreater(6, 1, 0)) {
    text += "7";
  }
  return text;
}

}  // namespace korvel
