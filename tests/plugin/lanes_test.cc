// Calls with "interpreter": "own", seen through the export and the test
// engine: each algorithm in an interpreter of its own, on a lane of its
// own, in parallel with the others and with the shared queue; isolated;
// with timeouts, cancel and shutdown as in the shared interpreter.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = Reply::Kind;
using Pending = flutter_test_engine::TestEngine::PendingDelivery;
using std::chrono::milliseconds;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

// Each algorithm's folder holds this script. "hold" writes "running" in the
// algorithm's folder and waits until "release" is there; "loop" spins in
// Python ("running" first, inside its try); "sleep:N" sleeps in C; "count"
// counts in the module; "seen" tells the module globals a test set with
// "set:NAME"; "path" lists the sys.path entries in the algorithms' folder;
// "import:NAME" imports a module; "raise:TEXT" raises ValueError("no TEXT")
// from `fail`; a value that is not a str (from "pythonInvoke") comes back as
// it went. Interrupted calls leave "stopped", and the end of the interpreter
// "ended", in the algorithm's folder.
constexpr char kScript[] = R"py(
import atexit, os, sys, time
here = os.path.dirname(__file__)
def leave(name):
    open(os.path.join(here, name), "w").close()
# Runs when the interpreter ends.
atexit.register(leave, "ended")
count = 0
log = []
def begin():
    open(os.path.join(here, "running"), "w").close()
def fail(text):
    raise ValueError("no " + text)
def process(s):
    global count
    if not isinstance(s, str):
        return s
    if s.startswith("raise:"):
        return fail(s[6:])
    if s == "count":
        count += 1
        return str(count)
    if s.startswith("set:"):
        globals()["mark_" + s[4:]] = True
        return "set"
    if s == "seen":
        return ",".join(sorted(k for k in globals() if k.startswith("mark_")))
    if s == "path":
        base = os.path.dirname(here)
        return ",".join(os.path.basename(p) for p in sys.path
                        if os.path.dirname(p) == base)
    if s.startswith("import:"):
        __import__(s[7:])
        return "imported"
    if s == "mark":
        return ",".join(log)
    if s == "reason":
        try:
            begin()
            while True:
                pass
        except BaseException as e:
            log.append(f"{type(e).__module__}.{type(e).__name__}: {e}")
            raise
    if s == "hold":
        begin()
        while not os.path.exists(os.path.join(here, "release")):
            time.sleep(0.001)
        os.remove(os.path.join(here, "release"))
        return "released"
    if s == "loop":
        try:
            begin()
            while True:
                pass
        except Exception:
            log.append("caught")
        finally:
            log.append("finally")
            leave("stopped")
        return "ended"
    if s.startswith("sleep:"):
        try:
            begin()
            time.sleep(float(s[6:]))
        finally:
            log.append("slept")
            leave("stopped")
        return "woke"
    return s
)py";

class LanesTest : public testing::Test {
 protected:
  LanesTest() {
    for (const char* name : {"a", "b", "c"}) {
      folder_.Write(std::string(name) + "/main.py", kScript);
    }
    // Each test in a fresh session: the registration starts it.
    engine_ = std::make_unique<flutter_test_engine::TestEngine>();
    KorvelPluginCApiRegisterWithRegistrar(engine_->registrar());
  }

