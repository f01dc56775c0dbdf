/*
 * Checks two recognisers of BitTorrent traffic, one for the TCP handshake and one for uTP packets.
 * Builders assemble well-formed input field by field, and the tests then shorten or alter it. Each
 * result must fall into one of three outcomes: recognised, refused, or too short to decide. The
 * last two are separate errors, and the tests hold them apart.
 */
#include "common/protocol/bittorrent/bittorrent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "platform/bytes/byte_writer.h"

namespace korrin::common::protocol::bittorrent {
namespace {

using tivane::platform::bytes::ByteWriter;
using Bytes = std::vector<std::uint8_t>;

// A BEP 3 handshake: pstrlen, pstr, 8 reserved bytes, info hash, peer id.
Bytes Handshake() {
  Bytes out;
  ByteWriter w(out);
  // 19 is the length of the text that follows, so length byte and text fill the first 20 of the 68
  // bytes.
  w.U8(19);
  w.Text("BitTorrent protocol");
  w.Zeros(8);
  w.Zeros(20);
  w.Text("-TR3000-123456789012");
  return out;
}

struct Ext {
  std::uint8_t type;
  Bytes body;
};

// A BEP 29 packet: type/version, first extension type, connection id,
// timestamp, timestamp difference, window, seq, ack, then the extensions.
Bytes Utp(std::uint8_t type_version, std::uint32_t ts_diff, const std::vector<Ext>& exts,
          std::size_t payload = 0) {
  Bytes out;
  ByteWriter w(out);
  w.U8(type_version);
  // Extensions form a chain in which each type is stored ahead of its own entry: the header names
  // the first, and every entry names its successor, with 0 as the end. A selective ack of 8 bytes
  // followed by 8 extension bits is 20 + 10 + 10 = 40 bytes long.
  w.U8(exts.empty() ? 0 : exts[0].type);
  w.U16(0x1234);
  w.U32(0xdeadbeef);
  w.U32(ts_diff);
  w.U32(0x00100000);
  w.U16(1);
  w.U16(0);
  for (std::size_t i = 0; i < exts.size(); ++i) {
    w.U8(i + 1 < exts.size() ? exts[i + 1].type : 0);
    w.U8(static_cast<std::uint8_t>(exts[i].body.size()));
    w.Bytes(exts[i].body);
  }
  w.Zeros(payload);
  return out;
}

TEST(BittorrentSniffTest, Handshake) {
  Bytes hs = Handshake();
  auto r = SniffBittorrent(hs);
  ASSERT_TRUE(r.ok());
  EXPECT_STREQ(r->Protocol(), "bittorrent");
  EXPECT_EQ(r->Domain(), "");
  EXPECT_TRUE(SniffBittorrent(std::span(hs).first(20)).ok());  // the 20th byte decides
  EXPECT_EQ(SniffBittorrent(std::span(hs).first(19)).err(), ErrNotEnoughInfo());
  Bytes bad = hs;
  // Index 19 is the final letter of the protocol text, so the comparison has to reach the last
  // byte and respect case.
  bad[19] = 'L';
  EXPECT_EQ(SniffBittorrent(bad).err(), ErrNotBittorrentHeader());
  Bytes http(40, 'G');
  EXPECT_EQ(SniffBittorrent(http).err(), ErrNotBittorrentHeader());
  EXPECT_EQ(ErrNotBittorrentHeader()->Error(), "common/protocol/bittorrent: not bittorrent header");
}

TEST(UtpSniffTest, Table) {
  const Bytes sack4(4, 0xff), sack8(8, 0x0f), bits8(8, 0);
  struct Case {
    const char* name;
    Bytes packet;
    bool recognised;
  };
  // The length byte still says 4 while three bytes remain. This counts as a refusal, not as a
  // request for more input.
  Bytes cut_ext = Utp(0x41, 0, {{1, sack4}});
  cut_ext.pop_back();
  // The first byte holds the packet type in its high half and the version in its low half: 0x41 is
  // a version 1 SYN, 0x01 a data packet, 0x42 a version 2 SYN.
  const Case cases[] = {
      {"plain syn", Utp(0x41, 0, {}), true},
      {"selective ack of 4", Utp(0x41, 0, {{1, sack4}}), true},
      {"selective ack of 8 then extension bits", Utp(0x41, 0, {{1, sack8}, {2, bits8}}), true},
      {"payload after the chain", Utp(0x41, 0, {}, 1), false},
      {"selective ack of 6", Utp(0x41, 0, {{1, Bytes(6, 0)}}), false},
      {"selective ack of 0", Utp(0x41, 0, {{1, {}}}), false},
      {"extension bits of 4", Utp(0x41, 0, {{2, sack4}}), false},
      {"unknown extension", Utp(0x41, 0, {{3, sack4}}), false},
      {"extension cut short", cut_ext, false},
      {"data packet", Utp(0x01, 0, {}), false},
      {"version 2 syn", Utp(0x42, 0, {}), false},
      {"non-zero timestamp difference", Utp(0x41, 7, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffUTP(c.packet);
    if (c.recognised) {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_STREQ(r->Protocol(), "bittorrent");
    } else {
      EXPECT_EQ(r.err(), ErrNotBittorrentHeader());
    }
  }
  const Bytes syn = Utp(0x41, 0, {});
  // The fixed header takes 20 bytes, so one byte less leaves the matter open even though what is
  // there is valid.
  EXPECT_EQ(SniffUTP(std::span(syn).first(19)).err(), ErrNotEnoughInfo());
}

}  // namespace
}  // namespace korrin::common::protocol::bittorrent
