/*
 * Speaks enough HTTP/2 to send GET requests over one connection and collect their bodies, shaped
 * by a browser profile. Start must succeed before Get is used, since it sends the preface and
 * launches the reader thread that completes requests. Get registers a stream, writes its HEADERS
 * and sleeps on changed_; ReadLoop hands each frame to Handle, which fills the stream and wakes
 * the waiter. write_mu_ covers writing and mu_ the streams and end state; where both are held,
 * write_mu_ is taken first.
 */
#include "transport/internet/reality/h2_client.h"

#include <algorithm>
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
// Bit 1 depends on the frame type: END_STREAM on DATA and HEADERS, ACK on SETTINGS and PING.
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20;
constexpr uint16_t kInitialWindowSize = 4;
constexpr uint32_t kDefaultWindow = 65535;
constexpr size_t kMaxFrame = 16384;  // no profile raises it

// Chrome's, as it has sent them since version 106: no MAX_CONCURRENT_STREAMS,
// an exclusive dependency on the root with weight 256, and the header order
// of a navigation.
const H2Profile kChrome = {
    {{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}},
    15663105,
    {":method", ":authority", ":scheme", ":path"},
    true,
    true,
    255,
    {"cache-control", "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform", "dnt",
     "upgrade-insecure-requests", "user-agent", "accept", "sec-fetch-site", "sec-fetch-mode",
     "sec-fetch-user", "sec-fetch-dest", "referer", "accept-encoding", "accept-language", "cookie",
     "priority"},
};

const H2Profile kFirefox = {
    {{1, 65536}, {2, 0}, {4, 131072}, {5, 16384}},
    12517377,
    {":method", ":path", ":authority", ":scheme"},
    true,
    false,
    41,
    {"user-agent", "accept", "accept-language", "accept-encoding", "referer", "dnt", "cookie",
     "upgrade-insecure-requests", "sec-fetch-dest", "sec-fetch-mode", "sec-fetch-site",
     "sec-fetch-user", "priority"},
};

// Safari turns RFC 7540 priorities off (setting 9) and sends none.
const H2Profile kSafari = {
    {{2, 0}, {3, 100}, {4, 2097152}, {9, 1}},
    10420225,
    {":method", ":scheme", ":authority", ":path"},
    false,
    false,
    0,
    {"accept", "sec-fetch-site", "cookie", "sec-fetch-dest", "accept-language", "sec-fetch-mode",
     "user-agent", "referer", "accept-encoding", "priority"},
};

// OkHttp, the Android fingerprint's client.
const H2Profile kOkHttp = {
    {{4, 16777216}},      16711681, {":method", ":path", ":authority", ":scheme"}, false, false, 0,
    kChrome.header_order,
};

// HPACK integer with a 7-bit prefix; first supplies the top bit. Values under 127 fit in one byte,
// larger ones continue in groups of 7 bits, lowest first: 300 leaves 173 after the prefix and
// becomes 7f ad 01.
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
void HpackField(std::string& out, std::string_view name, const std::string& value) {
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

std::string FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  // The frame length has 24 bits, so the top byte of the big-endian number is cut off: 300 is sent
  // as 00 01 2c.
  std::string f = U32(static_cast<uint32_t>(payload.size())).substr(1);
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f += U32(stream & 0x7fffffff);
  f += payload;
  return f;
}

}  // namespace

// The profiles have static storage, which matters because H2Client keeps the reference.
const H2Profile& H2ProfileFor(std::string_view client) {
  if (client == "Firefox") return kFirefox;
  if (client == "Safari" || client == "iOS") return kSafari;
  if (client == "Android") return kOkHttp;
  return kChrome;
}

H2Client::H2Client(common::net::Conn& conn, std::string authority, std::chrono::milliseconds idle,
                   const H2Profile& profile)
    : conn_(conn), authority_(std::move(authority)), idle_(idle), profile_(profile) {
  for (const auto& [id, value] : profile_.settings) {
    if (id == kInitialWindowSize) window_ = value;
  }
  // HTTP/2 starts the connection window at 65535 whatever SETTINGS say, and only a window update
  // raises it. With kChrome that gives 65535 + 15663105 = 15728640.
  conn_window_ = kDefaultWindow + profile_.window_update;
}

