/*
 * Checks the loader that finds one list by its code in a protobuf file and hands out its entries
 * without decoding the lists before it. Well-formed files come from the shared writers, while
 * damaged ones are put together byte by byte with the small encoders below. Each test writes a
 * file into the asset directory, calls checkFile, loadFile, loadSite or loadIP, and compares
 * entries or the full error text. The later tests replace the process's file opener with a
 * counting one to see how much is read, how far ahead, and whether files are closed.
 */
#include "common/geodata/geodat_loader.h"

#include <gtest/gtest.h>

#include <random>

#include "common/errors/errors.h"
#include "common/platform/filesystem/filesystem.h"
#include "geo_files.h"

namespace korrin::common::geodata {
namespace {

namespace fs = platform::filesystem;
using testing::AssetDir;
using testing::Bytes;
using testing::SiteEntry;

// Encodes seven bits per byte, lowest first, with the high bit set while more follow. For 300 the
// first byte is 0xAC, then 300 >> 7 = 2 gives 0x02.
std::string Varint(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The tag is the field number shifted by three with wire type 2, a length and that many bytes.
// Field 1 therefore starts with 0x0A and field 2 with 0x12, the bytes that the raw cases below
// spell out.
std::string Field(int number, const std::string& body) {
  return Varint(static_cast<std::uint64_t>(number) << 3 | 2) + Varint(body.size()) + body;
}
// One top-level list record with the code first, then the raw rest.
std::string ListRecord(const std::string& code, const std::string& rest) {
  return Field(1, Field(1, code) + rest);
}
std::string DomainField(const SiteEntry& e) {
  return Field(2, testing::MakeSiteDomain(e).SerializeAsString());
}

// Holds a copy of the value, because the callback receives only a view of it.
struct Delivered {
  Domain::Type type;
  std::string value;
  bool operator==(const Delivered&) const = default;
};

class GeoLoader : public ::testing::Test {
 protected:
  // The entries loadSite hands out, or its error text.
  std::pair<std::vector<Delivered>, std::string> Site(const std::string& code,
                                                      const std::string& attrs = "",
                                                      const std::string& file = "f.dat") {
    // Entries delivered before a failure stay in the result next to the error text, which is empty
    // on success.
    std::vector<Delivered> got;
    error e = loadSite(file, code, attrs, [&](Domain::Type t, std::string_view v) {
      got.push_back({t, std::string(v)});
    });
    return {got, e ? e->Error() : ""};
  }
  AssetDir dir_;
};

TEST_F(GeoLoader, FindsAListAfterSkippingOthersUnread) {
  std::string garbage(3000, '\xFF');  // not decodable: skipping must not look inside
  // CNX stands before CN so that a comparison by prefix alone would pick the wrong list.
  std::string file = Field(1, garbage) +
                     ListRecord("CNX", DomainField({Domain::Full, "x.cn", {}})) +
                     ListRecord("CN", DomainField({Domain::RootDomain, "cn", {}}));
  dir_.Write("f.dat", file);
  EXPECT_EQ(checkFile("f.dat", "CN"), nullptr);
  auto body = loadFile("f.dat", "CN");
  ASSERT_TRUE(body.ok());
  // The returned body starts at the code field; the tag and length of the enclosing record are not
  // part of it.
  EXPECT_EQ(*body, Field(1, "CN") + DomainField({Domain::RootDomain, "cn", {}}));
  auto [got, err] = Site("CN");
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, (std::vector<Delivered>{{Domain::RootDomain, "cn"}}));
}

TEST_F(GeoLoader, CodesOfAnyLengthFromOneHundredTwentyEightAreNeverFound) {
  // 127 is the largest length that fits a one-byte varint; 128 already takes two bytes, 0x80 0x01.
  // The longer code is in the file, yet the search must run to the end without finding it.
  std::string c127(127, 'A'), c128(128, 'A');
  dir_.Write("f.dat", ListRecord(c127, "") + ListRecord(c128, ""));
  EXPECT_EQ(checkFile("f.dat", c127), nullptr);
  error e = checkFile("f.dat", c128);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errors::Cause(e), io::ErrEOF());
}

TEST_F(GeoLoader, AbsentCodeEndsInEndOfFile) {
  dir_.Write("f.dat", testing::SiteListFile({{"CN", {}}, {"US", {}}}));
  error e = checkFile("f.dat", "DE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "common/geodata: failed to check code DE from f.dat > EOF");
  // Cause unwraps the context around the error, so callers can tell an absent code from a damaged
  // file by comparing with the end-of-file error.
  EXPECT_EQ(errors::Cause(e), io::ErrEOF());
  EXPECT_EQ(Site("DE").second, "common/geodata: failed to load code DE from f.dat > EOF");
  // An empty code is an error of its own, not an absent one. The message shows two spaces where
  // the code would stand.
  error empty = checkFile("f.dat", "");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Error(),
            "common/geodata: failed to check code  from f.dat > common/geodata: empty code");
}

TEST_F(GeoLoader, MissingFile) {
  error e = checkFile("none.dat", "CN");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Error().starts_with("common/geodata: failed to open none.dat > ")) << e->Error();
}

