// PythonThread with a stand-in bridge: the thread's start, the queue, the
// timer, cancel, the shutdown's bounded wait, and a process exit while the
// Python thread is blocked. Built for Windows (run under Wine, on Windows'
// own threads and synchronisation) and for Linux (where ThreadSanitizer
// watches it). No Python anywhere.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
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
using korvel::HeapBytes;
using korvel::kPreviousInterpreterMessage;
using korvel::PythonThread;
using korvel::QueuedCall;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stand-in bridge. Inputs: "block" waits until interrupted (or, while
// `uninterruptible`, until released); "hang" waits until released,
// whatever comes; "fail" fails; anything else is its own output. As the
// bridge, it ends a call that was interrupted before it began at once.
struct FakeBridge {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::set<bridge::CallId> interrupted;
  std::thread::id python_thread;
  int starts = 0;
  int failed_starts_left = 0;
  int finalizes = 0;
  // How many "block" calls have returned from the bridge.
  int blocks_returned = 0;
  bool uninterruptible = false;
  bool finalize_hangs = false;
  // While set, a start waits (`starting` is set meanwhile) until released.
  bool start_hangs = false;
  bool starting = false;
  bool released = false;

  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

FakeBridge* fake = nullptr;

bridge::Outcome FakeStart(const std::string& /* python_folder */) {
  std::unique_lock<std::mutex> lock(fake->mutex);
  ++fake->starts;
  fake->python_thread = std::this_thread::get_id();
  if (fake->start_hangs) {
    fake->starting = true;
    fake->changed.notify_all();
    fake->changed.wait(lock, [] { return fake->released; });
    fake->starting = false;
  }
  if (fake->failed_starts_left > 0) {
    --fake->failed_starts_left;
    return {bridge::OutcomeKind::kStartUpFailure, "no runtime"};
  }
  return {};
}

bridge::Outcome FakeRun(const bridge::Call& call, bridge::CallId id) {
  std::unique_lock<std::mutex> lock(fake->mutex);
  if (fake->interrupted.count(id) > 0) {
    return {bridge::OutcomeKind::kInterrupted, "interrupted"};
  }
  fake->ran.emplace_back(call.input);
  if (call.input == "fail") return {bridge::OutcomeKind::kFailure, "failed"};
  if (call.input == "block") {
    fake->changed.wait(lock, [id] {
      return fake->released ||
             (!fake->uninterruptible && fake->interrupted.count(id) > 0);
    });
    ++fake->blocks_returned;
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

// No invoke: these tests queue no call of a run of its own.
const BridgeFunctions kFakeBridge = {&FakeStart,          &FakeRun,
                                     &FakeInterrupt,      &FakeFinalize,
                                     &FakeCallerHoldsGil, nullptr};

// A call's texts with `input` and the other four empty.
CallTexts TextsOf(std::string_view input) {
  bridge::Call texts;
  texts.input = input;
  return CallTexts(texts);
}

// One call's ending, once it has come, and how many times it came.
struct Answer {
  std::promise<CallEnding> ending;
  std::atomic<int> replies{0};
};

class PythonThreadWindowsTest : public testing::Test {
 protected:
  PythonThreadWindowsTest() { fake = &bridge_; }
  ~PythonThreadWindowsTest() override {
    bridge_.Release();
    if (thread_) thread_->Shutdown();
    // A thread whose shutdown gave up waiting still runs on, in the bridge
    // this test made: it must be out of it before the bridge goes.
    for (const auto& thread : started_) {
      const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
      while (!thread->finished() && Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      EXPECT_TRUE(thread->finished());
    }
    fake = nullptr;
    // Every call is answered, and only once, whichever way it ended.
    for (size_t i = 0; i < all_answers_.size(); ++i) {
      EXPECT_EQ(all_answers_[i]->replies.load(), 1) << "call " << i;
    }
  }

  using Encoder =
      std::function<bool(std::string_view output, HeapBytes& envelope)>;

  std::future<CallEnding> Queue(const std::string& input,
                                int64_t timeout_ms = 0, CallOwner owner = 1,
                                Encoder encode_output = nullptr,
                                std::function<void()> in_reply = nullptr) {
    if (!thread_) thread_ = Started(PythonThread::Start(kFakeBridge, nullptr));
    auto answer = std::make_shared<Answer>();
    std::future<CallEnding> future = answer->ending.get_future();
    QueuedCall call;
    call.texts = TextsOf(input);
    if (timeout_ms > 0) call.timeout = milliseconds(timeout_ms);
    call.owner = owner;
    call.encode_output = std::move(encode_output);
    call.reply = [answer, in_reply = std::move(in_reply),
                  this](CallEnding ending) {
      if (in_reply) in_reply();
      {
        std::lock_guard<std::mutex> lock(answers_mutex_);
        answers_.push_back({std::this_thread::get_id(), ending.text});
      }
      if (answer->replies.fetch_add(1) == 0) {
        answer->ending.set_value(std::move(ending));
      }
    };
    all_answers_.push_back(answer);
    thread_->Queue(std::move(call));
    return future;
  }

  // Keeps `thread` for the end of the test, which waits for it.
  std::shared_ptr<PythonThread> Started(std::shared_ptr<PythonThread> thread) {
    started_.push_back(thread);
    return thread;
  }

  // Waits until the bridge's start is waiting to be released.
  void WaitUntilStarting() {
    std::unique_lock<std::mutex> lock(bridge_.mutex);
    bridge_.changed.wait(lock, [this] { return bridge_.starting; });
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
  // Every thread the test started.
  std::vector<std::shared_ptr<PythonThread>> started_;
  // The thread and the text of each reply, in the order they came.
  struct Answered {
    std::thread::id thread;
    std::string text;
  };
  std::mutex answers_mutex_;
  std::vector<Answered> answers_;
  std::vector<std::shared_ptr<Answer>> all_answers_;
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
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i));
  std::lock_guard<std::mutex> answers_lock(answers_mutex_);
  std::vector<std::string> answered;
  for (const Answered& answer : answers_) {
    answered.push_back(answer.text);
    // From the Python thread, or from its sender while calls waited.
    EXPECT_NE(answer.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(answered, expected);
}

TEST_F(PythonThreadWindowsTest, ALoneCallIsAnsweredOnThePythonThread) {
  for (const std::string input : {"a", "b", "c"}) {
    EXPECT_EQ(Get(Queue(input)).text, input);
  }
  std::lock_guard<std::mutex> lock(bridge_.mutex);
  std::lock_guard<std::mutex> answers_lock(answers_mutex_);
  ASSERT_EQ(answers_.size(), 3u);
  for (const Answered& answer : answers_) {
    EXPECT_EQ(answer.thread, bridge_.python_thread) << answer.text;
  }
}

TEST_F(PythonThreadWindowsTest,
       AReplyOnItsWayHoldsBackNoCallAndTheRepliesAfterItKeepTheirOrder) {
  // The first call's reply holds its thread until the test lets go, with
  // two calls queued behind it: it is handed to the sender.
  std::promise<void> in_reply;
  std::promise<void> let_go;
  std::shared_future<void> let_go_now = let_go.get_future().share();
  auto first = Queue("hang", 0, 1, nullptr, [&in_reply, let_go_now] {
    in_reply.set_value();
    let_go_now.wait();
  });
  auto second = Queue("second", 0, 2);
  auto third = Queue("third", 0, 1);
  WaitUntilRan(1);
  bridge_.Release();
  const bool replying =
      in_reply.get_future().wait_for(std::chrono::seconds(30)) ==
      std::future_status::ready;
  // The calls behind it run meanwhile; their replies wait for it.
  WaitUntilRan(3);
  EXPECT_EQ(second.wait_for(milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(third.wait_for(milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    EXPECT_TRUE(answers_.empty());
  }
  // Ended, its output on its way: nothing to cancel.
  EXPECT_EQ(thread_->Cancel(2), 0u);
  let_go.set_value();
  ASSERT_TRUE(replying);
  EXPECT_EQ(Get(first).text, "hang");
  EXPECT_EQ(Get(second).text, "second");
  EXPECT_EQ(Get(third).text, "third");
  std::lock_guard<std::mutex> bridge_lock(bridge_.mutex);
  std::lock_guard<std::mutex> lock(answers_mutex_);
  ASSERT_EQ(answers_.size(), 3u);
  for (const Answered& answer : answers_) {
    EXPECT_NE(answer.thread, bridge_.python_thread) << answer.text;
  }
  EXPECT_EQ(answers_[0].text, "hang");
  EXPECT_EQ(answers_[1].text, "second");
  EXPECT_EQ(answers_[2].text, "third");
}

TEST_F(PythonThreadWindowsTest, AnOutputEncodedOnThePythonThreadEndsTheCall) {
  std::vector<std::thread::id> encoded_on;
  // The envelope comes empty, and grows; for large texts it is their block.
  std::vector<bool> came_empty;
  std::vector<bool> came_with_block;
  const Encoder encode = [&](std::string_view output, HeapBytes& envelope) {
    encoded_on.push_back(std::this_thread::get_id());
    came_empty.push_back(envelope.empty());
    came_with_block.push_back(envelope.data() != nullptr);
    if (output == "decline") return false;
    const std::string bytes = "<" + std::string(output) + ">";
    envelope.Resize(bytes.size());
    std::copy(bytes.begin(), bytes.end(), envelope.data());
    return true;
  };
  const CallEnding taken = Get(Queue("abc", 0, 1, encode));
  EXPECT_EQ(taken.kind, CallEnding::Kind::kOutput);
  EXPECT_EQ(taken.text, "");
  EXPECT_EQ(std::string(taken.encoded.data(),
                        taken.encoded.data() + taken.encoded.size()),
            "<abc>");
  // Declined: the output comes as text, as without an encoder.
  const CallEnding declined = Get(Queue("decline", 0, 1, encode));
  EXPECT_EQ(declined.text, "decline");
  EXPECT_TRUE(declined.encoded.empty());
  const std::string large(64 * 1024, 'x');
  const CallEnding large_taken = Get(Queue(large, 0, 1, encode));
  EXPECT_EQ(large_taken.encoded.size(), large.size() + 2);
  // A cancelled call ends cancelled, with nothing encoded.
  auto blocked = Queue("block", 0, 1, encode);
  WaitUntilRan(4);
  EXPECT_EQ(thread_->Cancel(1), 1u);
  const CallEnding cancelled = Get(blocked);
  EXPECT_EQ(cancelled.kind, CallEnding::Kind::kCancelled);
  EXPECT_TRUE(cancelled.encoded.empty());
  std::lock_guard<std::mutex> lock(bridge_.mutex);
  ASSERT_EQ(encoded_on.size(), 3u);
  for (std::thread::id thread : encoded_on) {
    EXPECT_EQ(thread, bridge_.python_thread);
  }
  EXPECT_EQ(came_empty, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(came_with_block, (std::vector<bool>{false, false, true}));
}

TEST_F(PythonThreadWindowsTest, AFailedStartIsAnsweredAndRetriedByTheNextCall) {
  bridge_.failed_starts_left = 1;
  auto first = Queue("a");
  auto second = Queue("b");
  const CallEnding failed = Get(first);
  EXPECT_EQ(failed.kind, CallEnding::Kind::kStartUpFailure);
  EXPECT_EQ(failed.text, "no runtime");
  EXPECT_EQ(Get(second).text, "b");
  // A failed call too is answered once, and the next one runs.
  EXPECT_EQ(Get(Queue("fail")).kind, CallEnding::Kind::kFailure);
  EXPECT_EQ(Get(Queue("c")).text, "c");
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
    // Only a guard against waiting for something else: a loaded machine
    // (the sanitizer runs beside others) is late by far more than the
    // timer's own precision.
    EXPECT_LT(elapsed, milliseconds(100) + std::chrono::seconds(2));
    if (uninterruptible) {
      // The answer came while the call was still in the bridge, which it
      // leaves only once released.
      {
        std::lock_guard<std::mutex> lock(bridge_.mutex);
        EXPECT_EQ(bridge_.blocks_returned, 1);  // the interruptible round's
      }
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
  EXPECT_LT(waited, milliseconds(300) + std::chrono::seconds(2));
  EXPECT_FALSE(thread_->finished());
  // A new one starts no interpreter while the old one's finalisation runs:
  // its calls wait a bound for it, and fail to start...
  thread_ = Started(
      PythonThread::Start(kFakeBridge, thread_, nullptr, milliseconds(100)));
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

// The rows of the table in python_thread.h before the bridge knows a call:
// an interruption while the interpreter starts for it, or while it waits for
// the previous interpreter's end, is answered at once, only once; the call
// never runs, the bridge never hears of it, and the next call runs.
struct BeforeTheBridge {
  const char* name;
  bool waits_for_previous;  // else the interpreter starts
  CallEnding::Kind by;      // kTimeout, or kCancelled by Cancel or Shutdown
  bool shutdown;
};

void PrintTo(const BeforeTheBridge& row, std::ostream* out) {
  *out << row.name;
}

class PythonThreadBeforeTheBridgeTest
    : public PythonThreadWindowsTest,
      public testing::WithParamInterface<BeforeTheBridge> {};

TEST_P(PythonThreadBeforeTheBridgeTest, LandsBeforeTheCallRuns) {
  const BeforeTheBridge& c = GetParam();
  std::vector<std::string> ran_before;
  if (c.waits_for_previous) {
    ASSERT_EQ(Get(Queue("earlier")).text, "earlier");
    ran_before.push_back("earlier");
    {
      std::lock_guard<std::mutex> lock(bridge_.mutex);
      bridge_.finalize_hangs = true;
    }
    EXPECT_FALSE(thread_->Shutdown(milliseconds(50)));
    thread_ = Started(PythonThread::Start(kFakeBridge, thread_));
  } else {
    std::lock_guard<std::mutex> lock(bridge_.mutex);
    bridge_.start_hangs = true;
  }
  const bool timed = c.by == CallEnding::Kind::kTimeout;
  auto interrupted = Queue("block", timed ? 20 : 0);
  if (!c.waits_for_previous) WaitUntilStarting();
  std::thread shutting_down;
  if (c.shutdown) {
    // Waits for the Python thread, which waits for the release.
    shutting_down = std::thread([thread = thread_] { thread->Shutdown(); });
  } else if (!timed) {
    EXPECT_EQ(thread_->Cancel(1), 1u);
  }
  EXPECT_EQ(Get(interrupted).kind, c.by);
  bridge_.Release();
  if (shutting_down.joinable()) {
    shutting_down.join();
    thread_ = Started(PythonThread::Start(kFakeBridge, thread_));
  }
  EXPECT_EQ(Get(Queue("next")).text, "next");
  ran_before.push_back("next");
  std::lock_guard<std::mutex> lock(bridge_.mutex);
  EXPECT_EQ(bridge_.ran, ran_before);
  EXPECT_TRUE(bridge_.interrupted.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PythonThreadBeforeTheBridgeTest,
    testing::Values(BeforeTheBridge{"start_timeout", false,
                                    CallEnding::Kind::kTimeout, false},
                    BeforeTheBridge{"start_cancel", false,
                                    CallEnding::Kind::kCancelled, false},
                    BeforeTheBridge{"start_shutdown", false,
                                    CallEnding::Kind::kCancelled, true},
                    BeforeTheBridge{"previous_timeout", true,
                                    CallEnding::Kind::kTimeout, false},
                    BeforeTheBridge{"previous_cancel", true,
                                    CallEnding::Kind::kCancelled, false},
                    BeforeTheBridge{"previous_shutdown", true,
                                    CallEnding::Kind::kCancelled, true}),
    [](const auto& info) { return std::string(info.param.name); });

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
