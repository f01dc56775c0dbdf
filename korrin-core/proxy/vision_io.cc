/*
 * Carries Vision over a connection: a writer that pads, a reader that unpads, and the switch of
 * both to the raw connection beneath the outer layers. VisionWriter switches at the start of the
 * write after its CommandDirect block, VisionReader at the end of the read that completed such a
 * block. Both work on a TrafficState, whose detector results decide how padding ends.
 * UnwrapRawConn finds the connection to switch to and hands back its counters, because raw traffic
 * no longer goes through the counting wrapper. RecordEndReader lengthens reads towards the end of
 * a TLS record.
 */
#include "proxy/vision_io.h"

#include <algorithm>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "proxy/encryption_layer.h"
#include "proxy/splice.h"
#include "transport/internet/finalmask/finalmask.h"
#include "transport/internet/proxy_protocol.h"
#include "transport/internet/reality/server_conn.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/stat/connection.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/uconn.h"
#include "transport/internet/unix_listener.h"

namespace korrin::proxy {
namespace {

namespace errors = common::errors;
namespace buf = common::buf;
namespace reality = transport::internet::reality;
namespace tls = transport::internet::tls;
using transport::internet::stat::CounterConnection;

// The connection underneath, owned by the wrapper: the alias keeps the
// wrapper, and so the socket, alive.
std::shared_ptr<common::net::Conn> Alias(const std::shared_ptr<common::net::Conn>& owner,
                                         common::net::Conn& inner) {
  return std::shared_ptr<common::net::Conn>(owner, &inner);
}

common::net::Conn* ThroughCounter(common::net::Conn* conn) {
  if (auto* c = dynamic_cast<CounterConnection*>(conn)) return c->Connection.get();
  return conn;
}

// Six bytes are a whole record header and at least one byte of body.
bool StartsAppData(const buf::BufferPtr& b) {
  return b && b->Len() >= 6 && b->Byte(0) == 0x17 && b->Byte(1) == 0x03 && b->Byte(2) == 0x03;
}

void Append(buf::MultiBuffer& mb, const std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) buf::MergeBytes(mb, bytes);
}

}  // namespace

// Peels from the outside in, so the order of the steps has to match the order of wrapping. A null
// conn comes back as it is, without counters.
RawConnection UnwrapRawConn(const std::shared_ptr<common::net::Conn>& conn) {
  RawConnection out{conn, nullptr, nullptr};
  if (!conn) return out;
  bool encrypted = false;
  if (auto* e = dynamic_cast<EncryptionLayer*>(out.Conn.get())) {
    if (auto inside = e->BypassTo()) {
      out.Conn = std::move(inside);
      encrypted = true;
    }
  }
  // An encryption layer that offers no bypass, either the outermost or one found beneath it, ends
  // the unwrapping: the layer itself is returned, with no counters.
  if (auto* e = dynamic_cast<EncryptionLayer*>(out.Conn.get()); e && !e->BypassTo()) {
    return {out.Conn, nullptr, nullptr};
  }
  if (auto* c = dynamic_cast<CounterConnection*>(out.Conn.get())) {
    out.ReadCounter = c->ReadCounter;
    out.WriteCounter = c->WriteCounter;
    out.Conn = c->Connection;
  }
  // After a bypassed encryption layer, a TLS or REALITY layer below it is left in place rather
  // than peeled.
  if (!encrypted) {
    if (auto* t = dynamic_cast<tls::Conn*>(out.Conn.get())) {
      out.Conn = t->NetConn();
    } else if (auto* f = dynamic_cast<tls::UConn*>(out.Conn.get())) {
      out.Conn = f->NetConn();
    } else if (auto* s = dynamic_cast<reality::Conn*>(out.Conn.get())) {
      out.Conn = Alias(out.Conn, s->raw());
    } else if (auto* u = dynamic_cast<reality::UConn*>(out.Conn.get())) {
      out.Conn = Alias(out.Conn, u->raw());
    }
  }
  out.Conn = transport::internet::finalmask::UnwrapTcpMask(out.Conn);
  if (auto* p = dynamic_cast<transport::internet::ProxyProtocolConn*>(out.Conn.get()))
    out.Conn = p->Inner();
  if (auto* w = dynamic_cast<transport::internet::UnixConnWrapper*>(out.Conn.get()))
    out.Conn = w->Inner();
  return out;
}