enum class Op { kCheck, kSite, kIP };

struct BadFile {
  const char* name;
  std::string bytes;
  Op op;
  std::string want;  // the error's text after "common/geodata: "
};

TEST_F(GeoLoader, RejectsMalformedFiles) {
  // The code field comes first in each record under test, so the loader accepts the list as CN and
  // goes on to the damage behind it.
  const std::string cn = Field(1, "CN");
  // A record before the one cut short, so that the cut one's length still fits the file.
  const std::string pad = ListRecord("AA", std::string(40, 'x'));
  const std::string bad_utf8 = "\xC0\xAF";  // an overlong "/"
  const std::string fail_check = "failed to check code CN from f.dat > ";
  const std::string fail_load = "failed to load code CN from f.dat > ";
  const std::string bad_site = "error unmarshal Site in f.dat:CN > ";
  // Some cases by their numbers: 0x0A 0x64 claims a body of 100 bytes in a file of 2. Nine 0xFF
  // bytes fill 63 bits, so a tenth may add only 1, and 0x02 overflows. The tag 80 80 80 80 10 is
  // 2^32, which shifted right by three gives field 536870912, one above the largest allowed. 0x0F
  // is field 1 with wire type 7, 0x1B and 0x1C open and close group 3, and 0x24 closes group 4.
  const BadFile cases[] = {
      {"empty file", "", Op::kCheck, fail_check + "EOF"},
      {"zero body length", Bytes({0x0A, 0x00}), Op::kCheck,
       fail_check + "common/geodata: invalid body length: 0"},
      {"body longer than the file", Bytes({0x0A, 0x64}), Op::kCheck,
       fail_check + "common/geodata: invalid body length: 100"},
      {"length varint overflow",
       Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), Op::kCheck,
       fail_check + "common/geodata: varint overflow"},
      {"cut inside the length", Bytes({0x0A, 0x80}), Op::kCheck, fail_check + "unexpected EOF"},
      {"cut inside the wanted body", pad + Bytes({0x0A, 0x14, 0x0A, 0x02, 'C', 'N', 0x12}),
       Op::kSite, fail_load + "unexpected EOF"},
      {"cut inside a skipped body",
       ListRecord("AA", std::string(16, 'x')) + Bytes({0x0A, 0x14}) + "\x0A\x02ZZ?", Op::kCheck,
       fail_check + "unexpected EOF"},
      {"cut inside an entry",
       pad + Field(1, cn + DomainField({Domain::Full, "abc", {}})).substr(0, 9), Op::kSite,
       fail_load + "unexpected EOF"},
      {"entry longer than the list", Field(1, cn + Bytes({0x12, 0x7F}) + "abc"), Op::kSite,
       bad_site + "unexpected EOF"},
      {"value not UTF-8", Field(1, cn + Field(2, Field(2, bad_utf8))), Op::kSite,
       bad_site + "common/geodata: string field contains invalid UTF-8"},
      {"attribute key not UTF-8", Field(1, cn + Field(2, Field(3, Field(1, bad_utf8)))), Op::kSite,
       bad_site + "common/geodata: string field contains invalid UTF-8"},
      {"second code not UTF-8", Field(1, cn + Field(1, bad_utf8)), Op::kSite,
       bad_site + "common/geodata: string field contains invalid UTF-8"},
      {"field number 0", Field(1, cn + Bytes({0x00, 0x01})), Op::kSite,
       bad_site + "common/geodata: invalid field number 0"},
      {"field number too large", Field(1, cn + Bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00})),
       Op::kSite, bad_site + "common/geodata: invalid field number 536870912"},
      {"wire type 7", Field(1, cn + Bytes({0x0F})), Op::kSite,
       bad_site + "common/geodata: invalid wire type 7"},
      {"end group alone", Field(1, cn + Bytes({0x1C})), Op::kSite,
       bad_site + "common/geodata: end group marker without a group"},
      {"group closed by another number", Field(1, cn + Bytes({0x1B, 0x24})), Op::kSite,
       bad_site + "common/geodata: mismatching end group marker"},
      {"IP list not a GeoIP", Field(1, cn + Bytes({0x12, 0x05, 0x01})), Op::kIP,
       "error unmarshal IP in f.dat:CN > common/geodata: malformed GeoIP record"},
  };
  for (const BadFile& c : cases) {
    // Adds the case name to the failures below, as the cases share one loop.
    SCOPED_TRACE(c.name);
    dir_.Write("f.dat", c.bytes);
    error e;
    bool delivered = false;
    switch (c.op) {
      case Op::kCheck:
        e = checkFile("f.dat", "CN");
        break;
      case Op::kSite:
        e = loadSite("f.dat", "CN", "", [&](Domain::Type, std::string_view) { delivered = true; });
        break;
      case Op::kIP:
        e = loadIP("f.dat", "CN").err();
        break;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "common/geodata: " + c.want);
    // None of the site cases contains a complete valid entry ahead of the damage, so the callback
    // must not have run.
    EXPECT_FALSE(delivered);
  }
}

