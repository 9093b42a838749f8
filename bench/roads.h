#ifndef BENCH_ROADS_H_
#define BENCH_ROADS_H_

// The in-process roads of one "pythonCall": korvel itself, the hand-written
// floors beside it on the same test engine (two that answer on the
// delivering thread, two that answer from a worker thread of their own, as
// korvel must), and the bare Python call.

// Python.h goes first, as CPython asks.
#include <Python.h>
#include <flutter_test_engine.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"

namespace korvel_bench {

// Drops a Python reference; use with the GIL held.
struct PyDecRef {
  void operator()(PyObject* object) const { Py_XDECREF(object); }
};
using PyRef = std::unique_ptr<PyObject, PyDecRef>;

// One engine with korvel registered through its export on "korvel", the
// floor's handler on "floor", the strict floor's on "strict", and the two
// non-blocking floors' on "threaded" and "spinning".
// Constructing it makes one korvel call, which starts the interpreter.
class Engine {
 public:
  explicit Engine(const AlgorithmFolder& folder);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Delivers an encoded "pythonCall" and returns the reply envelope, which
  // comes from korvel's Python thread.
  std::vector<uint8_t> Korvel(const std::vector<uint8_t>& message) {
    return AwaitKorvel(PostKorvel(message));
  }
  // Delivers an encoded "pythonCall" and returns once korvel has queued it.
  flutter_test_engine::TestEngine::PendingDelivery PostKorvel(
      const std::vector<uint8_t>& message);
  // The reply envelope of a call that PostKorvel sent.
  std::vector<uint8_t> AwaitKorvel(
      flutter_test_engine::TestEngine::PendingDelivery pending);
  std::vector<uint8_t> Floor(const std::vector<uint8_t>& message) {
    return Deliver("floor", message);
  }
  std::vector<uint8_t> Strict(const std::vector<uint8_t>& message) {
    return Deliver("strict", message);
  }
  // The non-blocking floors: the delivering thread copies the message into
  // a mutex and condition variable queue; one worker thread, holding a
  // Python thread state for its life, takes the GIL, reads the five texts
  // in place as the strict floor does, runs the same existence tests and
  // call, writes the envelope once and responds (the engine's lock,
  // availability, response, unlock). The spinning floor's worker looks for
  // the next call for korvel's kIdleSpin before it sleeps, as korvel's
  // Python thread does; the threaded floor's sleeps at once. `channel` is
  // "threaded" or "spinning".
  flutter_test_engine::TestEngine::PendingDelivery Post(
      const std::string& channel, const std::vector<uint8_t>& message);
  std::vector<uint8_t> Await(
      flutter_test_engine::TestEngine::PendingDelivery pending);
  std::vector<uint8_t> Threaded(const std::vector<uint8_t>& message) {
    return Await(Post("threaded", message));
  }
  std::vector<uint8_t> Spinning(const std::vector<uint8_t>& message) {
    return Await(Post("spinning", message));
  }

  // The `process` function of `algorithm` as the floor and the bare road call
  // it: loaded once, apart from korvel's own module cache.
  PyObject* process(const std::string& algorithm) const;

  // What the floor's handler works with.
  struct FloorState;
  // One non-blocking floor's queue and worker.
  class WorkerFloor;

 private:
  std::vector<uint8_t> Deliver(const std::string& channel,
                               const std::vector<uint8_t>& message);

  flutter_test_engine::TestEngine engine_;
  std::unique_ptr<FloorState> floor_;
  std::unique_ptr<WorkerFloor> threaded_;
  std::unique_ptr<WorkerFloor> spinning_;
  // The delivering thread's own Python thread state, kept from the start to
  // the end, so that the floors' GIL holds reuse it, as a plugin that calls
  // Python on its thread would, instead of making and freeing one per call.
  PyGILState_STATE kept_gil_state_;
  PyThreadState* kept_thread_state_ = nullptr;
  // The test engine records every host call; dropped now and then so that
  // the record does not grow with the number of calls.
  unsigned deliveries_ = 0;
};

// The floors' two existence tests of a call, on the texts of its message:
// the script at folder/name/script, and name's .venv beside it. Returns
// whether the script is there. Any thread; throws only std::bad_alloc.
bool FloorExistenceTests(std::string_view folder, std::string_view name,
                         std::string_view script);

// The bare Python call: text to str, one call of `process`, the result's
// UTF-8 (copied into `copy` unless null, for checking). Returns the UTF-8
// size; throws when Python fails. The caller holds the GIL.
size_t BareCall(PyObject* process, const std::string& input,
                std::string* copy = nullptr);

// Holds the GIL for as long as it lives.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace korvel_bench

#endif  // BENCH_ROADS_H_