  static EncodableValue Arguments(const std::string& folder,
                                  const std::string& algorithm,
                                  const std::string& input,
                                  const char* interpreter = "own",
                                  int64_t timeout_ms = 0) {
    EncodableValue arguments = PythonCallArguments(
        folder, kRuntimeFolder, algorithm, "main.py", input, timeout_ms);
    if (interpreter != nullptr) {
      std::get<EncodableMap>(arguments)[EncodableValue("interpreter")] =
          EncodableValue(interpreter);
    }
    return arguments;
  }
  Reply Call(const std::string& algorithm, const std::string& input,
             const char* interpreter = "own", int64_t timeout_ms = 0) {
    return Send(
        *engine_, "pythonCall",
        Arguments(folder_.str(), algorithm, input, interpreter, timeout_ms));
  }
  Pending PostCall(const std::string& algorithm, const std::string& input,
                   const char* interpreter = "own", int64_t timeout_ms = 0) {
    return Post(
        *engine_, "pythonCall",
        Arguments(folder_.str(), algorithm, input, interpreter, timeout_ms));
  }
  // "pythonInvoke" of `algorithm` with `input`, as Arguments makes them.
  EncodableValue InvokeArguments(const std::string& algorithm,
                                 EncodableValue input,
                                 const char* interpreter = "own",
                                 int64_t timeout_ms = 0) {
    EncodableValue arguments =
        Arguments(folder_.str(), algorithm, "", interpreter, timeout_ms);
    std::get<EncodableMap>(arguments)[EncodableValue("input")] =
        std::move(input);
    return arguments;
  }
  Reply Invoke(const std::string& algorithm, EncodableValue input,
               const char* interpreter = "own", int64_t timeout_ms = 0) {
    return Send(
        *engine_, "pythonInvoke",
        InvokeArguments(algorithm, std::move(input), interpreter, timeout_ms));
  }
  Pending PostInvoke(const std::string& algorithm, EncodableValue input,
                     const char* interpreter = "own") {
    return Post(*engine_, "pythonInvoke",
                InvokeArguments(algorithm, std::move(input), interpreter));
  }
  // Waits until a long call of `algorithm` has written its "running" file.
  void WaitUntilRunning(const std::string& algorithm) {
    const auto marker = folder_.path() / algorithm / "running";
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(marker) && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << algorithm;
    std::filesystem::remove(marker);
  }
  void Release(const std::string& algorithm) {
    folder_.Write(algorithm + "/release", "");
  }

  ScratchFolder folder_;
  std::unique_ptr<flutter_test_engine::TestEngine> engine_;
};

TEST_F(LanesTest, AShortCallOfOneAlgorithmIsAnsweredWhileAnotherRuns) {
  // Each while "a" holds in its lane: "b" in its own lane, and the shared
  // queue.
  const Pending held = PostCall("a", "hold");
  WaitUntilRunning("a");
  EXPECT_EQ(Call("b", "count").text(), "1");
  EXPECT_EQ(Call("b", "count", "shared").text(), "1");
  EXPECT_EQ(Call("c", "count", nullptr).text(), "1");
  // Those replies came while "a" still held: it ends only once released.
  Release("a");
  EXPECT_EQ(Await(*engine_, held).text(), "released");
  // Its module in its own interpreter is not the shared interpreter's.
  EXPECT_EQ(Call("a", "count").text(), "1");
  EXPECT_EQ(Call("a", "count", "shared").text(), "1");
  EXPECT_EQ(Call("a", "count").text(), "2");
  EXPECT_EQ(engine_->late_responses(), 0);
}

TEST_F(LanesTest, CallsOfOneAlgorithmKeepTheirOrder) {
  std::vector<Pending> pending;
  for (int i = 0; i < 50; ++i)
    pending.push_back(PostCall(i % 2 ? "a" : "b", "count"));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Await(*engine_, pending[i]).text(), std::to_string(i / 2 + 1))
        << i;
  }
}

TEST_F(LanesTest, EachAlgorithmHasItsOwnModulesAndSearchPath) {
  EXPECT_EQ(Call("a", "set:a").text(), "set");
  EXPECT_EQ(Call("b", "set:b").text(), "set");
  EXPECT_EQ(Call("b", "set:shared", "shared").text(), "set");
  EXPECT_EQ(Call("a", "seen").text(), "mark_a");
  EXPECT_EQ(Call("b", "seen").text(), "mark_b");
  EXPECT_EQ(Call("b", "seen", "shared").text(), "mark_shared");
  // The shared interpreter keeps the finder of every algorithm it ran; an
  // own interpreter only ever had its algorithm's folder on sys.path.
  EXPECT_EQ(Call("a", "path").text(), "a");
  EXPECT_EQ(Call("b", "path").text(), "b");
  // The runtime's entries come first, as in the shared interpreter.
  folder_.Write("c/main.py", R"py(
import sys
def process(s):
    return "\n".join(sys.path[:4])
)py");
  EXPECT_EQ(Call("c", "").text(), Call("c", "", "shared").text());
}