// Groups may nest, so input alone decides the depth. One level more than the limit of 10000 has to
// come back as an error.
TEST_F(GeoLoader, DeepGroupsAreRefusedWithoutExhaustingTheStack) {
  std::string deep(10001, '\x1B');  // field 3, start group, 10001 times
  dir_.Write("f.dat", Field(1, Field(1, "CN") + deep));
  EXPECT_EQ(Site("CN").second,
            "common/geodata: error unmarshal Site in f.dat:CN > common/geodata: groups nested "
            "deeper than 10000");
  // A hundred groups, properly closed, are skipped as an unknown field, and the entry behind them
  // still arrives.
  std::string ok =
      std::string(100, '\x1B') + std::string(100, '\x1C') + DomainField({Domain::Full, "a", {}});
  dir_.Write("f.dat", Field(1, Field(1, "CN") + ok));
  EXPECT_EQ(Site("CN"),
            (std::pair<std::vector<Delivered>, std::string>{{{Domain::Full, "a"}}, ""}));
}

// CN is the last list, so a cut at any length removes it or damages it. No cut may pass as a
// shorter but valid list.
TEST_F(GeoLoader, TruncatedFilesFailAtEveryLength) {
  std::string whole = testing::SiteListFile(
      {{"AA", {{Domain::Full, "a.org", {"x"}}, {Domain::Regex, "^b$", {}}}},
       {"CN", {{Domain::RootDomain, "cn", {}}, {Domain::Substr, "baidu", {"y"}}}}});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    dir_.Write("f.dat", whole.substr(0, n));
    std::string err = Site("CN").second;
    // Which of the three errors appears depends on where the cut falls: between records, inside
    // one, or so that the claimed length exceeds the file.
    bool clear = err.ends_with("> EOF") || err.ends_with("> unexpected EOF") ||
                 err.find("invalid body length: ") != std::string::npos;
    EXPECT_TRUE(clear) << "cut at " << n << ": " << err;
  }
  dir_.Write("f.dat", whole);
  // The uncut file must load; without this the loop could pass for a reason unrelated to the cuts.
  EXPECT_EQ(Site("CN").second, "");
}

