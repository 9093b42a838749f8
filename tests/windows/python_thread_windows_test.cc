// PythonThread with a stand-in bridge: the thread's start, the queue, the
// timer, cancel, the shutdown's bounded wait, and a process exit while the
// Python thread is blocked. Built for Windows (run under Wine, on Windows'
// own threads and synchronisation) and for Linux (where ThreadSanitizer
// watches it). No Python anywhere.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugin/python_thread.h"

namespace korvel_test {
namespace {

namespace bridge = korvel::bridge;
using korvel::BridgeFunctions;
using korvel::CallEnding;
using korvel::CallOwner;
using korvel::CallTexts;
using korvel::kPreviousInterpreterMessage;
using korvel::PythonThread;
using korvel::QueuedCall;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stand-in bridge. Inputs: "block" waits until interrupted (or, while
// `uninterruptible`, until released); "hang" waits until released,
// whatever comes; anything else is its own output.
struct FakeBridge {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::set<bridge::CallId> interrupted;
  std::thread::id python_thread;
  int starts = 0;
  int failed_starts_left = 0;
  int finalizes = 0;
  bool uninterruptible = false;
  bool finalize_hangs = false;
  bool released = false;

  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

FakeBridge* fake = nullptr;

bridge::Outcome FakeStart(const std::string& /* python_folder */) {
  std::lock_guard<std::mutex> lock(fake->mutex);
  ++fake->starts;
  fake->python_thread = std::this_thread::get_id();
  if (fake->failed_starts_left > 0) {
    --fake->failed_starts_left;
    return {bridge::OutcomeKind::kStartUpFailure, "no runtime"};
  }
  return {};
}

bridge::Outcome FakeRun(const bridge::Call& call, bridge::CallId id) {
  std::unique_lock<std::mutex> lock(fake->mutex);
  fake->ran.emplace_back(call.input);
  if (call.input == "block") {
    fake->changed.wait(lock, [id] {
      return fake->released ||
             (!fake->uninterruptible && fake->interrupted.count(id) > 0);
    });
    return {bridge::OutcomeKind::kInterrupted, "interrupted"};
  }
  if (call.input == "hang") {
    fake->changed.wait(lock, [] { return fake->released; });
  }
  // As the bridge does: the texts are read, then let go of, and the output
  // is the script's own.
  std::string output(call.input);
  if (call.hooks.texts_read != nullptr) {
    call.hooks.texts_read(call.hooks.context);
  }
  if (call.hooks.take_output != nullptr &&
      call.hooks.take_output(call.hooks.context, output)) {
    return {bridge::OutcomeKind::kOutput, std::string()};
  }
  return {bridge::OutcomeKind::kOutput, std::move(output)};
}

void FakeInterrupt(bridge::CallId id, const std::string& /* reason */) {
  std::lock_guard<std::mutex> lock(fake->mutex);
  fake->interrupted.insert(id);
  fake->changed.notify_all();
}

void FakeFinalize() {
  std::unique_lock<std::mutex> lock(fake->mutex);
  ++fake->finalizes;
  if (fake->finalize_hangs)
    fake->changed.wait(lock, [] { return fake->released; });
}

bool FakeCallerHoldsGil() { return false; }

constexpr BridgeFunctions kFakeBridge = {&FakeStart, &FakeRun, &FakeInterrupt,
                                         &FakeFinalize, &FakeCallerHoldsGil};

// A call's texts with `input` and the other four empty.
CallTexts TextsOf(std::string_view input) {
  bridge::Call texts;
  texts.input = input;
  return CallTexts(texts);
}

// One call's ending, once it has come.
struct Answer {
  std::promise<CallEnding> ending;
  std::thread::id thread;
  Clock::time_point at;
};

class PythonThreadWindowsTest : public testing::Test {
 protected:
  PythonThreadWindowsTest() { fake = &bridge_; }
  ~PythonThreadWindowsTest() override {
    bridge_.Release();
    if (thread_) thread_->Shutdown();
    fake = nullptr;
  }

  using Encoder = std::function<std::optional<std::vector<uint8_t>>(
      std::string_view output)>;

  std::future<CallEnding> Queue(const std::string& input,
                                int64_t timeout_ms = 0, CallOwner owner = 1,
                                Encoder encode_output = nullptr) {
    if (!thread_) thread_ = PythonThread::Start(kFakeBridge, nullptr);
    auto answer = std::make_shared<Answer>();
    std::future<CallEnding> future = answer->ending.get_future();
    QueuedCall call;
    call.texts = TextsOf(input);
    if (timeout_ms > 0) call.timeout = milliseconds(timeout_ms);
    call.owner = owner;
    call.encode_output = std::move(encode_output);
    call.reply = [answer, this](CallEnding ending) {
      {
        std::lock_guard<std::mutex> lock(answers_mutex_);
        answers_.push_back(std::this_thread::get_id());
      }
      answer->ending.set_value(std::move(ending));
    };
    thread_->Queue(std::move(call));
    return future;
  }

  // Waits until the bridge has begun `count` calls.
  void WaitUntilRan(size_t count) {
    std::unique_lock<std::mutex> lock(bridge_.mutex);
    while (bridge_.ran.size() < count) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }

  static CallEnding Get(std::future<CallEnding>&& future) {
    return Get(future);
  }
  static CallEnding Get(std::future<CallEnding>& future) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    return future.get();
  }

  FakeBridge bridge_;
  std::shared_ptr<PythonThread> thread_;
  std::mutex answers_mutex_;
  std::vector<std::thread::id> answers_;
};

TEST_F(PythonThreadWindowsTest, CallsRunInOrderOnOneThreadOfTheirOwn) {
  std::vector<std::future<CallEnding>> endings;
  for (int i = 0; i < 100; ++i) endings.push_back(Queue(std::to_string(i)));
  for (int i = 0; i < 100; ++i) {
    const CallEnding ending = Get(endings[i]);
    EXPECT_EQ(ending.kind, CallEnding::Kind::kOutput);
    EXPECT_EQ(ending.text, std::to_string(i));
  }
  std::lock_guard<std::mutex> lock(bridge_.mutex);
  EXPECT_EQ(bridge_.starts, 1);
  EXPECT_NE(bridge_.python_thread, std::this_thread::get_id());
  for (std::thread::id answered : answers_)
    EXPECT_EQ(answered, bridge_.python_thread);
}

TEST_F(PythonThreadWindowsTest, AnOutputEncodedOnThePythonThreadEndsTheCall) {
  std::vector<std::thread::id> encoded_on;
  const Encoder encode =
      [&encoded_on](
          std::string_view output) -> std::optional<std::vector<uint8_t>> {
    encoded_on.push_back(std::this_thread::get_id());
    if (output == "decline") return std::nullopt;
    const std::string bytes = "<" + std::string(output) + ">";
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  const CallEnding taken = Get(Queue("abc", 0, 1, encode));
  EXPECT_EQ(taken.kind, CallEnding::Kind::kOutput);
  EXPECT_EQ(taken.text, "");
  EXPECT_EQ(std::string(taken.encoded.begin(), taken.encoded.end()), "<abc>");
  // Declined: the output comes as text, as without an encoder.
  const CallEnding declined = Get(Queue("decline", 0, 1, encode));
  EXPECT_EQ(declined.text, "decline");
  EXPECT_TRUE(declined.encoded.empty());
  // A cancelled call ends cancelled, with nothing encoded.
  auto blocked = Queue("block", 0, 1, encode);
  WaitUntilRan(3);
  EXPECT_EQ(thread_->Cancel(1), 1u);
  const CallEnding cancelled = Get(blocked);
  EXPECT_EQ(cancelled.kind, CallEnding::Kind::kCancelled);
  EXPECT_TRUE(cancelled.encoded.empty());
  std::lock_guard<std::mutex> lock(bridge_.mutex);
  ASSERT_EQ(encoded_on.size(), 2u);
  for (std::thread::id thread : encoded_on) {
    EXPECT_EQ(thread, bridge_.python_thread);
  }
}

TEST_F(PythonThreadWindowsTest, AFailedStartIsAnsweredAndRetriedByTheNextCall) {
  bridge_.failed_starts_left = 1;
  auto first = Queue("a");
  auto second = Queue("b");
  const CallEnding failed = Get(first);
  EXPECT_EQ(failed.kind, CallEnding::Kind::kStartUpFailure);
  EXPECT_EQ(failed.text, "no runtime");
  EXPECT_EQ(Get(second).text, "b");
  EXPECT_EQ(bridge_.starts, 2);
}

TEST_F(PythonThreadWindowsTest,
       TheTimerAnswersAtTheDeadlineEvenWhenNothingStops) {
  for (bool uninterruptible : {false, true}) {
    {
      std::lock_guard<std::mutex> lock(bridge_.mutex);
      bridge_.uninterruptible = uninterruptible;
    }
    const Clock::time_point sent = Clock::now();
    auto blocked = Queue("block", 100);
    auto next = Queue("next");
    const CallEnding ending = Get(blocked);
    const auto elapsed = Clock::now() - sent;
    EXPECT_EQ(ending.kind, CallEnding::Kind::kTimeout);
    EXPECT_EQ(ending.text,
              "pythonCall: the call ran longer than its limit of 100 ms");
    EXPECT_GE(elapsed, milliseconds(100));
    EXPECT_LT(elapsed, milliseconds(200));
    if (uninterruptible) {
      // The next call waits until the blocked one has stopped.
      EXPECT_EQ(next.wait_for(milliseconds(200)), std::future_status::timeout);
      bridge_.Release();
    }
    EXPECT_EQ(Get(next).text, "next");
  }
}

TEST_F(PythonThreadWindowsTest,
       CancelAnswersTheQueuedAndTheRunningCallsOfItsOwner) {
  auto running = Queue("block");
  WaitUntilRan(1);
  std::vector<std::future<CallEnding>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(Queue("queued"));
  auto other = Queue("other owner", 0, 2);
  EXPECT_EQ(thread_->Cancel(1), 4u);
  EXPECT_EQ(Get(running).kind, CallEnding::Kind::kCancelled);
  for (auto& future : queued) {
    const CallEnding ending = Get(future);
    EXPECT_EQ(ending.kind, CallEnding::Kind::kCancelled);
    EXPECT_EQ(ending.text, "pythonCall: cancelled by pythonCancel");
  }
  EXPECT_EQ(Get(other).text, "other owner");
  std::lock_guard<std::mutex> lock(bridge_.mutex);
  EXPECT_EQ(bridge_.ran, (std::vector<std::string>{"block", "other owner"}));
}

TEST_F(PythonThreadWindowsTest,
       ShutdownAnswersEverythingAndFinalisesOnThePythonThread) {
  auto running = Queue("block");
  auto queued = Queue("queued");
  WaitUntilRan(1);
  EXPECT_TRUE(thread_->Shutdown(milliseconds(5000)));
  EXPECT_EQ(Get(running).kind, CallEnding::Kind::kCancelled);
  EXPECT_EQ(Get(queued).text, "pythonCall: cancelled by the engine's shutdown");
  EXPECT_TRUE(thread_->finished());
  EXPECT_EQ(bridge_.finalizes, 1);
  // After the shutdown a call is answered at once.
  EXPECT_EQ(Get(Queue("late")).kind, CallEnding::Kind::kCancelled);
}

TEST_F(PythonThreadWindowsTest, ShutdownWaitsNoLongerThanItsBound) {
  ASSERT_EQ(Get(Queue("a")).text, "a");
  {
    std::lock_guard<std::mutex> lock(bridge_.mutex);
    bridge_.finalize_hangs = true;
  }
  const Clock::time_point before = Clock::now();
  EXPECT_FALSE(thread_->Shutdown(milliseconds(300)));
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(1000));
  EXPECT_FALSE(thread_->finished());
  // A new one starts no interpreter while the old one's finalisation runs:
  // its calls wait a bound for it, and fail to start...
  thread_ =
      PythonThread::Start(kFakeBridge, thread_, nullptr, milliseconds(100));
  testing::internal::CaptureStderr();
  const CallEnding refused = Get(Queue("b"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.kind, CallEnding::Kind::kStartUpFailure);
  EXPECT_EQ(refused.text, kPreviousInterpreterMessage);
  EXPECT_EQ(log, std::string("Python init failed: ") +
                     kPreviousInterpreterMessage + "\n");
  // ...until it has ended.
  bridge_.Release();
  EXPECT_EQ(Get(Queue("c")).text, "c");
  std::lock_guard<std::mutex> lock(bridge_.mutex);
  EXPECT_EQ(bridge_.finalizes, 1);
  EXPECT_EQ(bridge_.starts, 2);
  EXPECT_EQ(bridge_.ran, (std::vector<std::string>{"a", "c"}));
}

// A process that exits while the Python thread is blocked in the bridge ends
// with the status it gave, also when the clean-up at exit asks to shut down.
TEST(PythonThreadExitTest, ExitWhileThePythonThreadIsBlockedEndsWithItsStatus) {
  for (const char* input : {"hang", "idle"}) {
    EXPECT_EXIT(
        {
          // Never destroyed: the Python thread may wait on it at exit.
          static FakeBridge& bridge = *new FakeBridge();
          fake = &bridge;
          static std::shared_ptr<PythonThread> thread =
              PythonThread::Start(kFakeBridge, nullptr);
          std::atexit([] { thread->ShutdownIfSafe(); });
          QueuedCall call;
          call.texts = TextsOf(input);
          call.reply = [](CallEnding) {};
          thread->Queue(std::move(call));
          while (true) {
            std::lock_guard<std::mutex> lock(bridge.mutex);
            if (!bridge.ran.empty()) break;
          }
          std::thread([] { std::exit(7); }).detach();
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        testing::ExitedWithCode(7), "")
        << input;
  }
}

}  // namespace
}  // namespace korvel_test
