#ifndef PLUGIN_PYTHON_CALL_MESSAGE_H_
#define PLUGIN_PYTHON_CALL_MESSAGE_H_

// "pythonCall" read straight from the bytes of its message in the standard
// method codec, and its success reply written straight from the output text:
// no EncodableValue is built on the way in or out. Only a call the client
// wrapper's road would take up as it is gets read here; everything else is
// left to that road, so its replies stay what they are.
//
// Knows nothing of Python; every function may run on any thread and throws
// only std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plugin/heap_bytes.h"

namespace korvel {

// The optional entries that "pythonCall" and "pythonInvoke" both take.
struct CallOptions {
  // The optional limit in milliseconds, always > 0 when present.
  std::optional<int64_t> timeout_ms;
  // "callId" (an integer) when present, and "captureOutput" (a bool).
  std::optional<int64_t> call_id;
  bool capture_output = false;
  // "interpreter" is "own" (absent, or "shared": false).
  bool own_interpreter = false;
};

// The entries of a well-formed "pythonCall". The texts point into the
// message they were read from and live as long as its bytes.
struct PythonCallView : CallOptions {
  std::string_view algorithm_folder;
  std::string_view python_folder;
  std::string_view algorithm_name;
  std::string_view script_name;
  std::string_view input;
};

// Reads `message` as a "pythonCall" whose arguments hold a string under each
// of the five keys and, if present, a positive integer (32 or 64 bits on the
// wire) under "timeoutMs", an integer under "callId" and a bool under
// "captureOutput", and "own" or "shared" under "interpreter". Entries may come
// in any order and other entries may be present; a repeated key counts with its
// last value, as the codec's map keeps it. Returns nullopt for anything else:
// bytes that do not decode as one method call, another method, arguments that
// are not such a map, or a key without what it must hold, or a NUL in one of
// the four texts that name files and folders (all but "input"). The caller then
// hands the message to the client wrapper's codec, whose replies to those calls
// this leaves alone. Reads nothing outside [message, message + size) and
// allocates only for lists and maps nested in entries of no interest.
std::optional<PythonCallView> ReadPythonCallMessage(const uint8_t* message,
                                                    size_t size);

// The entries of a well-formed "pythonInvoke". Views into the message, as
// PythonCallView's.
struct PythonInvokeView : CallOptions {
  std::string_view algorithm_folder;
  std::string_view python_folder;
  std::string_view algorithm_name;
  std::string_view script_name;
  // The whole value under "input", its type byte first, and the offset of
  // that byte in the message (padding inside the value counts from the
  // message's start).
  std::string_view input;
  size_t input_offset = 0;
};

// Reads `message` as ReadPythonCallMessage reads a "pythonCall", but for the
// method "pythonInvoke", whose "input" may be any value the codec decodes
// (with lists and maps nested no deeper than it allows). nullopt for
// anything else, which the caller refuses ("BAD_ARGS").
std::optional<PythonInvokeView> ReadPythonInvokeMessage(const uint8_t* message,
                                                        size_t size);

// The standard method codec's success envelope holding a string is
// kEnvelopeHeaderMax bytes at most before the text's own bytes.
inline constexpr size_t kEnvelopeHeaderMax = 7;

// Writes the bytes that come before a text of `text_size` bytes in a success
// envelope into `header` and returns their number (2 to 7), or 0 when the
// size does not fit the wire's 32-bit size field (the codec writes such a
// value as null, with a warning: leave it to the codec).
size_t WriteTextEnvelopeHeader(size_t text_size,
                               uint8_t (&header)[kEnvelopeHeaderMax]);

// Writes the success envelope holding `text` as a string (the bytes the
// codec writes for it, with the text copied once) into `envelope`, resized
// to hold exactly it (an empty one gets a block; a block grows where it is,
// heap_bytes.h), and returns true; false (and `envelope` left as it was)
// when the text is too long for the wire (see WriteTextEnvelopeHeader).
// `text` must not lie in `envelope`. Any thread. Throws std::bad_alloc.
bool WriteTextSuccessEnvelope(std::string_view text, HeapBytes& envelope);

}  // namespace korvel

#endif  // PLUGIN_PYTHON_CALL_MESSAGE_H_
