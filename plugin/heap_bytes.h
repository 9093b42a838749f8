#ifndef PLUGIN_HEAP_BYTES_H_
#define PLUGIN_HEAP_BYTES_H_

// Bytes in one block of the C heap, which shrinks and grows with realloc:
// a call's texts, and then its reply's envelope in the same block. With
// glibc a block stays in the heap (the arena) it was made in, whichever
// thread resizes it, so the envelope of a call the delivering thread queued
// comes from that thread's heap, not from the Python thread's arena (whose
// heaps glibc unmaps as soon as they are empty, so that a large block there
// faults all its pages in again on every call). A block shrunk to nothing
// gives its memory back, as freeing it would.
//
// Any one thread at a time; nothing here is shared.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace korvel {

class HeapBytes {
 public:
  HeapBytes() = default;
  // A block of `size` bytes, not zeroed. Throws std::bad_alloc.
  explicit HeapBytes(size_t size)
      : bytes_(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size))),
        size_(size) {
    if (!bytes_) throw std::bad_alloc();
  }

  HeapBytes(HeapBytes&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  HeapBytes& operator=(HeapBytes&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // Null until a block is made.
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Sets the size, keeping the first bytes up to the smaller of the two
  // sizes; a size of 0 keeps a block of its own (a byte) to grow again.
  // Throws std::bad_alloc, and the bytes are as they were then.
  void Resize(size_t size) {
    void* resized = std::realloc(bytes_.get(), size == 0 ? 1 : size);
    if (resized == nullptr) throw std::bad_alloc();
    static_cast<void>(bytes_.release());
    bytes_.reset(static_cast<uint8_t*>(resized));
    size_ = size;
  }

  // Frees the block. Never throws.
  void Clear() {
    bytes_.reset();
    size_ = 0;
  }

 private:
  struct Free {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

}  // namespace korvel

#endif  // PLUGIN_HEAP_BYTES_H_