// After the switch the peer reads raw bytes, and a close_notify from the outer session would reach
// it as stream data. Null and other connection types are left alone.
void SuppressOuterCloseNotify(common::net::Conn* conn) {
  conn = ThroughCounter(conn);
  if (auto* t = dynamic_cast<tls::Conn*>(conn)) {
    t->SuppressCloseNotify();
  } else if (auto* f = dynamic_cast<tls::UConn*>(conn)) {
    f->SuppressCloseNotify();
  } else if (auto* u = dynamic_cast<reality::UConn*>(conn)) {
    u->SuppressCloseNotify();
  } else if (auto* s = dynamic_cast<reality::Conn*>(conn)) {
    s->SuppressCloseNotify();
  }
}

bool IsRAWTransportWithoutSecurity(common::net::Conn* conn) {
  conn = ThroughCounter(conn);
  if (!conn) return false;
  // Masks are looked through the way the raw copy would look through them.
  auto* masked = dynamic_cast<transport::internet::finalmask::TcpMaskConn*>(conn);
  // A mask whose Splice() is false ends the walk, and the checks below are then made on that mask.
  while (masked && masked->Splice()) {
    conn = masked->RawConn().get();
    masked = dynamic_cast<transport::internet::finalmask::TcpMaskConn*>(conn);
  }
  return dynamic_cast<transport::internet::ProxyProtocolConn*>(conn) ||
         dynamic_cast<transport::internet::SocketConn*>(conn) ||
         dynamic_cast<transport::internet::UnixConnWrapper*>(conn);
}

// writeOnceUserUUID_ is filled through state_, so state must not be null and state_ has to be
// declared before it: members are initialised in declaration order.
VisionWriter::VisionWriter(std::shared_ptr<buf::Writer> w, std::shared_ptr<TrafficState> state,
                           bool uplink, Context ctx, std::shared_ptr<common::net::Conn> conn,
                           PaddingSeed seed)
    : writer_(std::move(w)),
      state_(std::move(state)),
      ctx_(std::move(ctx)),
      uplink_(uplink),
      conn_(std::move(conn)),
      writeOnceUserUUID_(state_->UserUUID.begin(), state_->UserUUID.end()),
      seed_(seed) {}

error VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  TrafficState& s = *state_;
  VisionHalf& h = s.Writer(uplink_);
  // The flag was set by an earlier write, whose CommandDirect block still had to go out through
  // the old writer. It is cleared so that the switch happens once; direct_ remembers it for
  // CloseWrite.
  if (h.WriterDirectCopy) {
    SuppressOuterCloseNotify(conn_.get());
    RawConnection raw = UnwrapRawConn(conn_);
    writer_ = buf::NewWriter(raw.Conn);
    directWriteCounter_ = raw.WriteCounter;
    h.WriterDirectCopy = false;
    direct_ = true;
  }
  if (direct_) raw_ += mb.Len();
  if (!mb.IsEmpty() && directWriteCounter_) directWriteCounter_->Add(mb.Len());
  // Runs before padding, because the detector needs the plain handshake bytes and its result
  // already steers this write.
  if (s.NumberOfPacketToFilter.load(std::memory_order_relaxed) > 0) VisionFilterTls(mb, s, ctx_);

  if (h.IsPadding) {
    // A lone null buffer asks for an empty block: the id if still unsent, a header and padding.
    // Padding stays on afterwards.
    if (mb.size() == 1 && !mb[0]) {
      mb[0] = VisionPadding(nullptr, CommandContinue, writeOnceUserUUID_, true, ctx_, seed_);
    } else {
      const bool complete = IsCompleteRecord(mb);
      mb = ReshapeMultiBuffer(ctx_, mb);
      bool longPadding = s.IsTLS.load(std::memory_order_relaxed);
      const std::size_t n = mb.size();
      for (std::size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        const bool direct = s.EnableDirectCopy.load(std::memory_order_relaxed);
        const std::uint8_t finalCommand = direct ? CommandDirect : CommandEnd;
        // Inner application data has begun, so padding ends with this write. If a record was split
        // in two and only the first buffer starts with a record header, that one goes out here
        // with CommandContinue and clears IsPadding; the second takes the path at the bottom of
        // the loop, where last and !IsPadding give it finalCommand.
        if (s.IsTLS.load(std::memory_order_relaxed) && complete && StartsAppData(mb[i])) {
          if (direct) h.WriterDirectCopy = true;
          mb[i] = VisionPadding(std::move(mb[i]), last ? finalCommand : CommandContinue,
                                writeOnceUserUUID_, true, ctx_, seed_);
          h.IsPadding = false;
          longPadding = false;
          continue;
        }
        // No server hello seen and the shared budget nearly used up: padding ends here. Buffers
        // after this one go out bare, which fits CommandEnd, since VisionUnpadding passes on what
        // follows the final block.
        if (!s.IsTLS12orAbove.load(std::memory_order_relaxed) &&
            s.NumberOfPacketToFilter.load(std::memory_order_relaxed) <= 1) {
          h.IsPadding = false;
          mb[i] = VisionPadding(std::move(mb[i]), CommandEnd, writeOnceUserUUID_, longPadding,
                                ctx_, seed_);
          break;
        }
        const std::uint8_t cmd = last && !h.IsPadding ? finalCommand : CommandContinue;
        mb[i] = VisionPadding(std::move(mb[i]), cmd, writeOnceUserUUID_, longPadding, ctx_, seed_);
      }
    }
  }
  return writer_->WriteMultiBuffer(std::move(mb));
}

