// The Python thread seen through the export and the test engine: calls are
// queued and answered later from another thread, in order; timeouts and
// cancel answer at once and interrupt the script; the platform thread is
// never held up by Python.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = Reply::Kind;
using std::chrono::milliseconds;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

// A script whose module state shows what earlier calls did: "count" counts,
// "loop" spins in Python for ever, "sleep:N" sleeps N seconds in C, "hold"
// waits until the file "release" is there, "mark" returns what the
// interrupted calls left behind, "fail" fails. It writes a file named
// "running" when a long call has begun, inside its try: an interruption may
// land as soon as the file is there.
constexpr char kScript[] = R"py(
import os, time
here = os.path.dirname(__file__)
count = 0
log = []
def begin():
    open(os.path.join(here, "running"), "w").close()
def process(s):
    global count
    if s == "count":
        count += 1
        return str(count)
    if s == "mark":
        return ",".join(log)
    if s == "fail":
        raise ValueError("failed")
    if s == "hold":
        begin()
        while not os.path.exists(os.path.join(here, "release")):
            time.sleep(0.001)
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
        return "ended"
    if s.startswith("sleep:"):
        with open(os.devnull) as f:
            try:
                begin()
                time.sleep(float(s[6:]))
            finally:
                log.append("slept")
        return "woke"
    return s
)py";

class PythonThreadTest : public testing::Test {
 protected:
  PythonThreadTest() {
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
    folder_.Write("algo/main.py", kScript);
    // Started here, so that no test's timing includes the interpreter's start.
    EXPECT_EQ(Call("started").text(), "started");
    testing::internal::CaptureStderr();
  }
  // A call answered twice shows only here: the client wrapper drops the
  // second reply before the engine sees it, and says so.
  ~PythonThreadTest() override {
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(IsSecondReplyLine(log) || IsNoReplyLine(log)) << log;
  }

  EncodableValue Arguments(const std::string& input, int64_t timeout_ms = 0) {
    return PythonCallArguments(folder_.str(), kRuntimeFolder, "algo", "main.py",
                               input, timeout_ms);
  }
  Reply Call(const std::string& input, int64_t timeout_ms = 0) {
    return Send(engine_, "pythonCall", Arguments(input, timeout_ms));
  }
  flutter_test_engine::TestEngine::PendingDelivery PostCall(
      const std::string& input, int64_t timeout_ms = 0) {
    return Post(engine_, "pythonCall", Arguments(input, timeout_ms));
  }
  // Waits until a long call has written its "running" file.
  void WaitUntilRunning() {
    const auto marker = folder_.path() / "algo" / "running";
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(marker) && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
  }

  ScratchFolder folder_;
  flutter_test_engine::TestEngine engine_;
};

TEST_F(PythonThreadTest, TheHandlerReturnsBeforeTheScriptReplies) {
  const Clock::time_point sent = Clock::now();
  const auto pending = PostCall("sleep:1.0");
  const auto handled = Clock::now() - sent;
  const Reply reply = Await(engine_, pending);
  const auto answered = Clock::now() - sent;
  // Before the script could have replied, however loaded the machine.
  EXPECT_LT(handled, milliseconds(1000));
  EXPECT_GE(answered, milliseconds(1000));
  EXPECT_EQ(reply.text(), "woke");
  EXPECT_EQ(reply.response_count, 1);
}

TEST_F(PythonThreadTest, QueuedCallsAreAnsweredInTheirOrder) {
  std::vector<flutter_test_engine::TestEngine::PendingDelivery> pending;
  for (int i = 0; i < 100; ++i) {
    pending.push_back(PostCall(i % 10 == 9 ? "fail" : "count"));
  }
  int counted = 0;
  for (int i = 0; i < 100; ++i) {
    const Reply reply = Await(engine_, pending[i]);
    // A failure's text begins with the error's, its traceback follows.
    const std::string expected =
        i % 10 == 9 ? "ValueError: failed\n" : std::to_string(++counted);
    EXPECT_EQ(reply.text().substr(0, expected.size()), expected) << i;
    EXPECT_EQ(reply.response_count, 1);
  }
  EXPECT_EQ(engine_.late_responses(), 0);
}

