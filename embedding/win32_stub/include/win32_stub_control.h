#ifndef EMBEDDING_WIN32_STUB_INCLUDE_WIN32_STUB_CONTROL_H_
#define EMBEDDING_WIN32_STUB_INCLUDE_WIN32_STUB_CONTROL_H_

#if defined(__cplusplus)
extern "C" {
#endif

// Sets the Windows version that VerifyVersionInfoW reports to the process;
// 10.0 with no service pack until a test sets another.
__attribute__((visibility("default"))) void Win32StubSetVersion(
    unsigned major, unsigned minor, unsigned service_pack_major);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // EMBEDDING_WIN32_STUB_INCLUDE_WIN32_STUB_CONTROL_H_
