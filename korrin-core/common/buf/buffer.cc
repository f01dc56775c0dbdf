/*
 * Keeps a payload window over one block of storage and recycles the two parts separately: blocks
 * through the byte pools, Buffer records through a per-thread cache over a shared stack. The
 * factories that return a BufferPtr take a record and attach storage with Adopt; the pointer's
 * deleter gives back the storage first and then the record. Writing moves end_ and reading moves
 * start_, and the copying calls rely on 0 <= start_ <= end_ <= len_.
 */
#include "common/buf/buffer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/bytespool/free_list.h"
#include "common/errors/errors.h"

namespace korrin::common::buf {
namespace {

[[noreturn]] void Fatal(const char* msg) {
  std::fprintf(stderr, "korrin: fatal: %s\n", msg);
  std::fflush(stderr);
  std::abort();
}

bytespool::Pool& ManagedPool() {
  static bytespool::Pool* p = bytespool::GetPool(BufferSize);
  return *p;
}

// Records are recycled like blocks: a per-thread cache over a bounded shared
// stack, so that New allocates nothing in the steady state.
using RecordCache = bytespool::LocalCache<Buffer*, kThreadCacheRecords>;

bytespool::SharedStack<Buffer*>& SharedRecords() {
  static auto* s = new bytespool::SharedStack<Buffer*>(kSharedRecords);  // never destroyed
  return *s;
}

void DeleteRecord(Buffer* b) { delete b; }

// A plain bool has no destructor, so it can still be read after this thread's ThreadRecords is
// gone. A buffer dropped by a later thread-local destructor then bypasses the dead cache and goes
// to the shared stack.
thread_local bool tls_records_gone = false;

struct ThreadRecords {
  RecordCache cache{kThreadCacheRecords};
  ~ThreadRecords() {
    tls_records_gone = true;
    cache.Drain(SharedRecords(), DeleteRecord);
  }
};

RecordCache* LocalRecords() {
  if (tls_records_gone) return nullptr;
  thread_local ThreadRecords records;
  return &records.cache;
}

std::atomic<std::uint64_t> g_fresh_records{0};

// The sources are tried from cheap to dear, and only a record from the heap counts as fresh. The
// shared stack is asked directly just when the thread's cache has already been destroyed.
Buffer* TakeRecord() {
  Buffer* b = nullptr;
  if (RecordCache* c = LocalRecords()) {
    if (c->Pop(SharedRecords(), &b)) return b;
  } else if (SharedRecords().Take(&b, 1) == 1) {
    return b;
  }
  g_fresh_records.fetch_add(1, std::memory_order_relaxed);
  return new Buffer;
}

}  // namespace

void BufferDeleter::operator()(Buffer* b) const noexcept {
  b->Release();
  // Lent bytes survive Release; the record must still forget them.
  b->v_ = nullptr;
  b->len_ = b->cap_ = 0;
  b->start_ = b->end_ = 0;
  // Release skips its own reset for lent bytes and for a record without storage, so a destination
  // could otherwise follow the record to its next user. ownership_ may stay as it is, because
  // Adopt sets it.
  b->UDP.reset();
  if (RecordCache* c = LocalRecords()) {
    c->Push(SharedRecords(), b, DeleteRecord);
  } else if (SharedRecords().Put(&b, 1) == 0) {
    // Put took nothing, so the record is still ours to free.
    delete b;
  }
}

std::uint64_t FreshRecords() { return g_fresh_records.load(std::memory_order_relaxed); }

const error& ErrBufferIsFull() {
  // Never destroyed: tasks still running at exit may compare against it.
  static const error* const e = new error(errors::New("buffer is full"));
  return *e;
}

// The source is left without storage, so its destructor's Release does nothing. Its ownership_ can
// be copied and left in place, since it has no meaning while v_ is null.
Buffer::Buffer(Buffer&& o) noexcept
    : io::Reader(),
      io::Writer(),
      UDP(std::move(o.UDP)),
      v_(std::exchange(o.v_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)),
      ownership_(o.ownership_) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The old block must go back before v_ is overwritten, or it would leak. The self-assignment
    // test matters because Release would otherwise give away the very block being moved.
    Release();
    UDP = std::move(o.UDP);
    v_ = std::exchange(o.v_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    ownership_ = o.ownership_;
  }
  return *this;
}

