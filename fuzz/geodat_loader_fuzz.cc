// The geo file loader on arbitrary file contents. Checks that what it hands
// out does not depend on the read window or on how the stream splits its
// reads, and that it agrees with protobuf's own decoder whenever that one
// accepts the list.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodat_loader.h"

namespace geodata = korrin::common::geodata;

namespace {

class MemoryReader final : public korrin::io::Reader {
 public:
  MemoryReader(const std::uint8_t* p, std::size_t n, std::size_t chunk)
      : p_(p), n_(n), chunk_(chunk) {}
  korrin::io::IOResult Read(std::span<std::uint8_t> out) override {
    if (pos_ == n_) return {0, korrin::io::ErrEOF()};
    std::size_t k = std::min({out.size(), n_ - pos_, chunk_});
    std::memcpy(out.data(), p_ + pos_, k);
    pos_ += k;
    return {k, nullptr};
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, chunk_, pos_ = 0;
};

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

struct Entry {
  int type;
  std::string value;
  bool operator==(const Entry&) const = default;
};

struct Outcome {
  std::vector<Entry> entries;
  std::string err;
};

Outcome Load(const std::uint8_t* data, std::size_t size, std::size_t window, std::size_t chunk,
             std::string_view code, std::string_view attrs) {
  MemoryReader mem(data, size, chunk);
  geodata::BufferedReader r(mem, window);
  Outcome o;
  korrin::error e =
      geodata::loadSiteFrom(r, static_cast<std::int64_t>(size), "f.dat", code, attrs,
                            [&](geodata::Domain::Type t, std::string_view v) {
                              o.entries.push_back({static_cast<int>(t), std::string(v)});
                            });
  if (e) o.err = e->Error();
  return o;
}

bool HasAll(const geodata::Domain& d, const std::vector<std::string>& want) {
  return std::all_of(want.begin(), want.end(), [&](const std::string& k) {
    return std::any_of(d.attribute().begin(), d.attribute().end(),
                       [&](const geodata::Domain::Attribute& a) { return a.key() == k; });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks a small window and read size, so that fields meet
  // every kind of window edge.
  std::size_t window = 16 + (data[0] & 0x3F) * 7;
  std::size_t chunk = 1 + (data[0] >> 6) * 5;
  data++, size--;
  for (std::string_view code : {std::string_view("CN"), std::string_view("A")}) {
    for (std::string_view attrs : {std::string_view(""), std::string_view("a@b")}) {
      Outcome small = Load(data, size, window, chunk, code, attrs);
      Outcome big = Load(data, size, geodata::kReadWindow, size + 1, code, attrs);
      // A list cut short or broken late is found out sooner with a larger
      // window, so entries handed out before an error may differ in number.
      Check(small.err.empty() == big.err.empty(), "outcome depends on the window");
      if (!big.err.empty()) {
        const auto& a = small.entries.size() < big.entries.size() ? small.entries : big.entries;
        const auto& b = small.entries.size() < big.entries.size() ? big.entries : small.entries;
        Check(std::equal(a.begin(), a.end(), b.begin()), "entries before an error differ");
        continue;
      }
      Check(small.entries == big.entries, "entries depend on the window");

      MemoryReader mem(data, size, size + 1);
      geodata::BufferedReader r(mem);
      auto body = geodata::find(r, code, true, static_cast<std::int64_t>(size));
      Check(body.ok(), "find fails where loadSite succeeded");
      geodata::GeoSite site;
      if (!site.ParseFromString(*body)) continue;
      std::vector<std::string> want_attrs;
      if (!attrs.empty()) want_attrs = {"a", "b"};
      std::vector<Entry> want;
      for (const auto& d : site.domain()) {
        if (HasAll(d, want_attrs)) want.push_back({static_cast<int>(d.type()), d.value()});
      }
      Check(big.entries == want, "entries differ from protobuf's decoding");
    }
  }
  return 0;
}
