// Calls with "interpreter": "own", seen through the export and the test
// engine: each algorithm in an interpreter of its own, on a lane of its
// own, in parallel with the others and with the shared queue; isolated;
// with timeouts, cancel and shutdown as in the shared interpreter.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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
// "set:NAME"; "path" lists the sys.path entries of other algorithms; "peer"
// imports the module beside another algorithm's script; "import:NAME"
// imports a module.
constexpr char kScript[] = R"py(
import os, sys, time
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
        return "ended"
    if s.startswith("sleep:"):
        try:
            begin()
            time.sleep(float(s[6:]))
        finally:
            log.append("slept")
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
    return Send(*engine_, "pythonCall",
                Arguments(folder_.str(), algorithm, input, interpreter,
                          timeout_ms));
  }
  Pending PostCall(const std::string& algorithm, const std::string& input,
                   const char* interpreter = "own", int64_t timeout_ms = 0) {
    return Post(*engine_, "pythonCall",
                Arguments(folder_.str(), algorithm, input, interpreter,
                          timeout_ms));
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
  bool Running(const std::string& algorithm) {
    return std::filesystem::exists(folder_.path() / algorithm / "running");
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

}  // namespace
}  // namespace korvel_test
