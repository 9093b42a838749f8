// The interpreter's end: at the engine's shutdown and at the process's exit.
// Each test runs in a process of its own (CTest runs them one by one), and
// the exit scenarios each in a child process of their own.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

// "loop" spins in Python, "sleep" sleeps in C, "idle" returns at once;
// "late:FILE" starts a non-daemon thread that writes FILE 500 ms later;
// "endless" starts a non-daemon thread that never ends. A long call first
// writes the file "running" beside the script.
constexpr char kScript[] = R"py(
import os, threading, time
def begin():
    open(os.path.join(os.path.dirname(__file__), "running"), "w").close()
def write_later(path):
    time.sleep(0.5)
    with open(path, "w") as f:
        f.write("written")
def process(s):
    if s == "loop":
        begin()
        while True:
            pass
    if s == "sleep":
        begin()
        time.sleep(60)
    if s.startswith("late:"):
        threading.Thread(target=write_later, args=(s[5:],)).start()
    if s == "endless":
        threading.Thread(target=lambda: threading.Event().wait()).start()
    return s
)py";

class LifetimeTest : public testing::Test {
 protected:
  LifetimeTest() {
    folder_.Write("algo/main.py", kScript);
    folder_.Write("other/main.py", kScript);
    folder_.Write("third/main.py", kScript);
  }

