// An interruption (a timeout, "pythonCancel", the engine's shutdown) at each
// moment of a call's life, through the export and the test engine, row by
// row of the table in plugin/python_thread.h: the call gets its one reply at
// once, its script never begins or stops at its next Python instruction, and
// the next call runs. Each test runs in a process of its own (CTest runs
// them one by one), so that a "first call" is the process's first and
// starts the interpreter.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

// Marks what it has done with files beside itself. While the file
// "spin-import" is there, its import spins; "spin" spins in `process`
// ("began" before, "ended" after); "hold" waits for the file "release";
// "finalise-late" starts a non-daemon thread that marks "finalising" once the
// interpreter's finalisation has begun and then waits for "release". A spin
// lasts 5 s, longer than any interruption here takes to land.
constexpr char kScript[] = R"py(
import os, threading, time
here = os.path.dirname(__file__)
def mark(name):
    open(os.path.join(here, name), "w").close()
def marked(name):
    return os.path.exists(os.path.join(here, name))
def spin(began, ended):
    mark(began)
    end = time.monotonic() + 5
    while time.monotonic() < end:
        pass
    mark(ended)
def finalise_late():
    while threading.main_thread().is_alive():
        time.sleep(0.001)
    mark("finalising")
    while not marked("release"):
        time.sleep(0.001)
if marked("spin-import"):
    spin("import-began", "import-ended")
def process(s):
    if s == "spin":
        spin("began", "ended")
    if s == "hold":
        mark("holding")
        while not marked("release"):
            time.sleep(0.001)
    if s == "finalise-late":
        threading.Thread(target=finalise_late).start()
    return s
)py";

// Where the call is when the interruption is asked for.
enum class Moment {
  // The first call loads the runtime...
  kLoadingRuntime,
  // ...and then the bridge, and starts the interpreter.
  kStartingInterpreter,
  // The first call after a re-registration waits for the interpreter of the
  // engine shut down before it to be finalised.
  kWaitingForPrevious,
  // Behind another engine's call. (A queued call's time does not count
  // towards its timeout: TimeInTheQueueDoesNotCount.)
  kQueued,
  // The script's module runs, being imported.
  kImporting,
  // `process` runs.
  kProcessing,
};

enum class By { kTimeout, kCancel, kShutdown };

