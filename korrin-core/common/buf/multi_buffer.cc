/*
 * Moves payload through lists of owned buffers, handing over whole entries where it can and
 * copying bytes where it must. A list gives up its front entries by advancing head_ over slots
 * that stay in the vector until the list runs empty or Compress closes the gap; the split
 * functions and the stream writer build on this. The container shows one list as a byte stream.
 */
#include "common/buf/multi_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/errors/errors.h"

namespace korrin::common::buf {

BufferPtr MultiBuffer::pop_front() {
  if (empty()) return nullptr;
  BufferPtr b = std::move(v_[head_++]);
  if (head_ == v_.size()) clear();
  return b;
}

void MultiBuffer::erase_front(std::size_t n) {
  n = std::min(n, size());
  // The slots before head_ stay in the vector, so without this reset the buffers would be held
  // until the next Compress or clear.
  for (std::size_t i = 0; i < n; ++i) v_[head_ + i].reset();
  head_ += n;
  if (head_ == v_.size()) clear();
}

void MultiBuffer::Compress() {
  if (head_ == 0) return;
  v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

std::int32_t MultiBuffer::Len() const {
  std::int64_t n = 0;
  for (const auto& b : *this) {
    if (b) n += b->Len();
  }
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

bool MultiBuffer::IsEmpty() const {
  for (const auto& b : *this) {
    if (b && !b->IsEmpty()) return false;
  }
  return true;
}

std::string MultiBuffer::String() const {
  std::string out;
  for (const auto& b : *this) {
    if (b) out.append(b->String());
  }
  return out;
}

std::int32_t MultiBuffer::Copy(std::span<std::uint8_t> p) const {
  std::size_t total = 0;
  for (const auto& b : *this) {
    if (!b) continue;
    auto src = b->Bytes();
    std::size_t n = std::min(src.size(), p.size() - total);
    if (n) std::memcpy(p.data() + total, src.data(), n);
    total += n;
    if (n < src.size()) break;
  }
  return static_cast<std::int32_t>(total);
}

MultiBuffer& ReleaseMulti(MultiBuffer& mb) {
  mb.clear();
  return mb;
}

void MergeMulti(MultiBuffer& dest, MultiBuffer& src) {
  if (dest.empty()) {
    // Take src's storage whole; src gets dest's empty one.
    std::swap(dest, src);
    src.clear();
    return;
  }
  // src must be another list than dest: growing the list being walked would invalidate the loop's
  // iterators.
  for (auto& b : src) dest.push_back(std::move(b));
  src.clear();
}

void MergeBytes(MultiBuffer& dest, std::span<const std::uint8_t> bytes) {
  if (!dest.empty() && dest.back() && !dest.back()->IsFull()) {
    bytes = bytes.subspan(dest.back()->Write(bytes).n);
  }
  while (!bytes.empty()) {
    BufferPtr b = New();
    bytes = bytes.subspan(b->Write(bytes).n);
    dest.push_back(std::move(b));
  }
}

BufferPtr SplitFirst(MultiBuffer& mb) { return mb.pop_front(); }

std::int32_t SplitFirstBytes(MultiBuffer& mb, std::span<std::uint8_t> p) {
  BufferPtr b = SplitFirst(mb);
  if (!b) return 0;
  auto src = b->Bytes();
  std::size_t n = std::min(src.size(), p.size());
  if (n) std::memcpy(p.data(), src.data(), n);
  return static_cast<std::int32_t>(n);
}

std::int32_t SplitBytes(MultiBuffer& mb, std::span<std::uint8_t> p) {
  std::size_t total = 0;
  std::size_t used = 0;
  // Stops at the first entry that p could not drain. Entries of 5 and 3 bytes read into a p of 6
  // give 5 and 1; used is then 1, so the first entry goes and the second stays with 2 bytes.
  for (; used < mb.size(); ++used) {
    Buffer* b = mb[used].get();
    if (!b) continue;
    if (!b->IsEmpty()) total += b->Read(p.subspan(total)).n;
    if (!b->IsEmpty()) break;
  }
  mb.erase_front(used);
  return static_cast<std::int32_t>(total);
}

MultiBuffer SplitSize(MultiBuffer& mb, std::int32_t size) {
  MultiBuffer first;
  if (mb.empty()) return first;
  if (Buffer* head = mb.front().get(); head && head->Len() > size) {
    BufferPtr b = New();
    auto src = head->BytesTo(size);
    auto dst = b->Extend(size);
    std::memcpy(dst.data(), src.data(), dst.size());
    head->Advance(size);
    first.push_back(std::move(b));
    return first;
  }
  std::int64_t total = 0;
  std::size_t moved = 0;
  // Whole entries only, so the result may fall short of size: from 100, 200 and 300 bytes with
  // size 350, the first two move (300 bytes) and the third stays.
  for (; moved < mb.size(); ++moved) {
    std::int32_t len = mb[moved] ? mb[moved]->Len() : 0;
    if (total + len > size) break;
    total += len;
    first.push_back(std::move(mb[moved]));
  }
  mb.erase_front(moved);
  return first;
}

MultiBuffer Compact(MultiBuffer mb) {
  if (mb.empty()) return mb;
  MultiBuffer out;
  out.reserve(mb.size());
  BufferPtr tail = std::move(mb.front());
  // Only the tail takes more bytes, which keeps the order. With 8192 bytes of room each, entries
  // of 3000 and 4000 share a buffer; its 1192 free bytes cannot hold a following 2000, which
  // becomes the new tail.
  for (std::size_t i = 1; i < mb.size(); ++i) {
    BufferPtr& e = mb[i];
    if (!e || e->IsEmpty()) {
      e.reset();
      continue;
    }
    if (!tail) {
      tail = std::move(e);
    } else if (tail->Available() < e->Len()) {
      out.push_back(std::move(tail));
      tail = std::move(e);
    } else {
      tail->Write(e->Bytes());
      e.reset();
    }
  }
  if (tail) out.push_back(std::move(tail));
  return out;
}

error WriteMultiBuffer(io::Writer& w, MultiBuffer& mb) {
  while (!mb.empty()) {
    // Taken off before the write, so an entry whose write fails is released and does not stay in
    // mb.
    BufferPtr b = SplitFirst(mb);
    if (!b) {
      ReleaseMulti(mb);
      return nullptr;
    }
    io::IOResult r = w.Write(b->Bytes());
    if (r.err) return r.err;
  }
  return nullptr;
}

ReadResult ReadFrom(io::Reader& r) {
  ReadResult res;
  res.mb.reserve(16);
  for (;;) {
    BufferPtr b = New();
    io::IOResult rr = b->ReadFullFrom(r, BufferSize);
    if (!b->IsEmpty()) res.mb.push_back(std::move(b));
    // An error is the only way out of the loop, the end of the stream included: 10000 bytes arrive
    // as 8192, then 1808 with an end error that is not passed on.
    if (!rr.err) continue;
    error cause = errors::Cause(rr.err);
    if (cause != io::ErrEOF() && cause != io::ErrUnexpectedEOF()) res.err = rr.err;
    return res;
  }
}

Result<std::vector<std::uint8_t>> ReadAllToBytes(io::Reader& r) {
  ReadResult res = ReadFrom(r);
  if (res.err) return res.err;
  std::size_t total = 0;
  // Added up here because Len stops at the int32 maximum, which could make the array too small.
  for (const auto& b : res.mb) total += b ? static_cast<std::size_t>(b->Len()) : 0;
  std::vector<std::uint8_t> out(total);
  if (total) SplitBytes(res.mb, out);
  return out;
}

io::IOResult MultiBufferContainer::Read(std::span<std::uint8_t> p) {
  // IsEmpty rather than empty, so that a list of only absent or drained entries also reports the
  // end.
  if (mb.IsEmpty()) return {0, io::ErrEOF()};
  return {static_cast<std::size_t>(SplitBytes(mb, p)), nullptr};
}

io::IOResult MultiBufferContainer::Write(std::span<const std::uint8_t> p) {
  MergeBytes(mb, p);
  return {p.size(), nullptr};
}

error MultiBufferContainer::Close() {
  ReleaseMulti(mb);
  return nullptr;
}

}  // namespace korrin::common::buf
