#ifndef PLUGIN_INTERPRETER_CHOICE_H_
#define PLUGIN_INTERPRETER_CHOICE_H_

// The values of "interpreter" (kInterpreterKey) of "pythonCall" and
// "pythonInvoke".

namespace korvel {

// The algorithm runs in an interpreter of its own, on a lane of its own
// (interpreter_lanes.h).
inline constexpr char kOwnInterpreter[] = "own";
// The algorithm runs in the process's main interpreter, in its one queue, as
// without the key.
inline constexpr char kSharedInterpreter[] = "shared";

}  // namespace korvel

#endif  // PLUGIN_INTERPRETER_CHOICE_H_
