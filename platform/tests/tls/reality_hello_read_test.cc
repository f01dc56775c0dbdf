// Framing a REALITY client's hello out of the first records: every record
// must be a handshake record of a sane length, whichever reads carry it.

#include <gtest/gtest.h>

#include "platform/tls/presets.h"
#include "platform/tls/reality_server.h"
#include "testutil/memory_transport.h"

namespace tivane::platform::tls {
namespace {

using testing::MemoryTransport;

Bytes RecordOf(uint8_t type, ByteSpan body) {
  Bytes r = {type, 3, 1, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RealityHelloRead, FramesTheHelloAndRefusesWhatIsNotOne) {
  auto built = BuildClientHello(PlainSpec(), {"example.com"});
  ASSERT_TRUE(built.ok());
  const Bytes hello = built->raw();
  ByteSpan h(hello);
  const Bytes first = RecordOf(22, h.first(100)), second = RecordOf(22, h.subspan(100));
  const uint8_t alert[2] = {2, 40};
  Bytes with_trailer = hello;
  with_trailer.push_back(0);
  const Bytes oversize = {22, 3, 1, 0x40, 0x01};
  struct Case {
    const char* name;
    Bytes input;
    Code want;  // kOk: the hello comes out whole
    const char* text;
  };
  const Case cases[] = {
      {"one record", RecordOf(22, hello), Code::kOk, ""},
      {"two records", Concat({first, second}), Code::kOk, ""},
      // The second record came in the same read as the first: still checked.
      {"alert as the second record", Concat({first, RecordOf(21, alert)}), Code::kUnexpectedMessage,
       "not a handshake record"},
      {"not a handshake record", RecordOf(23, hello), Code::kUnexpectedMessage, "not a handshake record"},
      {"empty record", Concat({first, RecordOf(22, {})}), Code::kDecode, "bad record length"},
      {"record over 2^14", oversize, Code::kDecode, "bad record length"},
      {"not a ClientHello", RecordOf(22, Bytes{2, 0, 0, 1, 0}), Code::kUnexpectedMessage, "not a ClientHello"},
      {"bytes after the hello", RecordOf(22, with_trailer), Code::kUnexpectedMessage, "data after the ClientHello"},
      {"ends early", first, Code::kIo, "the client closed before its hello"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{64}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      MemoryTransport t(c.input, chunk);
      Bytes read;
      auto got = ReadClientHelloMessage(t, read);
      if (c.want == Code::kOk) {
        ASSERT_TRUE(got.ok()) << got.err().ToString();
        EXPECT_EQ(*got, hello);
        EXPECT_EQ(read, c.input);  // every byte taken is kept for a fallback relay
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.err().code(), c.want) << got.err().ToString();
        EXPECT_EQ(got.err().message(), c.text);
      }
    }
  }
}

}  // namespace
}  // namespace tivane::platform::tls