TEST_F(PythonThreadTest, OtherMethodsAreAnsweredWhileACallRuns) {
  const auto pending = PostCall("loop");
  WaitUntilRunning();
  // Delivered and answered synchronously while the script spins.
  const Reply version =
      Decode(engine_.Deliver("korvel", EncodeCall("getPlatformVersion", {})));
  const Reply unknown =
      Decode(engine_.Deliver("korvel", EncodeCall("nothing", {})));
  const Reply refused = Decode(
      engine_.Deliver("korvel", EncodeCall("pythonCall", EncodableValue(1))));
  EXPECT_EQ(version.kind, Kind::kSuccess);
  EXPECT_EQ(unknown.kind, Kind::kNotImplemented);
  EXPECT_EQ(refused.code, "BAD_ARGS");
  EXPECT_EQ(Send(engine_, "pythonCancel").value, EncodableValue(int64_t{1}));
  EXPECT_EQ(Await(engine_, pending).code, "CANCELLED");
}

TEST_F(PythonThreadTest, ATimeoutRepliesAtItsDeadlineAndTheModuleLivesOn) {
  for (const char* input : {"loop", "sleep:1.5"}) {
    SCOPED_TRACE(input);
    const Clock::time_point sent = Clock::now();
    const Reply reply = Call(input, 200);
    const auto elapsed = Clock::now() - sent;
    EXPECT_EQ(reply.kind, Kind::kError);
    EXPECT_EQ(reply.code, "TIMEOUT");
    EXPECT_EQ(reply.message,
              "pythonCall: the call ran longer than its limit of 200 ms");
    EXPECT_GE(elapsed, milliseconds(200));
    // Well before the sleep would have ended by itself (the loop never
    // does), with room for a loaded machine.
    EXPECT_LT(elapsed, milliseconds(1200));
  }
  // The next call runs once both have stopped, in the same module: the
  // interruption passed `except Exception` and ran `finally` and `with`.
  EXPECT_EQ(Call("mark").text(), "finally,slept");
  EXPECT_EQ(Call("count").text(), "1");
  EXPECT_EQ(engine_.late_responses(), 0);
}

TEST_F(PythonThreadTest, AnIdlePythonThreadSleepsAndWakesForTheNextCall) {
  // The Python thread looks for the next call a short while after each
  // call; then it must sleep, not spin on.
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(Call("count").text(), std::to_string(i));
  const std::clock_t cpu_before = std::clock();
  std::this_thread::sleep_for(milliseconds(500));
  const double idle_cpu_ms =
      1000.0 * static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  // A thread that spun through the whole sleep would use about 500 ms.
  EXPECT_LT(idle_cpu_ms, 250.0);
  EXPECT_EQ(Call("count").text(), "21");
  EXPECT_EQ(engine_.late_responses(), 0);
}

TEST_F(PythonThreadTest, TimeInTheQueueDoesNotCount) {
  // The second call waits in the queue three times its limit, as long as
  // the test holds the first, and then runs for a fifth of its limit: a
  // limit counted from the queueing would be over before it starts.
  const auto first = PostCall("hold");
  const auto second = PostCall("sleep:0.2", 1000);
  WaitUntilRunning();
  std::this_thread::sleep_for(milliseconds(3000));
  folder_.Write("algo/release", "");
  EXPECT_EQ(Await(engine_, first).text(), "released");
  const Reply reply = Await(engine_, second);
  EXPECT_EQ(reply.text(), "woke") << reply.code << ": " << reply.message;
}

TEST_F(PythonThreadTest, CancelAnswersTheQueuedAndTheRunningCalls) {
  const auto running = PostCall("loop");
  WaitUntilRunning();
  std::vector<flutter_test_engine::TestEngine::PendingDelivery> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(PostCall("count"));
  const Reply cancelled =
      Send(engine_, "pythonCancel", EncodableValue("ignored"));
  EXPECT_EQ(cancelled.value, EncodableValue(int64_t{4}));
  const Reply first = Await(engine_, running);
  EXPECT_EQ(first.code, "CANCELLED");
  EXPECT_EQ(first.message, "pythonCall: cancelled by pythonCancel");
  for (auto pending : queued)
    EXPECT_EQ(Await(engine_, pending).code, "CANCELLED");
  // None of the queued calls ran; the module is still the same.
  EXPECT_EQ(Call("count").text(), "1");
  EXPECT_EQ(Call("mark").text(), "finally");
  EXPECT_EQ(Send(engine_, "pythonCancel").value, EncodableValue(int64_t{0}));
  EXPECT_EQ(engine_.late_responses(), 0);
}

