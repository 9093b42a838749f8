#ifndef EMBEDDING_EMBEDDER_ENGINE_EMBEDDER_API_H_
#define EMBEDDING_EMBEDDER_ENGINE_EMBEDDER_API_H_

// Flutter's embedder API, for this backend's files. Its header defines
// FLUTTER_EXPORT (empty) only where nothing has defined it yet, and the C
// API's flutter_export.h defines it unconditionally: the C API's comes first.

// clang-format off
#include <flutter_export.h>
#include <flutter_embedder.h>
// clang-format on

#endif  // EMBEDDING_EMBEDDER_ENGINE_EMBEDDER_API_H_