// An entry needs each attribute asked for, in any order: "ads@cn" finds the entry written with cn
// before ads. Results keep the file's order.
TEST_F(GeoLoader, AttributesSelectEntries) {
  dir_.Write("f.dat", testing::SiteListFile({{"CN",
                                              {{Domain::Full, "both", {"cn", "ads"}},
                                               {Domain::Full, "ads", {"ads"}},
                                               {Domain::Full, "cn", {"cn"}},
                                               {Domain::Full, "none", {}}}}}));
  auto values = [&](const std::string& attrs) {
    std::vector<std::string> out;
    for (const auto& d : Site("CN", attrs).first) out.push_back(d.value);
    return out;
  };
  EXPECT_EQ(values("ads@cn"), (std::vector<std::string>{"both"}));
  EXPECT_EQ(values("ads"), (std::vector<std::string>{"both", "ads"}));
  EXPECT_EQ(values(""), (std::vector<std::string>{"both", "ads", "cn", "none"}));
  EXPECT_EQ(values("other"), (std::vector<std::string>{}));
}

// Entries of random sizes across many windows, one longer than a window, and
// fields the loader does not know, in one list.
TEST_F(GeoLoader, EntriesAcrossWindowsArriveOnceInOrder) {
  std::mt19937 rng(424242);
  std::vector<Delivered> want;
  std::string body = Field(1, "CN");
  std::size_t straddling = 0;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 1 to 300 except for the one large entry in the middle.
    std::size_t len = i == 1500 ? 200000 : 1 + rng() % 300;
    std::string value(len, static_cast<char>('a' + i % 26));
    auto type = static_cast<Domain::Type>(rng() % 4);
    want.push_back({type, value});
    std::string f = DomainField({type, value, {}});
    // Compares the window of the entry's first byte with that of its last, at offsets counted from
    // the start of the body; if they differ, the entry crosses a boundary.
    if (body.size() / kReadWindow != (body.size() + f.size() - 1) / kReadWindow) ++straddling;
    body += f;
    // 0x28 0x07 is field 5 with the varint 7. 0x33 opens group 6, 0x08 0x01 is a varint field
    // inside it, and 0x34 closes it. The loader has to step over both without losing its place.
    if (i % 100 == 0)
      body += Bytes({0x28, 0x07}) + Bytes({0x33, 0x08, 0x01, 0x34});  // unknown varint, group
  }
  // Makes sure that the generated data really crosses window boundaries, or the test would show
  // nothing.
  ASSERT_GT(straddling, 5u);
  dir_.Write("f.dat", ListRecord("AA", std::string(70000, 'z')) + Field(1, body));
  auto [got, err] = Site("CN");
  EXPECT_EQ(err, "");
  // The counts are compared first, so a lost or repeated entry shows up as a number.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// The second range has a 16-byte address, so both address lengths pass through, in file order and
// without the ranges of US.
TEST_F(GeoLoader, LoadIPReturnsTheListsRanges) {
  dir_.Write("ip.dat", testing::IPListFile(
                           {{"US", {{Bytes({8, 8, 8, 0}), 24}}},
                            {"CN", {{Bytes({1, 0, 1, 0}), 24}, {std::string(16, '\x20'), 12}}}}));
  auto got = loadIP("ip.dat", "CN");
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ip(), Bytes({1, 0, 1, 0}));
  EXPECT_EQ((*got)[1].prefix(), 12u);
  EXPECT_EQ(loadIP("ip.dat", "DE").err()->Error(),
            "common/geodata: failed to load code DE from ip.dat > EOF");
}

// Counts what the loader reads from its files.
class CountingOpener {
 public:
  CountingOpener() : saved_(fs::NewFileReader()) {
    fs::NewFileReader() =
        [this](const std::string& path) -> Result<std::unique_ptr<fs::ReadCloser>> {
      auto inner = saved_(path);
      if (!inner.ok()) return inner.err();
      // Reached only when the inner open succeeded, so a missing file is not counted and owes no
      // close.
      opened++;
      return std::unique_ptr<fs::ReadCloser>(
          std::make_unique<Reader>(*this, std::move(inner).value()));
    };
  }
  ~CountingOpener() { fs::NewFileReader() = saved_; }