// Overwrites the fields without releasing anything, so the record must hold no storage when this
// is called; records from TakeRecord meet that.
void Buffer::Adopt(std::uint8_t* v, std::int32_t len, std::int32_t cap, Ownership own) {
  v_ = v;
  len_ = len;
  cap_ = cap;
  start_ = end_ = 0;
  ownership_ = own;
}

void Buffer::Release() {
  if (!v_ || ownership_ == Ownership::unmanaged) return;
  // The block is copied out and the fields are cleared before it is handed back, so a second
  // Release finds a null v_ and returns.
  bytespool::Block b{v_, cap_};
  v_ = nullptr;
  len_ = cap_ = 0;
  start_ = end_ = 0;
  if (ownership_ == Ownership::managed) {
    // Only exact 8192-byte blocks go back, so that New never sees another size.
    if (b.cap == BufferSize) {
      ManagedPool().Put(b);
    } else {
      bytespool::Drop(b);
    }
  } else {
    bytespool::Free(b);
  }
  UDP.reset();
}

std::span<std::uint8_t> Buffer::Storage(std::int32_t from, std::int32_t to) {
  // The limit is len_, not end_, so a view may reach past the payload into storage that was never
  // written.
  if (from < 0 || to < from || to > len_) Fatal("slice bounds out of range");
  return {v_ + from, static_cast<std::size_t>(to - from)};
}

std::uint8_t Buffer::Byte(std::int32_t i) const {
  // The sum is 64-bit so that a large i cannot wrap around and pass the range check.
  std::int64_t pos = std::int64_t{start_} + i;
  if (pos < 0 || pos >= len_) Fatal("index out of range");
  return v_[pos];
}

void Buffer::SetByte(std::int32_t i, std::uint8_t b) {
  std::int64_t pos = std::int64_t{start_} + i;
  if (pos < 0 || pos >= len_) Fatal("index out of range");
  v_[pos] = b;
}

std::span<std::uint8_t> Buffer::BytesRange(std::int32_t from, std::int32_t to) {
  // With Len 10 and start_ 100, BytesRange(-3, -1) becomes 7 and 9, which is storage 107 to 109:
  // two bytes.
  if (from < 0) from += Len();
  if (to < 0) to += Len();
  return Storage(start_ + from, start_ + to);
}

std::span<std::uint8_t> Buffer::BytesFrom(std::int32_t from) {
  if (from < 0) from += Len();
  return Storage(start_ + from, end_);
}

std::span<std::uint8_t> Buffer::BytesTo(std::int32_t to) {
  if (to < 0) to += Len();
  if (to < 0) to = 0;
  return Storage(start_, start_ + to);
}

std::span<std::uint8_t> Buffer::Extend(std::int32_t n) {
  std::span<std::uint8_t> ext = ExtendUninitialized(n);
  std::memset(ext.data(), 0, ext.size());
  return ext;
}

std::span<std::uint8_t> Buffer::ExtendUninitialized(std::int32_t n) {
  if (n < 0 || std::int64_t{end_} + n > len_) Fatal("extending out of bound");
  std::span<std::uint8_t> ext(v_ + end_, static_cast<std::size_t>(n));
  end_ += n;
  return ext;
}

void Buffer::Check() {
  if (start_ < 0) start_ = 0;
  if (end_ < 0) end_ = 0;
  if (start_ > end_) start_ = end_;
}

void Buffer::Resize(std::int32_t from, std::int32_t to) {
  std::int32_t len = Len();
  if (from < 0) from += len;
  if (to < 0) to += len;
  if (to < from) Fatal("Invalid slice");
  std::int32_t old_end = end_;
  // Computed before start_ moves, because to counts from the old start. With start_ 10 and end_
  // 20, Resize(2, 15) gives start_ 12 and end_ 25, and the five bytes from 20 on are zeroed.
  std::int64_t new_end = std::int64_t{start_} + to;
  if (new_end > len_) Fatal("slice bounds out of range");
  start_ += from;
  end_ = static_cast<std::int32_t>(new_end);
  Check();
  if (end_ > old_end) std::memset(v_ + old_end, 0, static_cast<std::size_t>(end_ - old_end));
}

