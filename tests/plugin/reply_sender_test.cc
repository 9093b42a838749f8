#include "plugin/reply_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using std::chrono::milliseconds;

// What the replies of one test saw, in the order they were called.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;
};

// A reply that notes its ending's text and thread, waits for `gate` when
// given one, and throws when its text is "throw". It holds `token`, so that
// the test sees whether it was destroyed.
CallReply Noting(Calls& calls, std::shared_future<void> gate = {},
                 std::shared_ptr<int> token = nullptr) {
  return [&calls, gate, token](CallEnding ending) {
    if (gate.valid()) gate.wait();
    {
      std::lock_guard<std::mutex> lock(calls.mutex);
      calls.texts.push_back(ending.text);
      calls.threads.push_back(std::this_thread::get_id());
    }
    if (ending.text == "throw") throw std::runtime_error("reply failed");
  };
}

CallEnding Output(const std::string& text) {
  return {CallEnding::Kind::kOutput, text};
}

TEST(ReplySenderTest, SendsInOrderOnOneThreadOfItsOwnAndFinishesThemAll) {
  Calls calls;
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  ReplySender sender;
  EXPECT_FALSE(sender.Busy());
  // The first holds the others back; a throwing one stops none after it.
  const std::vector<std::string> texts = {"first", "throw", "b", "c"};
  sender.Send(Noting(calls, gate), Output(texts[0]));
  for (size_t i = 1; i < texts.size(); ++i) {
    sender.Send(Noting(calls), Output(texts[i]));
  }
  EXPECT_TRUE(sender.Busy());
  open.set_value();
  sender.Finish();
  EXPECT_FALSE(sender.Busy());
  EXPECT_EQ(calls.texts, texts);
  for (const std::thread::id thread : calls.threads) {
    EXPECT_EQ(thread, calls.threads.front());
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  // A Send after Finish starts the thread again.
  sender.Send(Noting(calls), Output("again"));
  sender.Finish();
  EXPECT_EQ(calls.texts.back(), "again");
}

TEST(ReplySenderTest, SendWaitsWhileTheMostAreUnsent) {
  Calls calls;
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  ReplySender sender;
  // One being sent, kMaxUnsent queued behind it: the next must wait.
  sender.Send(Noting(calls, gate), Output("held"));
  for (size_t i = 0; i < ReplySender::kMaxUnsent; ++i) {
    sender.Send(Noting(calls), Output(std::to_string(i)));
  }
  std::future<void> beyond = std::async(std::launch::async, [&] {
    sender.Send(Noting(calls), Output("beyond"));
  });
  EXPECT_EQ(beyond.wait_for(milliseconds(100)), std::future_status::timeout);
  open.set_value();
  EXPECT_EQ(beyond.wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  sender.Finish();
  ASSERT_EQ(calls.texts.size(), ReplySender::kMaxUnsent + 2);
  EXPECT_EQ(calls.texts.back(), "beyond");
}

TEST(ReplySenderTest, AbandonedItNeitherCallsNorDestroysTheRepliesLeft) {
  Calls calls;
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> left = token;
  {
    ReplySender sender;
    std::promise<void> entered;
    sender.Send(
        [&entered, reply = Noting(calls, gate)](CallEnding ending) mutable {
          entered.set_value();
          reply(std::move(ending));
        },
        Output("in flight"));
    sender.Send(Noting(calls, {}, token), Output("left"));
    token.reset();
    entered.get_future().wait();
    // The one in flight when the process began to end still returns.
    sender.Abandon();
    open.set_value();
    // Leaves the thread to the process's end, at once.
    sender.Finish();
  }
  std::this_thread::sleep_for(milliseconds(50));
  std::lock_guard<std::mutex> lock(calls.mutex);
  EXPECT_EQ(calls.texts, std::vector<std::string>{"in flight"});
  EXPECT_FALSE(left.expired());
}

}  // namespace
}  // namespace korvel
