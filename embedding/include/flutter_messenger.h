#ifndef EMBEDDING_INCLUDE_FLUTTER_MESSENGER_H_
#define EMBEDDING_INCLUDE_FLUTTER_MESSENGER_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

// The engine's end of the platform channels.
struct FlutterDesktopMessenger;
typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;

// Identifies the sender of one incoming message; a reply goes back through it.
struct FlutterDesktopMessageResponseHandle;
typedef struct FlutterDesktopMessageResponseHandle
    FlutterDesktopMessageResponseHandle;

typedef void (*FlutterDesktopBinaryReply)(const uint8_t* data, size_t data_size,
                                          void* user_data);

typedef struct {
  // sizeof(FlutterDesktopMessage), so that the struct can grow.
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  // Null when the sender expects no reply.
  const FlutterDesktopMessageResponseHandle* response_handle;
} FlutterDesktopMessage;

typedef void (*FlutterDesktopMessageCallback)(
    FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
    void* user_data);

FLUTTER_EXPORT bool FlutterDesktopMessengerSend(
    FlutterDesktopMessengerRef messenger, const char* channel,
    const uint8_t* message, const size_t message_size);

FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(
    FlutterDesktopMessengerRef messenger, const char* channel,
    const uint8_t* message, const size_t message_size,
    const FlutterDesktopBinaryReply reply, void* user_data);

// Must be called exactly once for each message that carried a response
// handle; the handle is invalid afterwards.
FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef messenger,
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length);

// Installs `callback` for `channel`, replacing any earlier one; a null
// callback removes it.
FLUTTER_EXPORT void FlutterDesktopMessengerSetCallback(
    FlutterDesktopMessengerRef messenger, const char* channel,
    FlutterDesktopMessageCallback callback, void* user_data);

// The messenger is reference counted so that a reply may outlive the engine;
// it stays valid until the last reference is released.
FLUTTER_EXPORT FlutterDesktopMessengerRef
FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger);

FLUTTER_EXPORT void FlutterDesktopMessengerRelease(
    FlutterDesktopMessengerRef messenger);

// False once the engine is gone. Only meaningful while the lock is held.
FLUTTER_EXPORT bool FlutterDesktopMessengerIsAvailable(
    FlutterDesktopMessengerRef messenger);

FLUTTER_EXPORT FlutterDesktopMessengerRef
FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger);

FLUTTER_EXPORT void FlutterDesktopMessengerUnlock(
    FlutterDesktopMessengerRef messenger);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // EMBEDDING_INCLUDE_FLUTTER_MESSENGER_H_
