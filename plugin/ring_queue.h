#ifndef PLUGIN_RING_QUEUE_H_
#define PLUGIN_RING_QUEUE_H_

// A first-in first-out queue in one reused block of slots. std::deque makes
// a node for every element as large as a queued call, so each call cost an
// allocation on the thread that queued it and a free on the thread that
// took it (a free into another thread's heap). Here the slots stay: once the
// ring has grown to the calls that wait at once, queueing and taking
// allocate nothing.
//
// Any one thread at a time; the owner locks.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace korvel {

template <typename T>
class RingQueue {
 public:
  // A queue that empties with more slots than this gives them all back, so
  // that a burst of calls does not hold its memory for the process's life.
  static constexpr size_t kKeptSlots = 1024;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Elements it holds without growing.
  size_t capacity() const { return slots_.size(); }

  // Adds the element made of `args` after every element. Throws
  // std::bad_alloc before it touches `args`, and what T's constructor
  // throws; the queue is then unchanged.
  template <typename... Args>
  void EmplaceBack(Args&&... args) {
    Reserve();
    slots_[Index(size_)].emplace(std::forward<Args>(args)...);
    ++size_;
  }
  // As EmplaceBack, ahead of every element.
  template <typename... Args>
  void EmplaceFront(Args&&... args) {
    Reserve();
    const size_t head = head_ == 0 ? slots_.size() - 1 : head_ - 1;
    slots_[head].emplace(std::forward<Args>(args)...);
    head_ = head;
    ++size_;
  }

  // The first element. Not empty().
  T& Front() { return *slots_[head_]; }

  // Destroys the first element. Not empty(). Never throws.
  void PopFront() {
    slots_[head_].reset();
    head_ = Index(1);
    Shrunk(size_ - 1);
  }

  // Hands every element for which `matches` holds to `take` (as T&&),
  // first to last, and removes them; the others keep their order. When
  // `take` throws, the element it was given and those after it stay, and
  // the exception goes on.
  template <typename Matches, typename Take>
  void RemoveIf(const Matches& matches, const Take& take) {
    size_t kept = 0;
    size_t i = 0;
    try {
      for (; i < size_; ++i) {
        std::optional<T>& slot = slots_[Index(i)];
        if (matches(*slot)) {
          take(std::move(*slot));
          slot.reset();
        } else {
          Shift(i, kept++);
        }
      }
    } catch (...) {
      for (; i < size_; ++i) Shift(i, kept++);
      Shrunk(kept);
      throw;
    }
    Shrunk(kept);
  }

 private:
  size_t Index(size_t offset) const {
    const size_t index = head_ + offset;
    return index < slots_.size() ? index : index - slots_.size();
  }

  // Room for one more element. Throws std::bad_alloc, the queue unchanged.
  void Reserve() {
    if (size_ < slots_.size()) return;
    std::vector<std::optional<T>> grown(slots_.empty() ? 16
                                                       : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) {
      std::optional<T>& slot = slots_[Index(i)];
      grown[i].emplace(std::move(*slot));
      slot.reset();
    }
    slots_ = std::move(grown);
    head_ = 0;
  }

  // Moves the element `from` places after the head to `to` places after
  // it, `to` <= `from`.
  void Shift(size_t from, size_t to) {
    if (from == to) return;
    std::optional<T>& slot = slots_[Index(from)];
    slots_[Index(to)].emplace(std::move(*slot));
    slot.reset();
  }

  void Shrunk(size_t size) {
    size_ = size;
    if (size_ == 0) Emptied();
  }

  // Allocates nothing, so that taking never throws.
  void Emptied() {
    head_ = 0;
    if (slots_.size() > kKeptSlots) {
      std::vector<std::optional<T>>().swap(slots_);
    }
  }

  std::vector<std::optional<T>> slots_;
  // The first element's slot, and how many follow from it (wrapping).
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace korvel

#endif  // PLUGIN_RING_QUEUE_H_
