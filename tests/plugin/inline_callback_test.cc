// The callable that holds a queued call's reply: what it holds is moved,
// never copied, lives in place when small, and lets go of its resources
// when it is emptied, overwritten or destroyed.

#include "plugin/inline_callback.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {
std::atomic<int> allocations{0};
}  // namespace

// Counts every allocation of this test program.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace korvel_test {
namespace {

using Callback = korvel::InlineCallback<std::string>;

// A callable of `kSize` bytes that appends what it is called with to
// `*seen`, holding a shared count that tells whether it still exists.
template <size_t kSize>
struct Recorder {
  static_assert(kSize >= sizeof(std::shared_ptr<std::string>));
  std::shared_ptr<std::string> seen;
  std::array<unsigned char, kSize - sizeof(std::shared_ptr<std::string>)>
      padding{};
  void operator()(std::string text) { *seen += text; }
};

template <size_t kSize>
void ExpectHeldAndReleased(bool in_place) {
  auto seen = std::make_shared<std::string>();
  const int before = allocations.load();
  Callback callback(Recorder<kSize>{seen});
  EXPECT_EQ(allocations.load() - before, in_place ? 0 : 1);
  EXPECT_EQ(seen.use_count(), 2);

  // Moving allocates nothing and copies nothing: one holder still.
  const int moved_at = allocations.load();
  Callback moved(std::move(callback));
  Callback assigned;
  assigned = std::move(moved);
  EXPECT_EQ(allocations.load(), moved_at);
  EXPECT_FALSE(callback);
  EXPECT_FALSE(moved);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(seen.use_count(), 2);

  assigned("a");
  assigned("b");
  EXPECT_EQ(*seen, "ab");

  assigned = nullptr;
  EXPECT_FALSE(assigned);
  EXPECT_EQ(seen.use_count(), 1);
}

TEST(InlineCallbackTest, SmallCallablesLiveInPlaceLargerOnesOnTheHeap) {
  ExpectHeldAndReleased<sizeof(std::shared_ptr<std::string>)>(true);
  ExpectHeldAndReleased<Callback::kInlineSize>(true);
  ExpectHeldAndReleased<Callback::kInlineSize + sizeof(void*)>(false);
}

TEST(InlineCallbackTest, OverwritingOrDestroyingLetsGoOfWhatItHeld) {
  auto first = std::make_shared<std::string>();
  auto second = std::make_shared<std::string>();
  {
    Callback callback(Recorder<sizeof(first)>{first});
    callback = Callback(Recorder<Callback::kInlineSize + 8>{second});
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 2);
    callback("x");
  }
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(*second, "x");
  EXPECT_EQ(*first, "");
}

TEST(InlineCallbackTest, HoldsWhatOnlyMoves) {
  auto owned = std::make_unique<std::string>("kept");
  std::string seen;
  Callback callback([owned = std::move(owned), &seen](std::string text) {
    seen = *owned + text;
  });
  Callback moved = std::move(callback);
  moved("!");
  EXPECT_EQ(seen, "kept!");
}

// A callable whose move may throw is kept on the heap, so that moving the
// callback never moves it.
struct ThrowingMove {
  int* moves;
  explicit ThrowingMove(int* counter) : moves(counter) {}
  ThrowingMove(ThrowingMove&& other) noexcept(false) : moves(other.moves) {
    ++*moves;
  }
  void operator()(std::string) {}
};

TEST(InlineCallbackTest, ACallableThatMayThrowWhenMovedIsNeverMovedAgain) {
  int moves = 0;
  Callback callback(ThrowingMove{&moves});
  const int after_construction = moves;
  Callback moved(std::move(callback));
  Callback assigned;
  assigned = std::move(moved);
  EXPECT_EQ(moves, after_construction);
  EXPECT_TRUE(assigned);
}

}  // namespace
}  // namespace korvel_test