error VisionWriter::CloseWrite() {
  // WriterDirectCopy still set means the direct block was made but no write has followed it. The
  // peer turns to raw reading after that block, so the end of the stream has to be signalled on
  // the raw connection.
  if (direct_ || state_->Writer(uplink_).WriterDirectCopy) {
    SuppressOuterCloseNotify(conn_.get());
    return common::net::CloseWrite(UnwrapRawConn(conn_).Conn.get());
  }
  return common::net::CloseWrite(conn_.get());
}

RecordEndReader::RecordEndReader(std::shared_ptr<buf::Reader> r,
                                 std::shared_ptr<TrafficState> state, bool uplink)
    : reader_(std::move(r)), state_(std::move(state)), uplink_(uplink) {}

void RecordEndReader::Observe(const buf::MultiBuffer& mb) {
  if (Active()) Track(mb);
}

// header_ is the index of the next header byte and body_ the bytes left of the current record;
// both live across calls, so a record may be cut anywhere. After 17 03 03 00 05 the next five
// bytes are skipped as body. Once a header does not look like TLS, lost_ stops the tracking.
void RecordEndReader::Track(const buf::MultiBuffer& mb) {
  for (const auto& b : mb) {
    if (!b) continue;
    const auto bytes = b->Bytes();
    std::size_t i = 0;
    while (i < bytes.size() && !lost_) {
      if (body_ > 0) {
        const auto skip = std::min<std::size_t>(static_cast<std::size_t>(body_), bytes.size() - i);
        i += skip;
        body_ -= static_cast<std::int64_t>(skip);
        continue;
      }
      const std::uint8_t v = bytes[i++];
      switch (header_) {
        case 0:
          lost_ = v < 0x14 || v > 0x18;
          break;  // change_cipher_spec .. heartbeat
        case 1:
          lost_ = v != 0x03;
          break;
        case 2:
          lost_ = v > 0x04;
          break;
        case 3:
          length_ = static_cast<std::uint16_t>(v << 8);
          break;
        case 4:
          length_ |= v;
          break;
      }
      if (++header_ == 5) {
        header_ = 0;
        body_ = length_;
      }
    }
  }
}

buf::ReadResult RecordEndReader::Next() {
  // Stashed bytes go first, together with the error that came with them, or the stream would be
  // out of order.
  if (stash_.IsEmpty() && !stashErr_) return reader_->ReadMultiBuffer();
  buf::ReadResult r{std::move(stash_), std::move(stashErr_)};
  stash_ = {};
  stashErr_ = nullptr;
  return r;
}

buf::ReadResult RecordEndReader::ReadMultiBuffer() {
  buf::ReadResult r = Next();
  if (!Active()) return r;
  Track(r.mb);
  while (!r.err && !lost_ && Owed() > 0) {
    buf::ReadResult n = Next();
    // An empty read without an error would otherwise keep this loop spinning.
    if (n.mb.IsEmpty() && !n.err) break;
    buf::MultiBuffer take;
    for (std::int64_t want = Owed(); want > 0 && !n.mb.IsEmpty();) {
      buf::MultiBuffer part = buf::SplitSize(n.mb, static_cast<std::int32_t>(want));
      want -= part.Len();
      buf::MergeMulti(take, part);
    }
    Track(take);
    buf::MergeMulti(r.mb, take);
    // Bytes past the owed amount wait for a later turn, and the error waits with them so that it
    // is not seen before they are. With 20 bytes owed and 50 read, 20 are added here and 30 are
    // stashed.
    if (!n.mb.IsEmpty()) {
      stash_ = std::move(n.mb);
      stashErr_ = std::move(n.err);
    } else {
      r.err = std::move(n.err);
    }
  }
  return r;
}

