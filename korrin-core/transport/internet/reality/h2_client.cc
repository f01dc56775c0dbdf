#include "transport/internet/reality/h2_client.h"

#include <cctype>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/net/conn.h"
#include "platform/bytes/byte_reader.h"
#include "transport/internet/reality/spider.h"

namespace korrin::transport::internet::reality {
namespace {

using common::errors::New;

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoAway = 7, kWindowUpdate = 8;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8;
constexpr size_t kMaxFrame = 16384;  // the default we never raise

void HpackInt(std::string& out, size_t v, uint8_t first) {
  if (v < 127) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | 127));
  for (v -= 127; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
}

// Literal without indexing, plain strings: no table state to keep.
void HpackField(std::string& out, const std::string& name, const std::string& value) {
  out.push_back(0);
  HpackInt(out, name.size(), 0);
  out += name;
  HpackInt(out, value.size(), 0);
  out += value;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

error H2Client::WriteFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f = U32(static_cast<uint32_t>(payload.size())).substr(1);
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f += U32(stream & 0x7fffffff);
  f += payload;
  auto r = conn_.Write({reinterpret_cast<const uint8_t*>(f.data()), f.size()});
  return r.err;
}

Result<H2Client::Frame> H2Client::ReadFrame() {
  (void)conn_.SetReadDeadline(common::clock::System().Now() + idle_);
  uint8_t h[9];
  auto r = io::ReadFull(conn_, h);
  if (r.err) return r.err;
  tivane::platform::bytes::ByteReader head(h);
  uint32_t len24 = 0, stream = 0;
  Frame f;
  // All nine bytes are there: the reads cannot fail.
  head.ReadU24(len24);
  head.ReadU8(f.type);
  head.ReadU8(f.flags);
  head.ReadU32(stream);
  size_t len = len24;
  if (len > kMaxFrame) return New("HTTP/2 frame of ", len, " bytes");
  f.stream = stream & 0x7fffffff;
  f.payload.resize(len);
  if (len > 0) {
    r = io::ReadFull(conn_, {reinterpret_cast<uint8_t*>(f.payload.data()), len});
    if (r.err) return r.err;
  }
  return f;
}

error H2Client::Answer(const Frame& f) {
  if (f.type == kSettings && !(f.flags & kAck)) return WriteFrame(kSettings, kAck, 0, "");
  if (f.type == kPing && !(f.flags & kAck)) return WriteFrame(kPing, kAck, 0, f.payload);
  if (f.type == kGoAway) return New("HTTP/2 GOAWAY");
  return nullptr;
}

error H2Client::Start() {
  static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  auto r = conn_.Write({reinterpret_cast<const uint8_t*>(kPreface.data()), kPreface.size()});
  if (r.err) return r.err;
  return WriteFrame(kSettings, 0, 0, "");
}

Result<std::string> H2Client::Get(const std::string& path, const common::utils::HttpHeader& header) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t id = next_stream_;
  next_stream_ += 2;
  std::string block;
  HpackField(block, ":method", "GET");
  HpackField(block, ":scheme", "https");
  HpackField(block, ":authority", authority_);
  HpackField(block, ":path", path.empty() ? "/" : path);
  for (const auto& [name, values] : header) {
    for (const std::string& v : values) HpackField(block, Lower(name), v);
  }
  if (block.size() > kMaxFrame) return New("request headers too long");
  if (error e = WriteFrame(kHeaders, kEndStream | kEndHeaders, id, block)) return e;
  std::string body;
  for (;;) {
    auto f = ReadFrame();
    if (!f.ok()) return f.err();
    if (error e = Answer(*f)) return e;
    if (f->stream != id) continue;
    if (f->type == kRstStream) return New("HTTP/2 stream reset");
    if (f->type == kData) {
      if (f->flags & kPadded) {
        tivane::platform::bytes::ByteReader data(
            {reinterpret_cast<const uint8_t*>(f->payload.data()), f->payload.size()});
        uint8_t pad = 0;
        if (!data.ReadU8(pad) || pad >= f->payload.size()) return New("HTTP/2 bad padding");
        f->payload = f->payload.substr(1, f->payload.size() - 1 - pad);
      }
      size_t room = kMaxSpiderBody - body.size();
      body.append(f->payload, 0, std::min(room, f->payload.size()));
      if (!f->payload.empty()) {
        // Keep the site sending: give back what this frame used.
        std::string inc = U32(static_cast<uint32_t>(f->payload.size()));
        if (error e = WriteFrame(kWindowUpdate, 0, 0, inc)) return e;
        if (!(f->flags & kEndStream)) {
          if (error e = WriteFrame(kWindowUpdate, 0, id, inc)) return e;
        }
      }
    }
    if ((f->type == kData || f->type == kHeaders) && (f->flags & kEndStream)) return body;
  }
}

void H2Client::Drain() {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    auto f = ReadFrame();
    if (!f.ok() || Answer(*f)) return;
  }
}

}  // namespace korrin::transport::internet::reality
