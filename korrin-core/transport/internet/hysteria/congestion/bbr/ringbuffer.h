/*
 * Keeps elements from head_ up to tail_ in a vector, wrapping at its end and doubling when full.
 * Equal indexes mean either empty or full, and full_ tells which. Growth moves the elements, so
 * references from Front, Back or Offset do not outlast a PushBack.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "transport/internet/hysteria/congestion/common/debug.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {

// A growable circular queue. Reading an empty buffer or outside [0, Len()) is
// a caller's fault: it is logged and answered with a zero element, and the
// buffer stays as it was.
template <class T>
class RingBuffer {
 public:
  void Init(std::size_t n) {
    ring_.assign(n, T{});
    head_ = tail_ = 0;
    full_ = false;
  }

  void PushBack(T element) {
    if (full_ || ring_.empty()) grow();
    ring_[tail_] = std::move(element);
    tail_ = (tail_ + 1) % ring_.size();
    // Right after a push, equal indexes can only mean full.
    full_ = tail_ == head_;
  }

  T PopFront() {
    if (Empty()) return misuse("PopFront on an empty ring buffer");
    T e = std::move(ring_[head_]);
    // Releases what the element held now rather than when the slot is reused.
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
    return e;
  }

  T& Front() { return Offset(0); }
  // On an empty buffer Len() - 1 wraps to the largest index, which Offset reports as out of range.
  T& Back() { return Offset(Len() - 1); }

  T& Offset(std::size_t i) {
    if (i >= Len()) {
      // Renewed on each misuse, so a value written through an earlier bad reference does not show
      // up again.
      scratch_ = misuse("ring buffer index out of range");
      return scratch_;
    }
    return ring_[(head_ + i) % ring_.size()];
  }

  std::size_t Len() const {
    if (full_) return ring_.size();
    if (tail_ < head_) return tail_ + ring_.size() - head_;
    return tail_ - head_;
  }
  bool Empty() const { return Len() == 0; }
  std::size_t Capacity() const { return ring_.size(); }

  void Clear() {
    for (auto& e : ring_) e = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  // Unrolls the ring so the oldest element lands at 0: with four slots and head_ at 2, the order
  // 2, 3, 0, 1 becomes 0 to 3 and tail_ is 4. This is right only for a full or zero-sized ring.
  void grow() {
    std::size_t old = ring_.size();
    std::vector<T> bigger(old == 0 ? 1 : old * 2);
    std::size_t k = 0;
    for (std::size_t i = head_; i < old; i++) bigger[k++] = std::move(ring_[i]);
    for (std::size_t i = 0; i < head_; i++) bigger[k++] = std::move(ring_[i]);
    ring_ = std::move(bigger);
    head_ = 0;
    tail_ = old;
    full_ = false;
  }

  static T misuse(const char* what) {
    common::ReportFault(std::string("congestion: ") + what);
    return T{};
  }

  std::vector<T> ring_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool full_ = false;
  T scratch_{};  // what an out-of-range Offset refers to
};

}  // namespace korrin::transport::internet::hysteria::congestion::bbr