TEST_F(PythonThreadTest, TimeoutsThatAreNotPositiveIntegersAreRefused) {
  const EncodableValue cases[] = {
      EncodableValue(0),   EncodableValue(-5),    EncodableValue(int64_t{-1}),
      EncodableValue(1.5), EncodableValue("100"), EncodableValue()};
  for (const EncodableValue& timeout : cases) {
    EncodableValue arguments = Arguments("count");
    std::get<EncodableMap>(arguments)[EncodableValue("timeoutMs")] = timeout;
    const Reply reply = Send(engine_, "pythonCall", arguments);
    EXPECT_EQ(reply.code, "BAD_ARGS");
    EXPECT_EQ(reply.message,
              "pythonCall: \"timeoutMs\" must be an integer above 0");
  }
  // Both integer widths are accepted, up to the largest.
  EncodableValue narrow = Arguments("count");
  std::get<EncodableMap>(narrow)[EncodableValue("timeoutMs")] =
      EncodableValue(int32_t{5000});
  EXPECT_EQ(Send(engine_, "pythonCall", narrow).text(), "1");
  EXPECT_EQ(Call("count", INT64_MAX).text(), "2");
}

TEST_F(PythonThreadTest, CallsFromSeveralThreadsEachGetTheirOwnReply) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        const std::string input = std::to_string(t) + ":" + std::to_string(i);
        const Reply reply = Call(input);
        if (reply.text() != input || reply.response_count != 1) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_EQ(engine_.late_responses(), 0);
}

TEST_F(PythonThreadTest, TheEnginesShutdownAnswersEveryCallBeforeItEnds) {
  const auto running = PostCall("loop");
  WaitUntilRunning();
  std::vector<flutter_test_engine::TestEngine::PendingDelivery> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(PostCall("count"));
  engine_.ClearHostCalls();
  engine_.DestroyRegistrar();
  // Each call was answered before the tear-down returned, through a
  // messenger that the engine had made unavailable first, as the Windows
  // engine does: the answers reached nothing, and nothing came after.
  const std::vector<std::string> host_calls = engine_.host_calls();
  EXPECT_EQ(std::count(host_calls.begin(), host_calls.end(),
                       "FlutterDesktopMessengerIsAvailable"),
            4);
  EXPECT_EQ(engine_.Await(running, milliseconds(0)).response_count, 0);
  for (auto pending : queued) {
    EXPECT_EQ(engine_.Await(pending, milliseconds(0)).response_count, 0);
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(engine_.late_responses(), 0);
}

TEST(PythonThreadEnginesTest, OneEngineGoesAndTheOtherIsStillServed) {
  ScratchFolder folder;
  folder.Write("algo/main.py", kScript);
  const EncodableValue count = PythonCallArguments(folder.str(), kRuntimeFolder,
                                                   "algo", "main.py", "count");
  const EncodableValue loop = PythonCallArguments(folder.str(), kRuntimeFolder,
                                                  "algo", "main.py", "loop");
  flutter_test_engine::TestEngine kept;
  KorvelPluginCApiRegisterWithRegistrar(kept.registrar());
  EXPECT_EQ(Send(kept, "pythonCall", count).text(), "1");
  {
    flutter_test_engine::TestEngine gone;
    KorvelPluginCApiRegisterWithRegistrar(gone.registrar());
    EXPECT_EQ(Send(gone, "pythonCall", count).text(), "2");
    const auto pending = Post(gone, "pythonCall", loop);
    // Cancel on the other engine leaves this engine's call alone...
    EXPECT_EQ(Send(kept, "pythonCancel").value, EncodableValue(int64_t{0}));
    gone.DestroyRegistrar();
    // ...and the shutdown of this one ends it; its answer reaches nothing,
    // the engine's messenger being unavailable by then.
    EXPECT_EQ(gone.Await(pending, milliseconds(0)).response_count, 0);
  }
  // Same interpreter, same module state: the running call had ended.
  EXPECT_EQ(Send(kept, "pythonCall", count).text(), "3");
}

}  // namespace
}  // namespace korvel_test