VisionReader::VisionReader(std::shared_ptr<buf::Reader> r, std::shared_ptr<TrafficState> state,
                           bool uplink, Context ctx, std::shared_ptr<common::net::Conn> conn,
                           TLSBuffers buffers)
    : reader_(std::move(r)),
      state_(std::move(state)),
      ctx_(std::move(ctx)),
      uplink_(uplink),
      conn_(std::move(conn)),
      buffers_(std::move(buffers)) {}

buf::ReadResult VisionReader::ReadMultiBuffer() {
  buf::ReadResult res = reader_->ReadMultiBuffer();
  if (res.mb.IsEmpty()) return res;
  TrafficState& s = *state_;
  VisionHalf& h = s.Reader(uplink_);
  if (h.ReaderDirectCopy) {
    if (directReadCounter_) directReadCounter_->Add(res.mb.Len());
    return res;
  }
  if (h.WithinPaddingBuffers || s.NumberOfPacketToFilter.load(std::memory_order_relaxed) > 0) {
    buf::MultiBuffer out;
    out.reserve(res.mb.size());
    for (auto& b : res.mb) {
      buf::BufferPtr got = VisionUnpadding(std::move(b), s, uplink_, ctx_);
      if (got && !got->IsEmpty()) out.push_back(std::move(got));
    }
    res.mb = std::move(out);
    // The command is known before the block's content has arrived, so the content and padding
    // counts are checked first. CurrentCommand starts at 0, CommandContinue, which keeps unpadding
    // on until a block says otherwise.
    if (h.RemainingContent > 0 || h.RemainingPadding > 0 || h.CurrentCommand == CommandContinue) {
      h.WithinPaddingBuffers = true;
    } else if (h.CurrentCommand == CommandEnd) {
      h.WithinPaddingBuffers = false;
    } else if (h.CurrentCommand == CommandDirect) {
      h.WithinPaddingBuffers = false;
      h.ReaderDirectCopy = true;
    } else {
      errors::LogDebug(ctx_, "VisionRead unknown command ", h.CurrentCommand, " ", res.mb.Len());
    }
  }
  if (s.NumberOfPacketToFilter.load(std::memory_order_relaxed) > 0) VisionFilterTls(res.mb, s, ctx_);
  // Reached with the flag set only in the read that set it: later calls return at the check near
  // the top and read from the raw connection.
  if (h.ReaderDirectCopy) {
    // What the outer layer already took off the socket comes first, in order.
    if (buffers_.TakeInput) Append(res.mb, buffers_.TakeInput());
    if (buffers_.TakeRawInput) Append(res.mb, buffers_.TakeRawInput());
    buffers_ = {};
    SuppressOuterCloseNotify(conn_.get());
    RawConnection raw = UnwrapRawConn(conn_);
    directReadCounter_ = raw.ReadCounter;
    reader_ = buf::NewReader(raw.Conn);
  }
  return res;
}

// A null timer or counter leaves its option out. A copy error comes back wrapped, with the cause
// as its base.
error ReadV(const Context& ctx, buf::Reader& r, buf::Writer& w,
            common::signal::ActivityUpdater* timer, std::shared_ptr<common::stats::Counter> counter) {
  errors::LogDebug(ctx, "CopyRawConn (maybe) readv");
  std::vector<buf::CopyOption> options;
  if (timer) options.push_back(buf::UpdateActivity(*timer));
  if (counter) options.push_back(buf::AddToStatCounter(std::move(counter)));
  if (error e = buf::Copy(r, w, options)) return errors::New("failed to process response")->Base(e);
  return nullptr;
}

error CopyRawConnIfExist(const Context& ctx, const std::shared_ptr<common::net::Conn>& conn,
                         buf::Writer& w, common::signal::ActivityUpdater* timer) {
  RawConnection raw = UnwrapRawConn(conn);
  // A server's downlink may end in the kernel; its uplink reads the outer connection.
  if (auto h = SpliceHandoffFromContext(ctx); h && h->Outer() != conn.get() && raw.Conn) {
    // Taken only when the handoff's outer connection is not conn itself; otherwise the copy falls
    // through to ReadV.
    if (error e = CopyThenSplice(ctx, *h, raw.Conn, w, timer, raw.ReadCounter))
      return errors::New("failed to process response")->Base(e);
    return nullptr;
  }
  auto r = buf::NewReader(raw.Conn);
  return ReadV(ctx, *r, w, timer, raw.ReadCounter);
}

}  // namespace korrin::proxy