H2Client::~H2Client() = default;

error H2Client::WriteFrame(uint8_t type, uint8_t flags, uint32_t stream,
                           const std::string& payload) {
  std::string f = FrameBytes(type, flags, stream, payload);
  return conn_.Write({reinterpret_cast<const uint8_t*>(f.data()), f.size()}).err;
}

error H2Client::Send(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  tivane::platform::sync::MutexLock lock(write_mu_);
  return WriteFrame(type, flags, stream, payload);
}

// The deadline is renewed once per frame, so header and payload share one idle_ period. Running
// out of it is a read error, which ends ReadLoop.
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
  // Checked before the resize, so a length announced by the peer cannot force a large allocation.
  if (len > kMaxFrame) return New("HTTP/2 frame of ", len, " bytes");
  f.stream = stream & 0x7fffffff;
  f.payload.resize(len);
  if (len > 0) {
    r = io::ReadFull(conn_, {reinterpret_cast<uint8_t*>(f.payload.data()), len});
    if (r.err) return r.err;
  }
  return f;
}

error H2Client::Start() {
  // Preface, SETTINGS and the window update leave together, as a browser's do.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string settings;
  for (const auto& [id, value] : profile_.settings) {
    settings.push_back(static_cast<char>(id >> 8));
    settings.push_back(static_cast<char>(id));
    settings += U32(value);
  }
  out += FrameBytes(kSettings, 0, 0, settings);
  if (profile_.window_update) out += FrameBytes(kWindowUpdate, 0, 0, U32(profile_.window_update));
  {
    tivane::platform::sync::MutexLock lock(write_mu_);
    if (error e = conn_.Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).err)
      return e;
  }
  // Started only after the preface was written; if that fails there is no reader, and Drain
  // returns at once.
  reader_ = std::jthread([this] { ReadLoop(); });
  return nullptr;
}

// An error returned from here ends the connection for every waiting Get. A stream reset is
// therefore stored in its own stream instead, and the others go on.
error H2Client::Handle(Frame& f) {
  if (f.type == kSettings && !(f.flags & kAck)) return Send(kSettings, kAck, 0, "");
  if (f.type == kPing && !(f.flags & kAck)) return Send(kPing, kAck, 0, f.payload);
  if (f.type == kGoAway) return New("HTTP/2 GOAWAY");
  // The peer's window updates are dropped here too: requests carry no DATA, so there is no send
  // window to track.
  if (f.stream == 0 || (f.type != kData && f.type != kHeaders && f.type != kRstStream))
    return nullptr;
  if (f.type == kData && (f.flags & kPadded)) {
    tivane::platform::bytes::ByteReader data(
        {reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size()});
    uint8_t pad = 0;
    // Keeps the subtraction below from wrapping. In a 10-byte payload a pad of 3 leaves 6 bytes of
    // body and a pad of 9 leaves none, while 10 is refused.
    if (!data.ReadU8(pad) || pad >= f.payload.size()) return New("HTTP/2 bad padding");
  }
  // Flow control counts the whole frame, padding included.
  const auto used = static_cast<uint32_t>(f.type == kData ? f.payload.size() : 0);
  // Decided under mu_ but sent after its release: Get takes mu_ while holding write_mu_, so
  // sending inside the lock could deadlock.
  uint32_t stream_update = 0;
  {
    tivane::platform::sync::MutexLock lock(mu_);
    auto it = streams_.find(f.stream);
    if (it != streams_.end() && !it->second.done) {
      Stream& s = it->second;
      if (f.type == kRstStream) {
        s.err = New("HTTP/2 stream reset");
        s.done = true;
      } else {
        if (f.type == kData) {
          std::string_view p = f.payload;
          if (f.flags & kPadded) p = p.substr(1, p.size() - 1 - static_cast<uint8_t>(p[0]));
          // Bytes beyond the bound are discarded yet still counted in unacked, so the peer can go
          // on sending until the stream ends.
          size_t room = kMaxSpiderBody - s.body.size();
          s.body.append(p.substr(0, std::min(room, p.size())));
          s.unacked += used;
        }
        if (f.flags & kEndStream) s.done = true;
        // Like a browser: the window is given back once half of it is used.
        if (!s.done && s.unacked >= window_ / 2) {
          // With a window of 6291456 this is reached at 3145728 bytes. A finished stream gets no
          // update, as nothing more is due on it.
          stream_update = s.unacked;
          s.unacked = 0;
        }
      }
      if (s.done) changed_.notify_all();
    }
  }
  // Counts DATA for finished or unknown streams as well, since the peer charged it to the shared
  // window; skipping it would shrink that window until all streams stall.
  conn_unacked_ += used;
  if (conn_unacked_ >= conn_window_ / 2) {
    uint32_t inc = conn_unacked_;
    conn_unacked_ = 0;
    if (error e = Send(kWindowUpdate, 0, 0, U32(inc))) return e;
  }
  if (stream_update) return Send(kWindowUpdate, 0, f.stream, U32(stream_update));
  return nullptr;
}

