#ifndef PYTHON_BRIDGE_BRIDGE_LIBRARY_H_
#define PYTHON_BRIDGE_BRIDGE_LIBRARY_H_

/* The C interface of the bridge library (korvel_bridge), which the plugin
 * library loads by full path at the first "pythonCall": one exported
 * function returning a table of the bridge's functions (python_bridge.h
 * gives their contracts). Only plain data crosses it: texts as pointer and
 * length, outcomes handed to a callback of the caller's, which copies them.
 * No exception crosses it in either direction; the two libraries may each
 * have a C++ runtime of their own. C, so that a test can build a stand-in. */

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

/* Changes with every change of the table's shape or meaning. */
#define KORVEL_BRIDGE_INTERFACE_VERSION 4u
/* The bridge library's one export, a KorvelBridgeGetTableFunction. */
#define KORVEL_BRIDGE_TABLE_FUNCTION "KorvelBridgeGetTable"

/* UTF-8 bytes, not terminated; valid for the duration of the call only. */
typedef struct KorvelBridgeText {
  const char* data;
  size_t size;
} KorvelBridgeText;

/* The outcome kinds, numbered as korvel::bridge::OutcomeKind. */
enum {
  KORVEL_BRIDGE_OUTPUT = 0,
  KORVEL_BRIDGE_FAILURE = 1,
  KORVEL_BRIDGE_START_UP_FAILURE = 2,
  KORVEL_BRIDGE_INTERRUPTED = 3
};

/* Receives a function's outcome, once, before that function returns, on its
 * thread. Must not throw or unwind. */
typedef void (*KorvelBridgeOutcomeSink)(void* context, int32_t kind,
                                        KorvelBridgeText text);

/* Names an interpreter of an algorithm's own; the bridge owns it. */
typedef struct KorvelBridgeInterpreter KorvelBridgeInterpreter;

typedef struct KorvelBridgeCall {
  KorvelBridgeText algorithm_folder;
  KorvelBridgeText python_folder;
  KorvelBridgeText algorithm_name;
  KorvelBridgeText script_name;
  KorvelBridgeText input;
  /* korvel::bridge::CallHooks, each null for none, called with
   * `hooks_context` on the Python thread with the GIL held, at most once:
   * texts_read when the texts above are read no more; take_output with the
   * output's bytes (valid during the call only), returning 1 when it took
   * them, 0 to decline, -1 when it ran out of memory. */
  void (*texts_read)(void* context);
  int32_t (*take_output)(void* context, KorvelBridgeText output);
  void* hooks_context;
  /* korvel::bridge::CallHooks::event, null for none, with the fields of a
   * CallEvent (kind numbered as CallEvent::Kind; flags 0 or 1), called with
   * `hooks_context`; and CallHooks::capture_output, 0 or 1. */
  void (*event)(void* context, int32_t kind, int32_t has_value, double value,
                int32_t has_text, KorvelBridgeText text);
  int32_t capture_output;
} KorvelBridgeCall;

/* korvel::bridge::InvokeCall (python_invoke.h): the texts, the input as one
 * value of korvel's value encoding with the position modulo 8 of its first
 * byte in its stream, the same position for the result, and the hooks, each
 * called with `hooks_context` on the Python thread with the GIL held, at
 * most once: input_read when the input's bytes are read no more (may be
 * null); result_buffer for the `size` bytes the result is written to,
 * returning null when it has none; and `event` and `capture_output` as
 * KorvelBridgeCall's. */
typedef struct KorvelBridgeInvokeCall {
  KorvelBridgeText algorithm_folder;
  KorvelBridgeText python_folder;
  KorvelBridgeText algorithm_name;
  KorvelBridgeText script_name;
  KorvelBridgeText input;
  uint32_t input_origin;
  uint32_t result_origin;
  void (*input_read)(void* context);
  uint8_t* (*result_buffer)(void* context, size_t size);
  void* hooks_context;
  void (*event)(void* context, int32_t kind, int32_t has_value, double value,
                int32_t has_text, KorvelBridgeText text);
  int32_t capture_output;
} KorvelBridgeInvokeCall;

/* Receives an invoke's outcome, once, before it returns, on its thread:
 * the kind, and for a failure its code, its text and its details (one value
 * of korvel's value encoding, or empty for none). Must not throw or unwind. */
typedef void (*KorvelBridgeInvokeSink)(void* context, int32_t kind,
                                       KorvelBridgeText code,
                                       KorvelBridgeText text,
                                       KorvelBridgeText details);

typedef struct KorvelBridgeTable {
  /* KORVEL_BRIDGE_INTERFACE_VERSION of the bridge's build. First in every
   * version, so that a caller of another version can read it and refuse the
   * rest. */
  uint32_t version;
  void (*start)(KorvelBridgeText python_folder, KorvelBridgeOutcomeSink sink,
                void* context);
  void (*run)(const KorvelBridgeCall* call, uint64_t id,
              KorvelBridgeOutcomeSink sink, void* context);
  void (*interrupt)(uint64_t id, KorvelBridgeText reason);
  void (*finalize)(void);
  /* 1 when the calling thread holds the GIL, else 0. */
  int32_t (*caller_holds_gil)(void);
  void (*invoke)(const KorvelBridgeInvokeCall* call, uint64_t id,
                 KorvelBridgeInvokeSink sink, void* context);
  /* An algorithm's own interpreter (sub_interpreters.h): made, run and ended
   * on one thread of the caller's (a lane); interrupted from any thread.
   * interpreter_new returns null when it cannot, after its outcome. */
  KorvelBridgeInterpreter* (*interpreter_new)(KorvelBridgeText python_folder,
                                              KorvelBridgeOutcomeSink sink,
                                              void* context);
  void (*interpreter_run)(KorvelBridgeInterpreter* interpreter,
                          const KorvelBridgeCall* call, uint64_t id,
                          KorvelBridgeOutcomeSink sink, void* context);
  void (*interpreter_interrupt)(KorvelBridgeInterpreter* interpreter,
                                uint64_t id, KorvelBridgeText reason);
  void (*interpreter_end)(KorvelBridgeInterpreter* interpreter);
  /* `invoke` in an algorithm's own interpreter, on its lane's thread. */
  void (*interpreter_invoke)(KorvelBridgeInterpreter* interpreter,
                             const KorvelBridgeInvokeCall* call, uint64_t id,
                             KorvelBridgeInvokeSink sink, void* context);
} KorvelBridgeTable;

/* The export: the table, valid for as long as the library stays loaded.
 * Any thread; never fails. */
typedef const KorvelBridgeTable* (*KorvelBridgeGetTableFunction)(void);

#if defined(__cplusplus)
} /* extern "C" */
#endif

#endif /* PYTHON_BRIDGE_BRIDGE_LIBRARY_H_ */