TEST_F(LanesTest, ATimeoutAndACancelStopTheCallOfTheirLaneOnly) {
  for (const char* input : {"loop", "sleep:1.5"}) {
    SCOPED_TRACE(input);
    const Pending other = PostCall("b", "hold");
    WaitUntilRunning("b");
    // The lane and its module made first: the start of an interpreter
    // counts towards its first call's limit.
    EXPECT_EQ(Call("a", "mark").text(), "");
    const Reply reply = Call("a", input, "own", 200);
    EXPECT_EQ(reply.code, "TIMEOUT");
    EXPECT_EQ(reply.message,
              "pythonCall: the call ran longer than its limit of 200 ms");
    // The next call of "a" runs once the interrupted one has stopped, in
    // the same module; "b" ran on untouched.
    EXPECT_EQ(Call("a", "count").text(), "1");
    Release("b");
    EXPECT_EQ(Await(*engine_, other).text(), "released");
    EXPECT_EQ(Call("a", "mark").text(),
              std::string(input) == "loop" ? "finally" : "slept");
    // What the script sees: korvel.Interrupted, with the reply's message.
    EXPECT_EQ(Call("b", "reason", "own", 150).code, "TIMEOUT");
    EXPECT_EQ(Call("b", "mark").text(),
              "korvel.Interrupted: pythonCall: the call ran longer than its "
              "limit of 150 ms");
    const Pending looping = PostCall("a", "loop");
    WaitUntilRunning("a");
    const Pending queued = PostCall("a", "count");
    const Pending shared = PostCall("a", "hold", "shared");
    WaitUntilRunning("a");
    // Every call of the engine, in every lane and in the shared queue.
    EXPECT_EQ(Send(*engine_, "pythonCancel").value, EncodableValue(int64_t{3}));
    EXPECT_EQ(Await(*engine_, looping).code, "CANCELLED");
    EXPECT_EQ(Await(*engine_, queued).code, "CANCELLED");
    EXPECT_EQ(Await(*engine_, shared).code, "CANCELLED");
    EXPECT_EQ(Call("a", "count").text(), "2");
    // A fresh session, and fresh modules, for the next round.
    engine_ = std::make_unique<flutter_test_engine::TestEngine>();
    KorvelPluginCApiRegisterWithRegistrar(engine_->registrar());
  }
  EXPECT_EQ(engine_->late_responses(), 0);
}

TEST_F(LanesTest, ACancelOfOneCallFindsItInItsLane) {
  const auto post = [this](const char* algorithm, const char* input,
                           int64_t call_id) {
    EncodableValue arguments = Arguments(folder_.str(), algorithm, input);
    std::get<EncodableMap>(arguments)[EncodableValue("callId")] =
        EncodableValue(call_id);
    return Post(*engine_, "pythonCall", arguments);
  };
  const auto cancel = [this](int64_t call_id) {
    return Send(*engine_, "pythonCancel",
                EncodableValue(EncodableMap{
                    {EncodableValue("callId"), EncodableValue(call_id)}}))
        .value;
  };
  const Pending looping = post("a", "loop", 7);
  WaitUntilRunning("a");
  const Pending queued = post("a", "count", 8);
  const Pending held = post("b", "hold", 9);
  WaitUntilRunning("b");
  // Queued behind the loop in its lane, then running there.
  EXPECT_EQ(cancel(8), EncodableValue(int64_t{1}));
  EXPECT_EQ(Await(*engine_, queued).code, "CANCELLED");
  EXPECT_EQ(cancel(7), EncodableValue(int64_t{1}));
  EXPECT_EQ(Await(*engine_, looping).code, "CANCELLED");
  // Ended already, and never sent.
  EXPECT_EQ(cancel(7), EncodableValue(int64_t{0}));
  EXPECT_EQ(cancel(10), EncodableValue(int64_t{0}));
  // The other lane's call ran on, and the cancelled one's lane serves on.
  Release("b");
  EXPECT_EQ(Await(*engine_, held).text(), "released");
  EXPECT_EQ(Call("a", "count").text(), "1");
}

