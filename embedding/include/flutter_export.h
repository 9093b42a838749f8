#ifndef EMBEDDING_INCLUDE_FLUTTER_EXPORT_H_
#define EMBEDDING_INCLUDE_FLUTTER_EXPORT_H_

// Marks the engine's C API. The engine library defines FLUTTER_DESKTOP_LIBRARY
// while it builds itself and exports; everything linking to it imports.
#if defined(_WIN32)
#if defined(FLUTTER_DESKTOP_LIBRARY)
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __declspec(dllimport)
#endif
#else
// Default visibility also on the declarations, so that code built with
// -fvisibility=hidden still binds these names to the engine library.
#define FLUTTER_EXPORT __attribute__((visibility("default")))
#endif

#endif  // EMBEDDING_INCLUDE_FLUTTER_EXPORT_H_
