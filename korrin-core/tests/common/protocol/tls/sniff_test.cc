/*
 * Checks that SniffTLS finds the host name in a ClientHello, or gives the right error when it
 * can't. The helpers build the bytes from the inside out: ServerName and Extension make
 * extensions, Hello::Message puts them in a handshake message and Hello::Record wraps that in a
 * TLS record. A table covers good and broken records; further tests feed hellos built from browser
 * presets and bytes sent by curl and openssl.
 */
#include "common/protocol/tls/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "common/protocol/sniff_errors.h"
#include "platform/bytes/byte_writer.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/presets.h"
#include "common/protocol/client_capture.h"

namespace korrin::common::protocol::tls {
namespace {

using tivane::platform::bytes::ByteWriter;
using Bytes = std::vector<std::uint8_t>;

// A minimal ClientHello handshake message; `exts` is the extension block's
// content, and the sizes can be overridden to break it.
struct Hello {
  std::uint8_t session_id_len = 32;
  std::uint16_t suites_len = 4;
  Bytes exts;
  // Shifts only the declared extensions length; the outer lengths still fit the bytes. With 18
  // bytes of extensions and -1, the field says 17.
  int exts_len_delta = 0;

  // Prefixed writes a length ahead of what its lambda writes, so the handshake length is right
  // whatever the fields hold.
  Bytes Message() const {
    Bytes out;
    ByteWriter w(out);
    w.U8(1);
    w.Prefixed(3, [&] {
      w.U16(0x0303);
      w.Zeros(32);
      w.U8(session_id_len);
      w.Zeros(session_id_len);
      w.U16(suites_len);
      w.Zeros(suites_len);
      w.U8(1);
      w.U8(0);
      w.U16(static_cast<std::uint16_t>(exts.size() + exts_len_delta));
      w.Bytes(exts);
    });
    return out;
  }
  Bytes Record() const { return Wrap(Message()); }
  static Bytes Wrap(const Bytes& msg) {
    Bytes out;
    ByteWriter w(out);
    w.U8(22);
    w.U16(0x0301);
    w.Prefixed(2, [&] { w.Bytes(msg); });
    return out;
  }
};

Bytes Extension(std::uint16_t type, const Bytes& body) {
  Bytes out;
  ByteWriter w(out);
  w.U16(type);
  w.Prefixed(2, [&] { w.Bytes(body); });
  return out;
}

// Three lengths nest: for "a.example" the name length is 9, the list length 12 and the extension
// length 14.
Bytes ServerName(std::string_view name, std::uint8_t name_type = 0) {
  Bytes body;
  ByteWriter w(body);
  w.Prefixed(2, [&] {
    w.U8(name_type);
    w.Prefixed(2, [&] { w.Text(name); });
  });
  return Extension(0, body);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TlsSniffTest, AnswersTable) {
  const Bytes alpn = Extension(16, {0, 3, 2, 'h', '2'});
  struct Case {
    const char* name;
    Bytes record;
    error want;  // null: success with `domain`
    std::string domain;
  };
  // ALPN comes first, so the sniffer has to step over another extension to reach the name.
  Hello ok{.exts = Join({alpn, ServerName("Mixed.Example.org")})};
  Hello no_sni{.exts = alpn};
  Hello other_type_only{.exts = ServerName("x.example", 1)};
  Hello dot{.exts = ServerName("a.example.")};
  Hello empty_name{.exts = ServerName("")};
  Hello blank{.exts = ServerName("a exa")};
  Hello zero{.exts = ServerName(std::string("ab\0cd", 5))};
  Hello odd_suites{.suites_len = 3, .exts = ServerName("a.example")};
  Hello long_sid{.session_id_len = 33, .exts = ServerName("a.example")};
  Hello ext_len_short{.exts = ServerName("a.example"), .exts_len_delta = -1};
  Hello ext_len_long{.exts = ServerName("a.example"), .exts_len_delta = 1};
  // The list claims 9 bytes but only 6 follow: the type, two length bytes and "abc".
  Bytes bad_list = Extension(0, {0, 9, 0, 0, 3, 'a', 'b', 'c'});  // list length off
  Hello bad_list_hello{.exts = bad_list};
  Bytes cut_ext = {0x00, 0x10, 0x00};  // three bytes of an extension header
  Hello cut_ext_hello{.exts = cut_ext};

  Bytes partial = ok.Record();
  // The header still declares the full body, as if the last 10 bytes had not arrived yet.
  partial.resize(partial.size() - 10);
  Bytes not_handshake = ok.Record();
  not_handshake[0] = 23;
  Bytes major2 = ok.Record();
  major2[1] = 2;
  Bytes minor_any = ok.Record();
  minor_any[2] = 0x7f;

  // A blank or a zero in the name is expected to ask for more data, while a final dot or an empty
  // name is refused. The last case is a complete record, but its 41 handshake bytes are too few,
  // and that outranks a type byte of 0 instead of 1.
  const Case cases[] = {
      {"name kept as sent", ok.Record(), nullptr, "Mixed.Example.org"},
      {"any minor version", minor_any, nullptr, "Mixed.Example.org"},
      {"four bytes", Bytes{22, 3, 1, 0}, ErrNotEnoughInfo(), ""},
      {"record body cut", partial, ErrNotEnoughInfo(), ""},
      {"not a handshake record", not_handshake, ErrNotTLSHeader(), ""},
      {"major version 2", major2, ErrNotTLSHeader(), ""},
      {"no server name", no_sni.Record(), ErrNotTLSHeader(), ""},
      {"only a non-host name", other_type_only.Record(), ErrNotTLSHeader(), ""},
      {"dot at the end", dot.Record(), ErrNotClientHello(), ""},
      {"empty name", empty_name.Record(), ErrNotClientHello(), ""},
      {"blank in the name", blank.Record(), ErrProtoNeedMoreData(), ""},
      {"zero in the name", zero.Record(), ErrProtoNeedMoreData(), ""},
      {"odd cipher-suite length", odd_suites.Record(), ErrNotClientHello(), ""},
      {"session id over 32", long_sid.Record(), ErrNotEnoughInfo(), ""},
      {"extensions length short", ext_len_short.Record(), ErrNotClientHello(), ""},
      {"extensions length long", ext_len_long.Record(), ErrNotClientHello(), ""},
      {"server-name list length", bad_list_hello.Record(), ErrNotClientHello(), ""},
      {"cut extension header", cut_ext_hello.Record(), ErrNotClientHello(), ""},
      {"short handshake", Hello::Wrap(Bytes(41, 0)), ErrNotEnoughInfo(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffTLS(c.record);
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(r->domain, c.domain);
    } else {
      ASSERT_FALSE(r.ok()) << r->domain;
      EXPECT_EQ(r.err(), c.want) << r.err()->Error();
    }
  }
  // The table compares error values only, so the texts are pinned here.
  EXPECT_EQ(ErrNotTLSHeader()->Error(), "common/protocol/tls: not TLS header");
  EXPECT_EQ(ErrNotClientHello()->Error(), "common/protocol/tls: not client hello");
  EXPECT_EQ(ErrProtoNeedMoreData()->Error(),
            "common/protocol: protocol matches, but need more data to complete sniffing");
}

// Every browser preset's hello, the post-quantum ones (over 1.5 KB) included.
TEST(TlsSniffTest, OurBrowserPresets) {
  // Without this the test would still pass if AllPresets() were empty or held only hellos that fit
  // in 1500 bytes.
  bool saw_large = false;
  for (const auto* spec : tivane::platform::tls::AllPresets()) {
    SCOPED_TRACE(spec->name);
    auto hello = tivane::platform::tls::BuildClientHello(*spec, {"preset.example.net"});
    ASSERT_TRUE(hello.ok());
    Bytes record = Hello::Wrap(hello->raw());
    saw_large |= record.size() > 1500;
    auto r = SniffTLS(record);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(r->domain, "preset.example.net");
    // Any cut of the record is "not yet", never a wrong answer.
    for (std::size_t cut : {std::size_t{5}, record.size() / 2, record.size() - 1}) {
      EXPECT_EQ(SniffTLS(std::span(record).first(cut)).err(), ErrNotEnoughInfo());
    }
  }
  EXPECT_TRUE(saw_large);
}

// True once the first record is complete: 5 header bytes plus the big-endian length in bytes 3 and
// 4. With 0x02 0x00 there, 517 bytes are needed. The size test comes first so that the length is
// read only when present.
bool WholeRecord(const std::vector<std::uint8_t>& b) {
  return b.size() >= 5 && b.size() >= 5u + (b[3] << 8 | b[4]);
}

TEST(TlsSniffTest, RealClients) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string domain;
  };
  const Case cases[] = {
      {"curl", {"curl", "-sk", "--max-time", "5", "--resolve", "curl.sniff.example:{port}:127.0.0.1",
                "https://curl.sniff.example:{port}/"},
       "curl.sniff.example"},
      {"openssl s_client",
       {"openssl", "s_client", "-connect", "127.0.0.1:{port}", "-servername", "ossl.sniff.example"},
       "ossl.sniff.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hello = testutil::CaptureFirstBytes(c.argv, WholeRecord);
    // Checked again so that a short capture is reported as such and not as a sniffing error.
    ASSERT_TRUE(WholeRecord(hello)) << "got " << hello.size() << " bytes";
    auto r = SniffTLS(hello);
    ASSERT_TRUE(r.ok()) << r.err()->Error();
    EXPECT_EQ(r->domain, c.domain);
  }
}

}  // namespace
}  // namespace korrin::common::protocol::tls