void Buffer::Advance(std::int32_t from) {
  if (from < 0) from += Len();
  // Going past the end leaves an empty window, as Check pulls start_ back to end_: Advance(9) on 4
  // bytes gives Len 0. Advance(-3) keeps the last 3 bytes.
  start_ += from;
  Check();
}

io::IOResult Buffer::Write(std::span<const std::uint8_t> p) {
  std::size_t n = std::min(p.size(), static_cast<std::size_t>(Available()));
  if (n) std::memcpy(v_ + end_, p.data(), n);
  end_ += static_cast<std::int32_t>(n);
  if (n < p.size()) return {n, ErrBufferIsFull()};
  return {n, nullptr};
}

error Buffer::WriteByte(std::uint8_t c) {
  if (IsFull()) return ErrBufferIsFull();
  v_[end_++] = c;
  return nullptr;
}

io::IOResult Buffer::WriteString(std::string_view s) {
  return Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Result<std::uint8_t> Buffer::ReadByte() {
  if (IsEmpty()) return io::ErrEOF();
  return v_[start_++];
}

// The view points into the storage, so it holds only until the block is released or overwritten.
// Draining the buffer this way does not reset the window, unlike Read.
Result<std::span<std::uint8_t>> Buffer::ReadBytes(std::int32_t n) {
  if (n < 0 || Len() < n) return io::ErrEOF();
  std::span<std::uint8_t> out(v_ + start_, static_cast<std::size_t>(n));
  start_ += n;
  return out;
}

io::IOResult Buffer::Read(std::span<std::uint8_t> p) {
  if (IsEmpty()) return {0, io::ErrEOF()};
  std::size_t n = std::min(p.size(), static_cast<std::size_t>(Len()));
  if (n) std::memcpy(p.data(), v_ + start_, n);
  // A full drain moves the window back to 0, which makes the whole storage writable again; after a
  // partial read the space before start_ stays unavailable.
  if (n == static_cast<std::size_t>(Len())) {
    Clear();
  } else {
    start_ += static_cast<std::int32_t>(n);
  }
  return {n, nullptr};
}

io::IOResult Buffer::ReadFrom(io::Reader& r) {
  io::IOResult res = r.Read({v_ + end_, static_cast<std::size_t>(Available())});
  // end_ moves even when res carries an error, so bytes that arrived with the error are kept.
  end_ += static_cast<std::int32_t>(res.n);
  return res;
}

io::IOResult Buffer::ReadFullFrom(io::Reader& r, std::int32_t size) {
  // Checked in 64 bits and before any read. With end_ 8000 and Cap 8192, a size of 300 gives 8300
  // and is refused with the stream untouched.
  std::int64_t want_end = std::int64_t{end_} + size;
  if (size < 0 || want_end > len_) {
    return {0, errors::New("out of bound: ", static_cast<std::int32_t>(want_end))};
  }
  io::IOResult res = io::ReadFull(r, {v_ + end_, static_cast<std::size_t>(size)});
  end_ += static_cast<std::int32_t>(res.n);
  return res;
}

BufferPtr New() {
  BufferPtr b(TakeRecord());
  bytespool::Block blk = ManagedPool().Get();
  // len_ is fixed at BufferSize while cap_ keeps the block's real capacity, which Release compares
  // to decide whether the block may return to the pool.
  b->Adopt(blk.data, BufferSize, blk.cap, Ownership::managed);
  return b;
}

Buffer StackNew() {
  bytespool::Block blk = ManagedPool().Get();
  return Buffer(blk.data, BufferSize, blk.cap, Ownership::managed);
}

BufferPtr NewWithSize(std::int32_t size) {
  BufferPtr b(TakeRecord());
  bytespool::Block blk = bytespool::Alloc(size);
  // The whole block is usable, so Cap reports the block's capacity and not the size asked for.
  b->Adopt(blk.data, blk.cap, blk.cap, Ownership::bytespool);
  return b;
}

BufferPtr FromBytes(std::span<std::uint8_t> bytes) {
  BufferPtr b(TakeRecord());
  auto n = static_cast<std::int32_t>(bytes.size());
  b->Adopt(bytes.data(), n, n, Ownership::unmanaged);
  // The lent bytes already count as payload, so the buffer starts full and a non-empty Write
  // reports ErrBufferIsFull until the window is cleared or shortened.
  b->end_ = n;
  return b;
}

}  // namespace korrin::common::buf