  EncodableValue Arguments(const std::string& input, int64_t timeout_ms = 0) {
    return PythonCallArguments(folder_.str(), kRuntimeFolder, "algo", "main.py",
                               input, timeout_ms);
  }
  // A call of `algorithm` in its own interpreter.
  EncodableValue OwnArguments(const std::string& algorithm,
                              const std::string& input) {
    EncodableValue arguments = PythonCallArguments(
        folder_.str(), kRuntimeFolder, algorithm, "main.py", input);
    std::get<EncodableMap>(arguments)[EncodableValue("interpreter")] =
        EncodableValue("own");
    return arguments;
  }
  void WaitUntilRunning(const std::string& algorithm = "algo") {
    const auto marker = folder_.path() / algorithm / "running";
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(marker) && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  ScratchFolder folder_;
};

class ExitTest : public LifetimeTest {
 public:
  // Registers an engine that is never destroyed, as in an app that ends
  // with exit(), makes a call of `input` (waiting until it runs, or for its
  // reply when it returns at once), and has another thread call exit(7).
  // With `lanes`, the same call also runs in the own interpreters of two
  // algorithms.
  [[noreturn]] void ExitWhile(const std::string& input, bool lanes) {
    auto* engine = new flutter_test_engine::TestEngine();
    KorvelPluginCApiRegisterWithRegistrar(engine->registrar());
    if (input == "idle") {
      Send(*engine, "pythonCall", Arguments(input));
      if (lanes) {
        Send(*engine, "pythonCall", OwnArguments("algo", input));
        Send(*engine, "pythonCall", OwnArguments("other", input));
      }
    } else {
      Post(*engine, "pythonCall", Arguments(input));
      WaitUntilRunning();
      if (lanes) {
        Post(*engine, "pythonCall", OwnArguments("algo", input));
        Post(*engine, "pythonCall", OwnArguments("other", input));
        WaitUntilRunning("algo");
        WaitUntilRunning("other");
      }
    }
    std::thread([] { std::exit(7); }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  void Run(const std::string& input) {
    for (bool lanes : {false, true}) {
      for (int run = 0; run < 20; ++run) {
        EXPECT_EXIT(ExitWhile(input, lanes), testing::ExitedWithCode(7), "")
            << input << (lanes ? " with lanes" : "") << " run " << run;
      }
    }
  }
};

// Own interpreters whose scripts left a non-daemon thread that never ends
// do not hold the exit: korvel leaves every interpreter to the process's end
// once an own one was made.
TEST_F(ExitTest, EndlessThreadsOfOwnInterpretersDoNotHoldTheExit) {
  const auto exit_with_endless_threads = [this] {
    auto* engine = new flutter_test_engine::TestEngine();
    KorvelPluginCApiRegisterWithRegistrar(engine->registrar());
    for (const char* algorithm : {"algo", "other", "third"}) {
      if (Send(*engine, "pythonCall", OwnArguments(algorithm, "endless"))
              .text() != "endless") {
        std::_Exit(1);
      }
    }
    std::thread([] { std::exit(7); }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  const Clock::time_point before = Clock::now();
  EXPECT_EXIT(exit_with_endless_threads(), testing::ExitedWithCode(7), "");
  // A hang guard: less than the bound of one lane's end (5 s), with slack
  // for the child's start.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
}

TEST_F(ExitTest, ExitFromAnotherThreadDuringAPythonLoopEndsWithItsStatus) {
  Run("loop");
}

TEST_F(ExitTest, ExitFromAnotherThreadDuringASleepInCEndsWithItsStatus) {
  Run("sleep");
}

TEST_F(ExitTest, ExitFromAnotherThreadBetweenCallsEndsWithItsStatus) {
  Run("idle");
}

TEST_F(LifetimeTest, ANonDaemonThreadFinishesItsWorkBeforeTheShutdownReturns) {
  const std::filesystem::path written = folder_.path() / "written.txt";
  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  const std::string input = "late:" + written.string();
  ASSERT_EQ(Send(engine, "pythonCall", Arguments(input)).text(), input);
  const Clock::time_point before = Clock::now();
  engine.DestroyRegistrar();
  EXPECT_GE(Clock::now() - before, milliseconds(400));
  EXPECT_TRUE(std::filesystem::exists(written));
}

TEST_F(LifetimeTest, AnEndlessNonDaemonThreadHoldsTheShutdownForItsBoundOnly) {
  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  ASSERT_EQ(Send(engine, "pythonCall", Arguments("endless")).text(), "endless");
  const Clock::time_point before = Clock::now();
  engine.DestroyRegistrar();
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::seconds(7));
  // The process then ends normally (CTest's timeout would catch a hang).
}

TEST_F(LifetimeTest,
       AnEndlessThreadOfAnOwnInterpreterHoldsTheShutdownForItsBoundOnly) {
  auto engine = std::make_unique<flutter_test_engine::TestEngine>();
  KorvelPluginCApiRegisterWithRegistrar(engine->registrar());
  // Two lanes that never end, within the one bound.
  for (const char* algorithm : {"algo", "other"}) {
    ASSERT_EQ(
        Send(*engine, "pythonCall", OwnArguments(algorithm, "endless")).text(),
        "endless");
  }
  const Clock::time_point before = Clock::now();
  engine->DestroyRegistrar();
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(7));
  // The main interpreter could not be finalised beneath them; each later
  // session still runs calls in it, and interrupts them (a call that was
  // not would hold the next one, until CTest's timeout).
  for (const bool own_too : {true, false}) {
    SCOPED_TRACE(own_too ? "with an own interpreter" : "shared only");
    engine = std::make_unique<flutter_test_engine::TestEngine>();
    KorvelPluginCApiRegisterWithRegistrar(engine->registrar());
    EXPECT_EQ(Send(*engine, "pythonCall", Arguments("loop", 300)).code,
              "TIMEOUT");
    EXPECT_EQ(Send(*engine, "pythonCall", Arguments("idle")).text(), "idle");
    if (own_too) {
      EXPECT_EQ(
          Send(*engine, "pythonCall", OwnArguments("algo", "idle")).text(),
          "idle");
    }
    engine.reset();
  }
  // The process then exits as usual: a crash at exit fails the test.
}

TEST_F(LifetimeTest, ATimeoutInsideALongSleepRepliesAtItsDeadline) {
  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  ASSERT_EQ(Send(engine, "pythonCall", Arguments("idle")).text(), "idle");
  const Clock::time_point sent = Clock::now();
  const Reply reply = Send(engine, "pythonCall", Arguments("sleep", 300));
  const auto elapsed = Clock::now() - sent;
  EXPECT_EQ(reply.code, "TIMEOUT");
  EXPECT_GE(elapsed, milliseconds(300));
  // The sleep lasts a minute; the slack is for a loaded machine.
  EXPECT_LT(elapsed, milliseconds(300) + std::chrono::seconds(2));
  // The sleep goes on in C, where no interruption reaches: the shutdown
  // waits its bound for it and returns.
  const Clock::time_point before = Clock::now();
  engine.DestroyRegistrar();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(7));
}

}  // namespace
}  // namespace korvel_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A fresh process for every death test: the parent has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
