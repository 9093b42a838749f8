// The Python thread's queue of calls: order, removal from the middle, and
// what happens to the elements' resources once they leave.

#include "plugin/ring_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel_test {
namespace {

using korvel::RingQueue;

// What a queue holds from front to back; empties it.
std::vector<int> Drain(RingQueue<int>& queue) {
  std::vector<int> order;
  while (!queue.empty()) {
    order.push_back(queue.Front());
    queue.PopFront();
  }
  return order;
}

TEST(RingQueueTest, KeepsOrderAcrossWrapsAndGrowth) {
  // Steps: a positive number is queued at the back, a negative one at the
  // front, 0 takes the front (checked against `taken`). Each row makes the
  // ring wrap or grow at a different point.
  struct Case {
    const char* name;
    std::vector<int> steps;
    std::vector<int> taken;
    std::vector<int> left;
  };
  std::vector<Case> cases = {
      {"front ahead of back", {1, 2, -3, -4}, {}, {-4, -3, 1, 2}},
      {"take then wrap", {1, 2, 0, 3, 0, -5}, {1, 2}, {-5, 3}},
      {"front wraps below the first slot", {-1, -2, 3}, {}, {-2, -1, 3}},
  };
  // Past the first block of slots, from the back only.
  Case grown{"grown", {}, {}, {}};
  for (int i = 1; i <= 40; ++i) {
    grown.steps.push_back(i);
    grown.left.push_back(i);
  }
  cases.push_back(grown);
  // Round the first block many times, then grown while wrapped.
  Case wrapped{"grown while wrapped", {}, {}, {}};
  for (int i = 1; i <= 50; ++i) {
    wrapped.steps.insert(wrapped.steps.end(), {i, 0});
    wrapped.taken.push_back(i);
  }
  for (int i = 51; i <= 70; ++i) {
    wrapped.steps.push_back(i);
    wrapped.left.push_back(i);
  }
  cases.push_back(wrapped);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingQueue<int> queue;
    std::vector<int> taken;
    for (int step : c.steps) {
      if (step > 0) queue.EmplaceBack(step);
      if (step < 0) queue.EmplaceFront(step);
      if (step == 0) {
        taken.push_back(queue.Front());
        queue.PopFront();
      }
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(queue.size(), c.left.size());
    EXPECT_EQ(Drain(queue), c.left);
  }
}

TEST(RingQueueTest, RemoveIfHandsOnInOrderAndKeepsTheRest) {
  RingQueue<int> queue;
  // Wrapped first, so that removal moves elements across the block's end.
  for (int i = 0; i < 10; ++i) queue.EmplaceBack(-1);
  for (int i = 0; i < 10; ++i) queue.PopFront();
  for (int i = 1; i <= 12; ++i) queue.EmplaceBack(i);
  std::vector<int> removed;
  queue.RemoveIf([](int value) { return value % 3 == 0; },
                 [&](int&& value) { removed.push_back(value); });
  EXPECT_EQ(removed, (std::vector<int>{3, 6, 9, 12}));
  EXPECT_EQ(Drain(queue), (std::vector<int>{1, 2, 4, 5, 7, 8, 10, 11}));

  for (int i = 1; i <= 3; ++i) queue.EmplaceBack(i);
  queue.RemoveIf([](int) { return true; }, [](int&&) {});
  EXPECT_TRUE(queue.empty());
  queue.EmplaceBack(7);
  EXPECT_EQ(Drain(queue), std::vector<int>{7});
}

TEST(RingQueueTest, ATakeThatThrowsLeavesTheQueueWhole) {
  RingQueue<int> queue;
  for (int i = 1; i <= 6; ++i) queue.EmplaceBack(i);
  std::vector<int> removed;
  EXPECT_THROW(queue.RemoveIf([](int value) { return value % 2 == 0; },
                              [&](int&& value) {
                                if (value == 4) throw std::runtime_error("x");
                                removed.push_back(value);
                              }),
               std::runtime_error);
  EXPECT_EQ(removed, std::vector<int>{2});
  EXPECT_EQ(Drain(queue), (std::vector<int>{1, 3, 4, 5, 6}));
}

TEST(RingQueueTest, ElementsThatLeaveHoldNothing) {
  // A queued call's reply keeps its engine's replies alive: a slot that
  // kept a taken or removed element would keep them too.
  auto held = std::make_shared<std::string>("reply");
  RingQueue<std::shared_ptr<std::string>> queue;
  for (int i = 0; i < 20; ++i) queue.EmplaceBack(held);
  EXPECT_EQ(held.use_count(), 21);
  // Popped without being moved out first: the slot must let go of it.
  for (int i = 0; i < 5; ++i) queue.PopFront();
  EXPECT_EQ(held.use_count(), 16);
  queue.RemoveIf([](const std::shared_ptr<std::string>&) { return true; },
                 [](std::shared_ptr<std::string>&&) {});
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RingQueueTest, ABurstBeyondTheKeptSlotsGivesThemBackOnceEmpty) {
  using Queue = RingQueue<int>;
  struct Case {
    size_t queued;
    bool kept;
  };
  for (const Case& c :
       {Case{Queue::kKeptSlots, true}, Case{Queue::kKeptSlots + 1, false}}) {
    SCOPED_TRACE(c.queued);
    Queue queue;
    for (size_t i = 0; i < c.queued; ++i) {
      queue.EmplaceBack(static_cast<int>(i));
    }
    const size_t grown = queue.capacity();
    EXPECT_GE(grown, c.queued);
    while (!queue.empty()) queue.PopFront();
    EXPECT_EQ(queue.capacity(), c.kept ? grown : 0u);
  }
}

}  // namespace
}  // namespace korvel_test