TEST_F(LanesTest, TheShutdownEndsBusyLanesWithinItsBound) {
  std::vector<Pending> pending;
  for (const char* name : {"a", "b", "c"}) {
    pending.push_back(
        PostCall(name, std::string(name) == "b" ? "sleep:1" : "loop"));
    WaitUntilRunning(name);
  }
  pending.push_back(PostCall("a", "count"));
  engine_->ClearHostCalls();
  engine_->DestroyRegistrar();
  // Each call was answered before the tear-down returned, into the
  // messenger the engine had made unavailable; nothing came after.
  const std::vector<std::string> host_calls = engine_->host_calls();
  EXPECT_EQ(std::count(host_calls.begin(), host_calls.end(),
                       "FlutterDesktopMessengerIsAvailable"),
            4);
  for (const Pending& call : pending) {
    EXPECT_EQ(engine_->Await(call, milliseconds(0)).response_count, 0);
  }
  // Every running call was interrupted and ran its finally, and every
  // interpreter ended (its atexit handlers ran) before the tear-down
  // returned.
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_TRUE(std::filesystem::exists(folder_.path() / name / "stopped"))
        << name;
    EXPECT_TRUE(std::filesystem::exists(folder_.path() / name / "ended"))
        << name;
  }
  // A new session starts afresh.
  engine_ = std::make_unique<flutter_test_engine::TestEngine>();
  KorvelPluginCApiRegisterWithRegistrar(engine_->registrar());
  EXPECT_EQ(Call("a", "count").text(), "1");
  EXPECT_EQ(Call("b", "count").text(), "1");
}

TEST_F(LanesTest, AnAlgorithmBeyondTheBoundWaitsForAnIdleLane) {
  // Bound to two lanes for this session.
  setenv("KORVEL_MAX_LANES", "2", 1);
  engine_ = std::make_unique<flutter_test_engine::TestEngine>();
  KorvelPluginCApiRegisterWithRegistrar(engine_->registrar());
  const Pending held_a = PostCall("a", "hold");
  WaitUntilRunning("a");
  const Pending held_b = PostCall("b", "hold");
  WaitUntilRunning("b");
  EXPECT_EQ(Call("b", "count", "shared").text(), "1");
  const Pending waiting = PostCall("c", "count");
  const Pending waiting_too = PostCall("c", "count");
  // "c" waits: both lanes are busy. Once "a" is idle its lane goes to "c",
  // whose calls keep their order; "a"'s interpreter ends with its lane.
  Release("a");
  EXPECT_EQ(Await(*engine_, held_a).text(), "released");
  EXPECT_EQ(Await(*engine_, waiting).text(), "1");
  EXPECT_EQ(Await(*engine_, waiting_too).text(), "2");
  Release("b");
  EXPECT_EQ(Await(*engine_, held_b).text(), "released");
  EXPECT_EQ(Call("a", "count").text(), "1");
  unsetenv("KORVEL_MAX_LANES");
}

TEST_F(LanesTest, AnExtensionThatCannotLoadThereFailsOnlyItsCall) {
  // A module of CPython's own tests, built with single-phase initialisation
  // as older extension modules are.
  if (Call("a", "import:_testsinglephase", "shared").text() != "imported") {
    GTEST_SKIP() << "this runtime has no _testsinglephase";
  }
  const std::string text = Call("a", "import:_testsinglephase").text();
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "ImportError: module _testsinglephase does not support loading in "
            "subinterpreters");
  EXPECT_NE(text.find("\nkorvel: the extension module _testsinglephase "
                      "cannot load in an algorithm's own interpreter; call "
                      "the algorithm with \"interpreter\": \"shared\""),
            std::string::npos)
      << text;
  EXPECT_EQ(Call("a", "import:decimal").text(), "imported");
  EXPECT_EQ(Call("a", "count").text(), "1");
}

