#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "common/buf/buf.h"

namespace korrin::testutil {

// The byte at position i of the test payload with the given seed.
inline std::uint8_t PatternByte(std::size_t i, std::uint32_t seed = 0) {
  return static_cast<std::uint8_t>((i * 131 + seed * 7 + 1) & 0xff);
}

inline std::string Pattern(std::size_t n, std::uint32_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(PatternByte(i, seed));
  return s;
}

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A new buffer holding n pattern bytes; a negative n gives an absent entry.
inline common::buf::BufferPtr MakeBuffer(int n, std::uint32_t seed = 0) {
  if (n < 0) return nullptr;
  auto b = common::buf::New();
  b->Write(AsBytes(Pattern(static_cast<std::size_t>(n), seed)));
  return b;
}

// A list of buffers of the given sizes, each with its own seed.
inline common::buf::MultiBuffer MakeMB(std::initializer_list<int> sizes) {
  common::buf::MultiBuffer mb;
  std::uint32_t seed = 0;
  for (int n : sizes) mb.push_back(MakeBuffer(n, seed++));
  return mb;
}

// A list holding n pattern bytes in as many 8192-byte buffers as it takes.
inline common::buf::MultiBuffer MakeBytes(std::size_t n, std::uint32_t seed = 0) {
  common::buf::MultiBuffer mb;
  common::buf::MergeBytes(mb, AsBytes(Pattern(n, seed)));
  return mb;
}

// The Len of each entry, -1 for an absent one.
inline std::vector<int> Sizes(const common::buf::MultiBuffer& mb) {
  std::vector<int> out;
  for (const auto& b : mb) out.push_back(b ? b->Len() : -1);
  return out;
}

// A byte stream over fixed bytes, served in chunks of at most `chunk`; after
// the bytes it returns `end` (ErrEOF by default).
class ChunkReader final : public io::Reader {
 public:
  explicit ChunkReader(std::string data, std::size_t chunk = SIZE_MAX, error end = io::ErrEOF())
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    ++reads;
    if (pos_ == data_.size()) return {0, end_};
    std::size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, nullptr};
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  error end_;
};

// A byte sink that takes at most `limit` bytes in all, then fails with `err`.
class SinkWriter final : public io::Writer {
 public:
  explicit SinkWriter(std::size_t limit = SIZE_MAX, error err = nullptr)
      : limit_(limit), err_(std::move(err)) {}
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    ++writes;
    std::size_t n = std::min(p.size(), limit_ - got.size());
    got.append(reinterpret_cast<const char*>(p.data()), n);
    if (n < p.size()) return {n, err_ ? err_ : MakeError("sink full")};
    return {n, nullptr};
  }
  std::string got;
  int writes = 0;

 private:
  std::size_t limit_;
  error err_;
};

// A Reader that serves prepared results in order, then ErrEOF.
class ScriptReader final : public common::buf::Reader {
 public:
  void Add(common::buf::MultiBuffer mb, error err = nullptr) {
    script_.push_back({std::move(mb), std::move(err)});
  }
  common::buf::ReadResult ReadMultiBuffer() override {
    ++reads;
    if (next_ == script_.size()) return {{}, io::ErrEOF()};
    return std::move(script_[next_++]);
  }
  int reads = 0;

 private:
  std::vector<common::buf::ReadResult> script_;
  std::size_t next_ = 0;
};

// A Writer that keeps the payload and entry sizes it gets; fails with `err`
// from the write numbered fail_at on (counting from 0). Thread-safe.
class CollectWriter final : public common::buf::Writer {
 public:
  explicit CollectWriter(int fail_at = -1, error err = nullptr)
      : fail_at_(fail_at), err_(std::move(err)) {}
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override {
    std::lock_guard lock(mu_);
    if (fail_at_ >= 0 && writes_ >= fail_at_) {
      ++writes_;
      return err_;
    }
    ++writes_;
    got_ += mb.String();
    for (const auto& b : mb) sizes_.push_back(b ? b->Len() : -1);
    return nullptr;
  }
  std::string got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string got_;
  std::vector<int> sizes_;
  int writes_ = 0;
  int fail_at_;
  error err_;
};

}  // namespace korrin::testutil
