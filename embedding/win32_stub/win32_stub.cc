#include <windows.h>

#include <atomic>
#include <cstddef>

#include "win32_stub_control.h"

// The layout that code built against the real header relies on.
static_assert(sizeof(OSVERSIONINFOEXW) == 284,
              "OSVERSIONINFOEXW must have its Windows layout");
static_assert(offsetof(OSVERSIONINFOEXW, dwMajorVersion) == 4 &&
                  offsetof(OSVERSIONINFOEXW, szCSDVersion) == 20 &&
                  offsetof(OSVERSIONINFOEXW, wServicePackMajor) == 276 &&
                  offsetof(OSVERSIONINFOEXW, wProductType) == 282,
              "OSVERSIONINFOEXW's members must sit at their Windows offsets");

namespace {

std::atomic<unsigned> version_major{10};
std::atomic<unsigned> version_minor{0};
std::atomic<unsigned> version_service_pack_major{0};

// A condition takes 3 bits of the mask, at 3 times the index of its type
// bit. When one call names several types, only the most significant counts.
constexpr DWORD kTypeBitsBySignificance[] = {
    0x80, 0x40, VER_SERVICEPACKMAJOR, 0x10,
    0x08, 0x04, VER_MAJORVERSION,     VER_MINORVERSION};

int BitIndex(DWORD type_bit) {
  int index = 0;
  while ((type_bit >> index) != 1) {
    ++index;
  }
  return index;
}

BYTE ConditionFor(DWORDLONG condition_mask, DWORD type_bit) {
  return static_cast<BYTE>((condition_mask >> (3 * BitIndex(type_bit))) & 0x7);
}

bool Holds(BYTE condition, unsigned actual, unsigned wanted) {
  switch (condition) {
    case VER_EQUAL:
      return actual == wanted;
    case VER_GREATER:
      return actual > wanted;
    case VER_GREATER_EQUAL:
      return actual >= wanted;
    case VER_LESS:
      return actual < wanted;
    case VER_LESS_EQUAL:
      return actual <= wanted;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

void Win32StubSetVersion(unsigned major, unsigned minor,
                         unsigned service_pack_major) {
  version_major = major;
  version_minor = minor;
  version_service_pack_major = service_pack_major;
}

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG condition_mask, DWORD type_mask,
                                     BYTE condition) {
  condition &= 0x7;
  if (condition == 0) {
    return condition_mask;
  }
  for (DWORD type_bit : kTypeBitsBySignificance) {
    if ((type_mask & type_bit) != 0) {
      return condition_mask |
             (static_cast<ULONGLONG>(condition) << (3 * BitIndex(type_bit)));
    }
  }
  return condition_mask;
}

BOOL WINAPI VerifyVersionInfoW(OSVERSIONINFOEXW* version_info, DWORD type_mask,
                               DWORDLONG condition_mask) {
  constexpr DWORD kOffered =
      VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
  // Fields this stand-in does not keep cannot be tested.
  if (version_info == nullptr || type_mask == 0 ||
      (type_mask & ~kOffered) != 0) {
    return FALSE;
  }
  struct Field {
    DWORD type_bit;
    unsigned actual;
    unsigned wanted;
  };
  // Most significant first: the fields together make one version number,
  // compared at the first field that differs.
  const Field fields[] = {
      {VER_MAJORVERSION, version_major, version_info->dwMajorVersion},
      {VER_MINORVERSION, version_minor, version_info->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, version_service_pack_major,
       version_info->wServicePackMajor},
  };
  for (const Field& field : fields) {
    if ((type_mask & field.type_bit) != 0 &&
        ConditionFor(condition_mask, field.type_bit) == 0) {
      return FALSE;
    }
  }
  BYTE condition = 0;
  for (const Field& field : fields) {
    if ((type_mask & field.type_bit) == 0) {
      continue;
    }
    condition = ConditionFor(condition_mask, field.type_bit);
    if (field.actual != field.wanted) {
      return Holds(condition, field.actual, field.wanted) ? TRUE : FALSE;
    }
  }
  // Equal in every tested field: the last one's condition decides.
  return Holds(condition, 0, 0) ? TRUE : FALSE;
}

}  // extern "C"