TEST_F(LanesTest, AnUnknownInterpreterIsRefusedNamingTheKey) {
  for (const EncodableValue& value :
       {EncodableValue("mine"), EncodableValue(1), EncodableValue("")}) {
    EncodableValue arguments = Arguments(folder_.str(), "a", "x");
    std::get<EncodableMap>(arguments)[EncodableValue("interpreter")] = value;
    const Reply reply = Send(*engine_, "pythonCall", arguments);
    EXPECT_EQ(reply.code, "BAD_ARGS");
    EXPECT_EQ(reply.message,
              "pythonCall: \"interpreter\" must be \"own\" or \"shared\"");
  }
}

TEST_F(LanesTest, AnInvokeRunsInItsAlgorithmsLaneInOrderWithItsCalls) {
  using flutter::EncodableList;
  const EncodableValue value(EncodableMap{
      {EncodableValue("list"),
       EncodableValue(EncodableList{EncodableValue(1), EncodableValue(2.5),
                                    EncodableValue(), EncodableValue(true)})},
      {EncodableValue("bytes"),
       EncodableValue(std::vector<uint8_t>{0, 1, 255})},
      {EncodableValue("ints"), EncodableValue(std::vector<int32_t>{-1, 7})},
      {EncodableValue("longs"),
       EncodableValue(std::vector<int64_t>{int64_t{1} << 40})},
      {EncodableValue("floats"), EncodableValue(std::vector<float>{0.5f})},
      {EncodableValue("doubles"), EncodableValue(std::vector<double>{-2.25})},
      {EncodableValue(7), EncodableValue(int64_t{1} << 40)},
  });
  EXPECT_EQ(Invoke("a", value).value, value);

  // While an invoke of "a" holds its lane, "b"'s invokes are answered, in
  // its own lane and in the shared queue; a call and an invoke of "a" wait
  // behind it, in their order.
  const Pending held = PostInvoke("a", EncodableValue("hold"));
  WaitUntilRunning("a");
  const Pending call = PostCall("a", "count");
  const Pending invoke = PostInvoke("a", EncodableValue("count"));
  EXPECT_EQ(Invoke("b", EncodableValue("count")).value, EncodableValue("1"));
  EXPECT_EQ(Invoke("b", EncodableValue("count"), "shared").value,
            EncodableValue("1"));
  Release("a");
  const Reply released = Await(*engine_, held);
  const Reply counted = Await(*engine_, call);
  const Reply counted_too = Await(*engine_, invoke);
  EXPECT_EQ(released.value, EncodableValue("released"));
  EXPECT_EQ(counted.text(), "1");
  // The module of "a"'s calls, in its own interpreter.
  EXPECT_EQ(counted_too.value, EncodableValue("2"));
  EXPECT_LT(released.sequence, counted.sequence);
  EXPECT_LT(counted.sequence, counted_too.sequence);
  EXPECT_EQ(Invoke("a", EncodableValue("count"), "shared").value,
            EncodableValue("1"));
  EXPECT_EQ(engine_->late_responses(), 0);
}