  int opened = 0, closed = 0;
  std::size_t bytes = 0, largest_read = 0;

 private:
  struct Reader final : fs::ReadCloser {
    Reader(CountingOpener& o, std::unique_ptr<fs::ReadCloser> in) : o(o), in(std::move(in)) {}
    io::IOResult Read(std::span<std::uint8_t> p) override {
      // Records the size asked for, while bytes below adds up what the read really returned.
      o.largest_read = std::max(o.largest_read, p.size());
      auto r = in->Read(p);
      o.bytes += r.n;
      return r;
    }
    error Close() override {
      // A second Close on the same reader is not counted, so equal totals mean that each opened
      // file was closed.
      if (!closed) o.closed++;
      closed = true;
      return in->Close();
    }
    CountingOpener& o;
    std::unique_ptr<fs::ReadCloser> in;
    bool closed = false;
  };
  fs::FileOpener saved_;
};

// About 8 MB: large enough to tell streaming from loading whole, small
// enough for every CI run. The benchmark script does the same at ~100 MB.
TEST_F(GeoLoader, StreamsWithReadAheadOfOneWindow) {
  std::string skipped = ListRecord("AA", std::string(1 << 20, 'q'));
  std::string body = Field(1, "CN");
  std::vector<std::size_t> ends;  // file offset just past each entry
  for (int i = 0; i < 160000; ++i) {
    body += DomainField({Domain::Full, "host" + std::to_string(i) + ".example.org", {"x"}});
    ends.push_back(body.size());
  }
  // The record header is built by hand because its size is needed to turn offsets within the body
  // into offsets within the file. 0x0A is below 0x80, so Varint gives the single tag byte.
  std::string head = Varint(0x0A) + Varint(body.size());
  for (auto& e : ends) e += skipped.size() + head.size();
  dir_.Write("f.dat", skipped + head + body);

  CountingOpener counter;
  std::size_t k = 0, worst_lead = 0;
  error e = loadSite("f.dat", "CN", "x", [&](Domain::Type, std::string_view) {
    // The lead is the number of bytes read so far minus the end of the entry being delivered: 150
    // read with an end at 120 gives 30. The min keeps the unsigned subtraction from wrapping
    // around if fewer bytes than that have been read.
    worst_lead = std::max(worst_lead, counter.bytes - std::min(counter.bytes, ends[k]));
    ++k;
  });
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(k, ends.size());
  // A loader that read the whole list before delivering would have a lead of several megabytes at
  // the first entry.
  EXPECT_LE(worst_lead, kReadWindow) << "read ahead of the entry being delivered";
  EXPECT_LE(counter.largest_read, kReadWindow);
  // The file is read exactly once from start to end, the skipped list included.
  EXPECT_EQ(counter.bytes, skipped.size() + head.size() + body.size());
  EXPECT_EQ(counter.opened, 1);
  EXPECT_EQ(counter.closed, 1);
}

TEST_F(GeoLoader, ClosesTheFileOnEveryPath) {
  dir_.Write("f.dat", testing::SiteListFile({{"CN", {{Domain::Full, "a", {}}}}}));
  // A record with body length zero, which makes the loader fail after the file has been opened.
  dir_.Write("bad.dat", Bytes({0x0A, 0x00}));
  CountingOpener counter;
  EXPECT_EQ(checkFile("f.dat", "CN"), nullptr);
  EXPECT_NE(checkFile("f.dat", "XX"), nullptr);
  EXPECT_NE(checkFile("bad.dat", "CN"), nullptr);
  EXPECT_TRUE(loadFile("f.dat", "CN").ok());
  EXPECT_FALSE(loadIP("bad.dat", "CN").ok());
  EXPECT_EQ(Site("CN").second, "");
  EXPECT_NE(Site("CN", "", "bad.dat").second, "");
  // Each of the seven calls above opens its file once, so a leak on a success, absent-code or
  // malformed-file path would leave closed below opened.
  EXPECT_EQ(counter.opened, 7);
  EXPECT_EQ(counter.closed, 7);
}

}  // namespace
}  // namespace korrin::common::geodata
