#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

namespace korrin::proxy::tun {

// A double-ended queue of movable items on one ring of slots. It takes no
// memory until its first push (a std::deque takes some 600 bytes at its
// construction, which every idle connection kept), and keeps its ring while
// it lives, so that a busy sender's queue allocates only as it grows.
template <class T>
class SendQueue {
 public:
  SendQueue() = default;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  SendQueue(SendQueue&& o) noexcept
      : slots_(std::move(o.slots_)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  SendQueue& operator=(SendQueue&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& front() {
    assert(size_ > 0);
    return slots_[head_];
  }
  T& back() {
    assert(size_ > 0);
    return at(size_ - 1);
  }

  void push_back(T v) {
    if (size_ == cap_) grow();
    at(size_) = std::move(v);
    ++size_;
  }
  void pop_front() {
    assert(size_ > 0);
    slots_[head_] = T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }
  void pop_back() {
    assert(size_ > 0);
    at(size_ - 1) = T();
    --size_;
  }

  template <class Q, class V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;
    Iter(Q* q, std::size_t i) : q_(q), i_(i) {}
    reference operator*() const { return q_->at(i_); }
    pointer operator->() const { return &q_->at(i_); }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++i_;
      return was;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    Q* q_;
    std::size_t i_;
  };
  using iterator = Iter<SendQueue, T>;
  using const_iterator = Iter<const SendQueue, const T>;
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  T& at(std::size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }
  const T& at(std::size_t i) const { return slots_[(head_ + i) & (cap_ - 1)]; }

  // Doubles the ring (a power of two, so that an index wraps with a mask),
  // its items moved to the start in order.
  void grow() {
    const std::size_t cap = cap_ == 0 ? 4 : cap_ * 2;
    auto slots = std::make_unique<T[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move(at(i));
    slots_ = std::move(slots);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korrin::proxy::tun
