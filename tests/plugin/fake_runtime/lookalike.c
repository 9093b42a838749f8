/* A library named like the CPython 3.13 runtime that exports the functions
   korvel starts it with and the version of CPython 3.13, and is nothing
   more: the plugin takes it for the runtime and goes on to load the bridge
   library. Never called. */
#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif
EXPORT const unsigned long Py_Version = 0x030D02F0UL;
EXPORT void Py_InitializeFromConfig(void) {}
EXPORT void PyConfig_InitIsolatedConfig(void) {}
EXPORT void PyConfig_SetString(void) {}
EXPORT void PyConfig_Clear(void) {}
