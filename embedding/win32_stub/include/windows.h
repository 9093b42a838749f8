#ifndef EMBEDDING_WIN32_STUB_INCLUDE_WINDOWS_H_
#define EMBEDDING_WIN32_STUB_INCLUDE_WINDOWS_H_

// The part of <windows.h> that a Windows version test uses, for builds off
// Windows. Types have the sizes they have on Windows, whatever `long` and
// `wchar_t` are here. The version reported is set through
// win32_stub_control.h.

#if defined(_WIN32)
#error "win32_stub stands in for <windows.h> off Windows only"
#endif

#include <stdint.h>
#include <string.h>

#if defined(__cplusplus)
extern "C" {
#endif

#define WIN32_STUB_EXPORT __attribute__((visibility("default")))
#define WINAPI

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef int32_t BOOL;
typedef char16_t WCHAR;

#define TRUE 1
#define FALSE 0

#define ZeroMemory(destination, length) memset((destination), 0, (length))

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

// Type mask bits: which fields a test compares.
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_SERVICEPACKMAJOR 0x0000020

// Conditions.
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5

// Adds `condition` for the field `type_mask` names to `condition_mask`.
WIN32_STUB_EXPORT ULONGLONG WINAPI VerSetConditionMask(ULONGLONG condition_mask,
                                                       DWORD type_mask,
                                                       BYTE condition);

// Nonzero when the version set for this process meets `version_info` in the
// fields of `type_mask` under the conditions of `condition_mask`.
WIN32_STUB_EXPORT BOOL WINAPI VerifyVersionInfoW(OSVERSIONINFOEXW* version_info,
                                                 DWORD type_mask,
                                                 DWORDLONG condition_mask);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // EMBEDDING_WIN32_STUB_INCLUDE_WINDOWS_H_
