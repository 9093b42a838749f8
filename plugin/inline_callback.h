#ifndef PLUGIN_INLINE_CALLBACK_H_
#define PLUGIN_INLINE_CALLBACK_H_

// A callable of one argument that is moved, never copied, and held in
// place when it is small: a queued call's reply. std::function must be able
// to copy what it holds, and libstdc++'s holds in place only what is
// trivially copyable and at most 16 bytes, so a reply that holds a shared
// pointer cost an allocation on the thread that queued the call and a free
// on the thread that answered it, on every call.
//
// Any one thread at a time, as the callable it holds.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace korvel {

template <typename Argument>
class InlineCallback {
 public:
  // Callables up to this size that move without throwing are held in
  // place; larger ones on the heap.
  static constexpr size_t kInlineSize = 4 * sizeof(void*);

  InlineCallback() noexcept = default;
  InlineCallback(std::nullptr_t) noexcept {}  // NOLINT: as std::function's
  // Holds `callable`. Throws what the callable's copy or move throws, and
  // std::bad_alloc for one held on the heap.
  template <typename Callable, typename Held = std::decay_t<Callable>,
            typename = std::enable_if_t<!std::is_same_v<Held, InlineCallback> &&
                                        std::is_invocable_v<Held&, Argument>>>
  InlineCallback(Callable&& callable) {  // NOLINT: as std::function's
    if constexpr (kFitsInPlace<Held>) {
      new (storage_) Held(std::forward<Callable>(callable));
      operations_ = OperationsOf<Held>();
    } else {
      new (storage_) OnHeap<Held>{
          std::make_unique<Held>(std::forward<Callable>(callable))};
      operations_ = OperationsOf<OnHeap<Held>>();
    }
  }

  // A callback moved from is empty, as one reset with nullptr.
  InlineCallback(InlineCallback&& other) noexcept { TakeFrom(other); }
  InlineCallback& operator=(InlineCallback&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  InlineCallback& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  InlineCallback(const InlineCallback&) = delete;
  InlineCallback& operator=(const InlineCallback&) = delete;
  ~InlineCallback() { Reset(); }

  explicit operator bool() const noexcept { return operations_ != nullptr; }

  // Calls what it holds, which it still holds afterwards. Not empty. Throws
  // what that throws.
  void operator()(Argument argument) {
    operations_->call(storage_, std::move(argument));
  }

 private:
  struct Operations {
    void (*call)(void* held, Argument&& argument);
    // Moves the callable at `from` to `to`, which holds none, and destroys
    // the one left at `from`.
    void (*move)(void* to, void* from);
    void (*destroy)(void* held);
  };

  template <typename Held>
  struct OnHeap {
    std::unique_ptr<Held> held;
    void operator()(Argument argument) { (*held)(std::move(argument)); }
  };

  template <typename Held>
  static constexpr bool kFitsInPlace =
      sizeof(Held) <= kInlineSize && alignof(Held) <= alignof(void*) &&
      std::is_nothrow_move_constructible_v<Held>;

  template <typename Held>
  static void CallHeld(void* held, Argument&& argument) {
    (*static_cast<Held*>(held))(std::move(argument));
  }
  template <typename Held>
  static void MoveHeld(void* to, void* from) {
    Held* moved = static_cast<Held*>(from);
    new (to) Held(std::move(*moved));
    moved->~Held();
  }
  template <typename Held>
  static void DestroyHeld(void* held) {
    static_cast<Held*>(held)->~Held();
  }
  // One table for each kind of callable held.
  template <typename Held>
  static const Operations* OperationsOf() {
    static constexpr Operations kOperations = {&CallHeld<Held>, &MoveHeld<Held>,
                                               &DestroyHeld<Held>};
    return &kOperations;
  }

  void Reset() noexcept {
    if (operations_ == nullptr) return;
    const Operations* operations = std::exchange(operations_, nullptr);
    operations->destroy(storage_);
  }
  void TakeFrom(InlineCallback& other) noexcept {
    if (other.operations_ == nullptr) return;
    other.operations_->move(storage_, other.storage_);
    operations_ = std::exchange(other.operations_, nullptr);
  }

  alignas(void*) unsigned char storage_[kInlineSize];
  const Operations* operations_ = nullptr;
};

}  // namespace korvel

#endif  // PLUGIN_INLINE_CALLBACK_H_
