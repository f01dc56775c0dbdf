// Drives the byte cursor with a program taken from the input's first bytes
// over the rest, and checks each step against a naive index-based model:
// a read succeeds exactly when the model has the bytes, yields what the model
// yields, never leaves the input, and a failed read moves nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/bytes/byte_reader.h"

namespace {

using tivane::platform::bytes::ByteReader;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Model {
  std::span<const uint8_t> in;
  size_t pos = 0;
  size_t left() const { return in.size() - pos; }
  uint64_t Number(size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | in[at + i];
    return v;
  }
};

// The span a read yielded must be the model's bytes at the model's position.
void CheckSpan(const Model& m, size_t at, std::span<const uint8_t> s, size_t n) {
  Check(s.size() == n);
  Check(n == 0 || s.data() == m.in.data() + at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t ops = data[0] % 32;
  if (size < 1 + 2 * ops) return 0;
  std::span<const uint8_t> program(data + 1, 2 * ops);
  Model m{std::span<const uint8_t>(data + 1 + 2 * ops, size - 1 - 2 * ops)};
  ByteReader r(m.in);
  for (size_t i = 0; i < ops; ++i) {
    uint8_t op = program[2 * i], arg = program[2 * i + 1];
    const uint8_t* before = r.Rest().data();
    size_t at = m.pos;
    bool ok = false;
    size_t took = 0;  // bytes the model says a success consumes
    switch (op % 12) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        static constexpr size_t kWidth[] = {1, 2, 3, 4, 8};
        size_t n = kWidth[op % 12];
        uint64_t v = 0;
        if (n == 1) {
          uint8_t x;
          ok = r.ReadU8(x);
          v = x;
        } else if (n == 2) {
          uint16_t x;
          ok = r.ReadU16(x);
          v = x;
        } else if (n == 3 || n == 4) {
          uint32_t x;
          ok = n == 3 ? r.ReadU24(x) : r.ReadU32(x);
          v = x;
        } else {
          ok = r.ReadU64(v);
        }
        Check(ok == (m.left() >= n));
        if (ok) Check(v == m.Number(at, n));
        took = n;
        break;
      }
      case 5: {
        std::span<const uint8_t> s;
        ok = r.ReadBytes(arg, s);
        Check(ok == (m.left() >= arg));
        if (ok) CheckSpan(m, at, s, arg);
        took = arg;
        break;
      }
      case 6:
        ok = r.Skip(arg);
        Check(ok == (m.left() >= arg));
        took = arg;
        break;
      case 7:
      case 8:
      case 9: {
        size_t width = op % 12 - 6;  // 1, 2 or 3
        std::span<const uint8_t> s;
        ok = width == 1 ? r.ReadPrefixed8(s) : width == 2 ? r.ReadPrefixed16(s) : r.ReadPrefixed24(s);
        bool has_len = m.left() >= width;
        size_t len = has_len ? static_cast<size_t>(m.Number(at, width)) : 0;
        Check(ok == (has_len && m.left() - width >= len));
        if (ok) CheckSpan(m, at + width, s, len);
        took = width + len;
        break;
      }
      case 10: {
        // A multi-field unit through Try: a byte, then that many bytes.
        uint8_t n = 0;
        std::span<const uint8_t> s;
        ok = r.Try([&](ByteReader& c) { return c.ReadU8(n) && c.ReadBytes(n, s); });
        bool has = m.left() >= 1 && m.left() - 1 >= m.in[at];
        Check(ok == has);
        if (ok) CheckSpan(m, at + 1, s, n);
        took = ok ? 1 + n : 0;
        break;
      }
      case 11: {
        std::span<const uint8_t> s;
        ok = r.ReadUntil(std::string_view("\r\n"), arg, s);
        std::string_view window(reinterpret_cast<const char*>(m.in.data() + at),
                                std::min<size_t>(arg, m.left()));
        size_t found = window.find("\r\n");
        Check(ok == (found != std::string_view::npos));
        if (ok) CheckSpan(m, at, s, found);
        took = ok ? found + 2 : 0;
        break;
      }
    }
    if (ok) {
      m.pos += took;
    } else {
      Check(r.Rest().data() == before);
    }
    Check(r.remaining() == m.left());
    Check(r.offset() == m.pos);
    Check(r.Rest().data() + r.remaining() == m.in.data() + m.in.size());
  }
  return 0;
}