void H2Client::ReadLoop() {
  error why;
  for (;;) {
    auto f = ReadFrame();
    if (!f.ok()) {
      why = f.err();
      break;
    }
    if (error e = Handle(*f)) {
      why = e;
      break;
    }
  }
  tivane::platform::sync::MutexLock lock(mu_);
  // Wakes the Gets still waiting with this error; a later Get finds ended_ set and fails before it
  // writes.
  ended_ = why ? why : New("HTTP/2 connection ended");
  stopped_ = true;
  changed_.notify_all();
}

Result<std::string> H2Client::Get(const std::string& path,
                                  const common::utils::HttpHeader& header) {
  std::string block;
  if (profile_.priority) {
    block += U32(profile_.exclusive ? 0x80000000u : 0);
    block.push_back(static_cast<char>(profile_.weight));
  }
  for (std::string_view pseudo : profile_.pseudo_order) {
    if (pseudo == ":method") HpackField(block, pseudo, "GET");
    if (pseudo == ":authority") HpackField(block, pseudo, authority_);
    if (pseudo == ":scheme") HpackField(block, pseudo, "https");
    if (pseudo == ":path") HpackField(block, pseudo, path.empty() ? "/" : path);
  }
  std::vector<std::pair<std::string, const std::vector<std::string>*>> fields;
  for (const auto& [name, values] : header) fields.emplace_back(Lower(name), &values);
  const auto& order = profile_.header_order;
  auto rank = [&](const std::string& name) {
    // A name missing from the profile ranks as order.size() and sorts last; the stable sort keeps
    // such names in the order of the header map.
    return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  for (const auto& [name, values] : fields) {
    for (const std::string& v : *values) HpackField(block, name, v);
  }
  // The block must fit one HEADERS frame, because END_HEADERS is always set and no CONTINUATION is
  // sent.
  if (block.size() > kMaxFrame) return New("request headers too long");
  const uint8_t flags = kEndStream | kEndHeaders | (profile_.priority ? kPriority : 0);
  uint32_t id = 0;
  {
    tivane::platform::sync::MutexLock wlock(write_mu_);
    // The id is taken and its frame written under one lock, as HTTP/2 wants new stream ids to rise
    // on the wire: 1, then 3, then 5.
    id = next_stream_;
    next_stream_ += 2;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      if (ended_) return ended_;
      // The entry must exist before the request leaves, or Handle would drop a quick response as
      // one for an unknown stream.
      streams_[id];
    }
    if (error e = WriteFrame(kHeaders, flags, id, block)) {
      tivane::platform::sync::MutexLock lock(mu_);
      streams_.erase(id);
      return e;
    }
  }
  tivane::platform::sync::MutexLock lock(mu_);
  changed_.wait(lock, [&]() REQUIRES(mu_) { return streams_[id].done || ended_; });
  Stream s = std::move(streams_[id]);
  streams_.erase(id);
  // done is tested before ended_ is used, so a response completed just before the connection ended
  // is still returned.
  if (!s.done) return ended_;
  if (s.err) return s.err;
  return std::move(s.body);
}

void H2Client::Drain() {
  if (!reader_.joinable()) return;
  tivane::platform::sync::MutexLock lock(mu_);
  // The idle deadline bounds this wait only on a quiet connection; a peer that keeps sending
  // frames prolongs it.
  changed_.wait(lock, [&]() REQUIRES(mu_) { return stopped_; });
}

}  // namespace korrin::transport::internet::reality