struct Case {
  const char* name;
  Moment moment;
  By by;
  // The process's first call; otherwise an earlier call has started the
  // interpreter.
  bool first_call;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Whether a library whose file name holds `name` is loaded in this process.
bool IsLoaded(const char* name) {
  struct Search {
    const char* name;
    bool found;
  } search{name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        s->found = info->dlpi_name != nullptr &&
                   std::strstr(info->dlpi_name, s->name) != nullptr;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

// Waits (a bound only for a fault) until `done` holds.
template <typename Condition>
bool WaitFor(Condition done) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class PythonThreadInterruptionTest : public testing::TestWithParam<Case> {
 protected:
  PythonThreadInterruptionTest() {
    folder_.Write("algo/main.py", kScript);
    // The client wrapper's lines about a second reply or none.
    testing::internal::CaptureStderr();
  }
  ~PythonThreadInterruptionTest() override {
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(IsSecondReplyLine(log) || IsNoReplyLine(log)) << log;
  }

  EncodableValue Arguments(const std::string& input, int64_t timeout_ms = 0,
                           const std::string& script = "main.py") {
    return PythonCallArguments(folder_.str(), kRuntimeFolder, "algo", script,
                               input, timeout_ms);
  }
  std::unique_ptr<flutter_test_engine::TestEngine> NewEngine() {
    auto engine = std::make_unique<flutter_test_engine::TestEngine>();
    KorvelPluginCApiRegisterWithRegistrar(engine->registrar());
    return engine;
  }
  bool Marked(const char* name) const {
    return std::filesystem::exists(folder_.path() / "algo" / name);
  }
  void Mark(const char* name) const {
    folder_.Write(std::string("algo/") + name, "");
  }
  void Unmark(const char* name) const {
    std::filesystem::remove(folder_.path() / "algo" / name);
  }
  bool WaitForMark(const char* name) const {
    return WaitFor([this, name] { return Marked(name); });
  }

  ScratchFolder folder_;
};

TEST_P(PythonThreadInterruptionTest, LandsAndTheNextCallRuns) {
  const Case& c = GetParam();
  auto engine = NewEngine();
  // Another engine's: the call that fills the Python thread before this
  // one, or the engine shut down before this one registers.
  std::unique_ptr<flutter_test_engine::TestEngine> other;
  if (!c.first_call) {
    ASSERT_EQ(Send(*engine, "pythonCall", Arguments("warm")).text(), "warm");
  }
  if (c.moment == Moment::kWaitingForPrevious) {
    ASSERT_EQ(Send(*engine, "pythonCall", Arguments("finalise-late")).text(),
              "finalise-late");
    // The interpreter's finalisation waits for "release": the shutdown
    // returns after its bound (kShutdownWait, 5 s) and leaves it running.
    // (On this thread: engines are registered and destroyed on one.)
    engine->DestroyRegistrar();
    ASSERT_TRUE(Marked("finalising"));
    other = std::move(engine);
    engine = NewEngine();
  }
  flutter_test_engine::TestEngine::PendingDelivery holding = 0;
  if (c.moment == Moment::kQueued) {
    other = NewEngine();
    holding = Post(*other, "pythonCall", Arguments("hold"));
    ASSERT_TRUE(WaitForMark("holding"));
  }
  // For its import: a script no earlier call has imported.
  const std::string script =
      c.moment == Moment::kImporting ? "fresh.py" : "main.py";
  if (c.moment == Moment::kImporting) {
    folder_.Write("algo/fresh.py", kScript);
    Mark("spin-import");
  }

  // A timeout's limit puts it in its moment: 1 ms is within the start-up;
  // later moments come after the start-up, which a first call includes.
  int64_t timeout_ms = 0;
  if (c.by == By::kTimeout) {
    timeout_ms = c.moment == Moment::kLoadingRuntime       ? 1
                 : c.moment == Moment::kWaitingForPrevious ? 100
                 : c.first_call                            ? 500
                                                           : 300;
  }
  const auto pending =
      Post(*engine, "pythonCall", Arguments("spin", timeout_ms, script));
  if (c.by != By::kTimeout) {
    switch (c.moment) {
      case Moment::kLoadingRuntime:
        ASSERT_TRUE(WaitFor([] { return IsLoaded("libpython3.13"); }));
        break;
      case Moment::kStartingInterpreter:
        ASSERT_TRUE(WaitFor([] { return IsLoaded("libkorvel_bridge"); }));
        break;
      case Moment::kWaitingForPrevious:
      case Moment::kQueued:
        break;
      case Moment::kImporting:
        ASSERT_TRUE(WaitForMark("import-began"));
        break;
      case Moment::kProcessing:
        ASSERT_TRUE(WaitForMark("began"));
        break;
    }
  }
  Reply reply;
  switch (c.by) {
    case By::kTimeout:
      reply = Await(*engine, pending);
      EXPECT_EQ(reply.code, "TIMEOUT");
      break;
    case By::kCancel:
      EXPECT_EQ(Send(*engine, "pythonCancel").value,
                EncodableValue(int64_t{1}));
      reply = Await(*engine, pending);
      EXPECT_EQ(reply.message, "pythonCall: cancelled by pythonCancel");
      break;
    case By::kShutdown: {
      engine->ClearHostCalls();
      engine->DestroyRegistrar();
      // Answered before the tear-down returned, through the messenger the
      // engine made unavailable first, as the Windows engine does: the
      // answer reaches nothing.
      const std::vector<std::string> calls = engine->host_calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(),
                           "FlutterDesktopMessengerIsAvailable"),
                1);
      EXPECT_EQ(
          engine->Await(pending, std::chrono::milliseconds(0)).response_count,
          0);
      engine = NewEngine();
      break;
    }
  }
  if (c.by != By::kShutdown) {
    EXPECT_EQ(reply.response_count, 1);
    EXPECT_NE(reply.kind, Reply::Kind::kSuccess) << reply.text();
  }

  Mark("release");
  if (holding != 0) {
    EXPECT_EQ(Await(*other, holding).text(), "hold");
  }
  Unmark("spin-import");
  // Served once the interrupted call has stopped, which a call that ran on
  // would do only after its 5 s spin; an interrupted import is tried again.
  const Reply next = Send(*engine, "pythonCall", Arguments("next", 0, script));
  EXPECT_EQ(next.text(), "next") << next.code << ": " << next.message;
  EXPECT_EQ(next.response_count, 1);
  EXPECT_FALSE(Marked("import-ended"));
  EXPECT_FALSE(Marked("ended"));
  if (c.moment != Moment::kProcessing) {
    EXPECT_FALSE(Marked("began"));
  }
  if (c.moment == Moment::kImporting && c.by != By::kTimeout) {
    EXPECT_TRUE(Marked("import-began"));
  }
  EXPECT_EQ(engine->late_responses(), 0);
}

constexpr bool kFirst = true;
constexpr bool kLater = false;

INSTANTIATE_TEST_SUITE_P(
    Moments, PythonThreadInterruptionTest,
    testing::Values(
        Case{"start_up_timeout", Moment::kLoadingRuntime, By::kTimeout, kFirst},
        Case{"start_up_cancel_runtime", Moment::kLoadingRuntime, By::kCancel,
             kFirst},
        Case{"start_up_cancel_interpreter", Moment::kStartingInterpreter,
             By::kCancel, kFirst},
        Case{"start_up_shutdown", Moment::kLoadingRuntime, By::kShutdown,
             kFirst},
        Case{"waiting_timeout", Moment::kWaitingForPrevious, By::kTimeout,
             kLater},
        Case{"waiting_cancel", Moment::kWaitingForPrevious, By::kCancel,
             kLater},
        Case{"queued_cancel_first", Moment::kQueued, By::kCancel, kFirst},
        Case{"queued_cancel", Moment::kQueued, By::kCancel, kLater},
        Case{"queued_shutdown", Moment::kQueued, By::kShutdown, kLater},
        Case{"import_timeout_first", Moment::kImporting, By::kTimeout, kFirst},
        Case{"import_cancel_first", Moment::kImporting, By::kCancel, kFirst},
        Case{"import_shutdown_first", Moment::kImporting, By::kShutdown,
             kFirst},
        Case{"import_timeout", Moment::kImporting, By::kTimeout, kLater},
        Case{"import_cancel", Moment::kImporting, By::kCancel, kLater},
        Case{"process_timeout_first", Moment::kProcessing, By::kTimeout,
             kFirst},
        Case{"process_cancel_first", Moment::kProcessing, By::kCancel, kFirst},
        Case{"process_timeout", Moment::kProcessing, By::kTimeout, kLater},
        Case{"process_cancel", Moment::kProcessing, By::kCancel, kLater},
        Case{"process_shutdown", Moment::kProcessing, By::kShutdown, kLater}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel_test