TEST_F(LanesTest, AnInvokeFailsThereWithItsCodeAndDetails) {
  testing::internal::CaptureStderr();
  const Reply raised = Invoke("a", EncodableValue("raise:luck"));
  const Reply missing = Send(*engine_, "pythonInvoke", [&] {
    EncodableValue arguments = InvokeArguments("a", EncodableValue(1));
    std::get<EncodableMap>(arguments)[EncodableValue("scriptName")] =
        EncodableValue("absent.py");
    return arguments;
  }());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(raised.code, "PYTHON_ERROR");
  EXPECT_EQ(raised.message, "ValueError: no luck");
  const auto& details = std::get<EncodableMap>(raised.value);
  EXPECT_EQ(details.at(EncodableValue("type")), EncodableValue("ValueError"));
  EXPECT_EQ(details.at(EncodableValue("message")), EncodableValue("no luck"));
  const auto& frames =
      std::get<flutter::EncodableList>(details.at(EncodableValue("traceback")));
  ASSERT_EQ(frames.size(), 2u);
  const std::string script = folder_.str() + "/a/main.py(";
  for (const auto& [frame, function] :
       {std::pair{0, ": fail"}, std::pair{1, ": process"}}) {
    const std::string& line = std::get<std::string>(frames[frame]);
    EXPECT_EQ(line.rfind(script, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - std::string(function).size()), function)
        << line;
  }
  EXPECT_EQ(missing.code, "SCRIPT_NOT_FOUND");
  EXPECT_EQ(missing.message,
            "Python script not found: " + folder_.str() + "/a/absent.py");
  // The interpreter serves on.
  EXPECT_EQ(Invoke("a", EncodableValue("count")).value, EncodableValue("1"));
}

TEST_F(LanesTest, AnInvokesTimeoutCancelAndShutdownNameIt) {
  // The lane and its module made first, as for calls.
  EXPECT_EQ(Invoke("a", EncodableValue("mark")).value, EncodableValue(""));
  const Reply timed = Invoke("a", EncodableValue("loop"), "own", 200);
  EXPECT_EQ(timed.code, "TIMEOUT");
  EXPECT_EQ(timed.message,
            "pythonInvoke: the call ran longer than its limit of 200 ms");
  // So does the korvel.Interrupted the script saw.
  EXPECT_EQ(Invoke("c", EncodableValue("mark")).value, EncodableValue(""));
  EXPECT_EQ(Invoke("c", EncodableValue("reason"), "own", 150).code, "TIMEOUT");
  EXPECT_EQ(Invoke("c", EncodableValue("mark")).value,
            EncodableValue("korvel.Interrupted: pythonInvoke: the call ran "
                           "longer than its limit of 150 ms"));
  std::filesystem::remove(folder_.path() / "a" / "running");
  EXPECT_EQ(Invoke("a", EncodableValue("mark")).value,
            EncodableValue("finally"));
  const Pending looping = PostInvoke("a", EncodableValue("loop"));
  WaitUntilRunning("a");
  const Pending queued = PostInvoke("a", EncodableValue("count"));
  EXPECT_EQ(Send(*engine_, "pythonCancel").value, EncodableValue(int64_t{2}));
  for (const Pending& pending : {looping, queued}) {
    const Reply cancelled = Await(*engine_, pending);
    EXPECT_EQ(cancelled.code, "CANCELLED");
    EXPECT_EQ(cancelled.message, "pythonInvoke: cancelled by pythonCancel");
  }
  EXPECT_EQ(Invoke("a", EncodableValue("count")).value, EncodableValue("1"));
  // The shutdown interrupts a running invoke of a lane and ends its
  // interpreter before the tear-down returns.
  const Pending running = PostInvoke("b", EncodableValue("loop"));
  WaitUntilRunning("b");
  engine_->DestroyRegistrar();
  EXPECT_EQ(engine_->Await(running, milliseconds(0)).response_count, 0);
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "b" / "stopped"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "b" / "ended"));
}

TEST_F(LanesTest, AnInvokesUnknownInterpreterIsRefusedNamingTheKey) {
  for (const EncodableValue& value :
       {EncodableValue("mine"), EncodableValue(1), EncodableValue("")}) {
    EncodableValue arguments = InvokeArguments("a", EncodableValue(1));
    std::get<EncodableMap>(arguments)[EncodableValue("interpreter")] = value;
    const Reply reply = Send(*engine_, "pythonInvoke", arguments);
    EXPECT_EQ(reply.code, "BAD_ARGS");
    EXPECT_EQ(reply.message,
              "pythonInvoke: \"interpreter\" must be \"own\" or \"shared\"");
  }
}

}  // namespace
}  // namespace korvel_test
