/*
 * Finds a packet's record by subtracting firstPacket_ from its number, without searching. Numbers
 * must be added in rising order; Emplace fills skipped ones with absent slots, and removals trim
 * absent slots from the front. Between calls the front slot is therefore present or the ring is
 * empty, and when it is empty firstPacket_ is -1.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "transport/internet/hysteria/congestion/bbr/ringbuffer.h"
#include "platform/quic/congestion.h"

namespace korrin::transport::internet::hysteria::congestion::bbr {

using tivane::platform::quic::PacketNumber;

// Records keyed by consecutive packet numbers, kept in a ring of slots; a
// skipped or removed packet leaves an absent slot until the front passes it.
template <class R>
class packetNumberIndexedQueue {
 public:
  explicit packetNumberIndexedQueue(std::size_t slots) { entries_.Init(slots); }

  bool Emplace(PacketNumber n, const R& record) {
    if (n == -1) return false;
    // The ring holds no slots at this point, so numbering may restart at any n, even below earlier
    // ones.
    if (numberOfPresentEntries_ == 0) {
      entries_.PushBack({true, record});
      numberOfPresentEntries_ = 1;
      firstPacket_ = n;
      return true;
    }
    if (n <= LastPacket()) return false;
    // With packets 10 to 12 stored, adding 15 gives 15 - 10 - 3 = 2 absent slots, for 13 and 14.
    auto gap = n - firstPacket_ - static_cast<PacketNumber>(entries_.Len());
    for (PacketNumber i = 0; i < gap; i++) entries_.PushBack({});
    entries_.PushBack({true, record});
    numberOfPresentEntries_++;
    return true;
  }

  // The pointer is good only until the queue changes: adding may move the slots and removal resets
  // them.
  R* GetEntry(PacketNumber n) {
    auto* w = getEntryWraper(n);
    return w == nullptr ? nullptr : &w->entry;
  }

  bool Remove(PacketNumber n, const std::function<void(const R&)>& callback = nullptr) {
    auto* w = getEntryWraper(n);
    if (w == nullptr) return false;
    // Runs before the slot is reset, so the callback still sees the record.
    if (callback) callback(w->entry);
    w->present = false;
    w->entry = R{};
    numberOfPresentEntries_--;
    if (n == firstPacket_) clearup();
    return true;
  }

  // Drops numbers below n and keeps n itself. Absent slots were never counted or already left the
  // count, so only present ones lower it.
  void RemoveUpTo(PacketNumber n) {
    while (!entries_.Empty() && firstPacket_ != -1 && firstPacket_ < n) {
      if (entries_.Front().present) numberOfPresentEntries_--;
      entries_.PopFront();
      firstPacket_++;
    }
    clearup();
  }

  bool IsEmpty() const { return numberOfPresentEntries_ == 0; }
  int NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  std::size_t EntrySlotsUsed() const { return entries_.Len(); }
  PacketNumber FirstPacket() const { return firstPacket_; }
  PacketNumber LastPacket() const {
    if (IsEmpty()) return -1;
    return firstPacket_ + static_cast<PacketNumber>(entries_.Len()) - 1;
  }

 private:
  struct entryWrapper {
    bool present = false;
    R entry{};
  };

  entryWrapper* getEntryWraper(PacketNumber n) {
    if (n == -1 || IsEmpty() || n < firstPacket_) return nullptr;
    auto offset = static_cast<std::size_t>(n - firstPacket_);
    if (offset >= entries_.Len()) return nullptr;
    auto& w = entries_.Offset(offset);
    return w.present ? &w : nullptr;
  }

  void clearup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      firstPacket_++;
    }
    if (entries_.Empty()) firstPacket_ = -1;
  }

  RingBuffer<entryWrapper> entries_;
  int numberOfPresentEntries_ = 0;
  PacketNumber firstPacket_ = -1;
};

}  // namespace korrin::transport::internet::hysteria::congestion::bbr
