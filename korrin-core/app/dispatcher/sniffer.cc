/*
 * Finds a flow's protocol and host name from its first bytes or from the address it targets.
 * SniffFlow asks the metadata sniffers once, then lets CachedReader gather bytes round by round
 * while Sniffer tries its content sniffers on everything gathered so far. Candidates that rule
 * themselves out are dropped between rounds, so a Sniffer serves a single flow. The gathered bytes
 * stay in CachedReader and come out first when the flow is read afterwards.
 */
#include "app/dispatcher/sniffer.h"

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "common/protocol/bittorrent/bittorrent.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/quic/sniff.h"
#include "common/protocol/sniff_errors.h"
#include "common/protocol/tls/sniff.h"
#include "common/session/session.h"
#include "core/core.h"
#include "features/dns/dns.h"

namespace korrin::app::dispatcher::sniffing {
namespace {

namespace net = common::net;
namespace proto = common::protocol;

// Errors pass through unchanged because Sniffer compares them to decide whether a candidate stays.
// The last field stays empty, as the name and the protocol have the same source.
template <class Header>
Result<SniffResult> AsResult(Result<Header> r) {
  if (!r.ok()) return r.err();
  return SniffResult{r->Protocol(), r->Domain(), ""};
}

ProtocolSniffer Content(SnifferFunc f, net::Network n) { return {std::move(f), false, n}; }

// Metadata: the domain the fake DNS engine handed out for the target address.
ProtocolSniffer FakeDNSSniffer(std::shared_ptr<features::dns::FakeDNSEngine> engine) {
  auto sniff = [engine](const Context& ctx, std::span<const std::uint8_t>) -> Result<SniffResult> {
    auto outs = common::session::OutboundsFromContext(ctx);
    if (outs.empty()) return common::ErrNotEnoughInfo();
    const net::Destination& target = outs.back()->Target;
    if ((target.Network == net::TCP || target.Network == net::UDP) && target.Address &&
        target.Address.Family().IsIP()) {
      std::string domain = engine->GetDomainFromFakeDNS(target.Address);
      if (!domain.empty()) {
        common::errors::LogInfo(ctx, "fake dns got domain: ", domain,
                                " for ip: ", target.Address.String());
        return SniffResult{"fakedns", domain, ""};
      }
    }
    // An address the engine does not know leaves the sniffer undecided, not ruled out.
    return common::ErrNotEnoughInfo();
  };
  return {sniff, true, net::Unknown};
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even while other statics are being
// destroyed.
const error& ErrSniffTimeout() {
  static const error* const e = new error(common::errors::New("timeout on sniffing"));
  return *e;
}

const error& ErrUnknownContent() {
  static const error* const e = new error(common::errors::New("unknown content"));
  return *e;
}

// Order matters within a network, since Sniff returns the first success. Room is reserved for five
// content sniffers and the one metadata sniffer, which is added only if the context's instance has
// a fake DNS engine.
Sniffer NewSniffer(const Context& ctx) {
  std::vector<ProtocolSniffer> list;
  list.reserve(6);
  list.push_back(Content(
      [](const Context& c, std::span<const std::uint8_t> b) {
        return AsResult(proto::http::SniffHTTP(b, c));
      },
      net::TCP));
  list.push_back(Content(
      [](const Context&, std::span<const std::uint8_t> b) {
        return AsResult(proto::tls::SniffTLS(b));
      },
      net::TCP));
  list.push_back(Content(
      [](const Context&, std::span<const std::uint8_t> b) {
        return AsResult(proto::bittorrent::SniffBittorrent(b));
      },
      net::TCP));
  list.push_back(Content(
      [](const Context&, std::span<const std::uint8_t> b) {
        // The QUIC sniffer decrypts in place: it gets a private copy.
        std::vector<std::uint8_t> copy(b.begin(), b.end());
        return AsResult(proto::quic::SniffQUIC(copy));
      },
      net::UDP));
  list.push_back(Content(
      [](const Context&, std::span<const std::uint8_t> b) {
        return AsResult(proto::bittorrent::SniffUTP(b));
      },
      net::UDP));
  if (auto inst = core::FromContext(ctx)) {
    if (auto engine = inst->GetFeature<features::dns::FakeDNSEngine>()) {
      list.push_back(FakeDNSSniffer(std::move(engine)));
    }
  }
  return Sniffer(std::move(list));
}

// Undecided candidates are kept for the next round, and those failing with another error are
// dropped. If HTTP is undecided and TLS then asks for more data, the list shrinks to TLS alone.
// Metadata sniffers and those of other networks are skipped and so vanish once the list is
// replaced, which is why SniffMetadata has to run first.
Result<SniffResult> Sniffer::Sniff(const Context& ctx, std::span<const std::uint8_t> b,
                                   net::Network network) {
  std::vector<ProtocolSniffer> pending;
  for (auto& s : list_) {
    if (s.metadata || s.network != network) continue;
    Result<SniffResult> r = s.sniff(ctx, b);
    if (r.err() == common::ErrNotEnoughInfo()) {
      pending.push_back(s);
      continue;
    }
    if (r.err() == common::ErrProtoNeedMoreData()) {
      // Only this protocol is still possible.
      std::vector<ProtocolSniffer> only{s};
      list_ = std::move(only);
      return r.err();
    }
    if (r.ok()) return r;
  }
  if (pending.empty()) return ErrUnknownContent();
  list_ = std::move(pending);
  return common::ErrNotEnoughInfo();
}

// Content sniffers are carried over untouched. A success returns before the list is replaced, so
// they are still there for Sniff in that case too.
Result<SniffResult> Sniffer::SniffMetadata(const Context& ctx) {
  std::vector<ProtocolSniffer> pending;
  for (auto& s : list_) {
    if (!s.metadata) {
      pending.push_back(s);
      continue;
    }
    Result<SniffResult> r = s.sniff(ctx, {});
    if (r.err() == common::ErrNotEnoughInfo()) {
      pending.push_back(s);
    } else if (r.ok()) {
      return r;
    }
  }
  if (pending.empty()) return ErrUnknownContent();
  list_ = std::move(pending);
  return common::ErrNotEnoughInfo();
}

error CachedReader::Cache(common::buf::Buffer& b, common::clock::Duration timeout) {
  // Read before the lock is taken: waiting under mu_ would keep Interrupt from getting in.
  common::buf::ReadResult r = reader_->ReadMultiBufferTimeout(timeout);
  tivane::platform::sync::MutexLock lock(mu_);
  if (!r.mb.IsEmpty()) common::buf::MergeMulti(cache_, r.mb);
  b.Clear();
  // b is refilled from the start of the cache each time, not appended to: after reads of 100 and
  // 50 bytes it holds all 150, cut at its capacity. Nothing leaves the cache.
  const std::int32_t n = std::min(cache_.Len(), b.Cap());
  if (n > 0) cache_.Copy(b.Extend(n));
  return r.err;
}

common::buf::ReadResult CachedReader::ReadMultiBuffer() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    // The cached bytes go out once, ahead of anything newer. This depends on the move leaving
    // cache_ empty, or they would be delivered again.
    if (!cache_.IsEmpty()) return {std::move(cache_), nullptr};
  }
  return reader_->ReadMultiBuffer();
}

common::buf::ReadResult CachedReader::ReadMultiBufferTimeout(common::clock::Duration timeout) {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    if (!cache_.IsEmpty()) return {std::move(cache_), nullptr};
  }
  return reader_->ReadMultiBufferTimeout(timeout);
}

// Drops the sniffed bytes as well, so none are handed out after the interrupt. The lock is
// released before the inner reader is called.
void CachedReader::Interrupt() {
  {
    tivane::platform::sync::MutexLock lock(mu_);
    common::buf::ReleaseMulti(cache_);
  }
  if (auto* i = dynamic_cast<common::Interruptible*>(reader_.get())) i->Interrupt();
}

Result<SniffResult> SniffFlow(const Context& ctx, CachedReader& reader, bool metadata_only,
                              net::Network network, common::clock::Clock& clk) {
  auto buffer = common::buf::NewWithSize(kSniffBufferRequest);
  Sniffer sniffer = NewSniffer(ctx);
  Result<SniffResult> metadata = sniffer.SniffMetadata(ctx);
  if (metadata_only) return metadata;

  Result<SniffResult> content = ErrSniffTimeout();
  // One budget covers all the reads together; each gets only what the earlier ones left.
  common::clock::Duration budget = kSniffBudget;
  int attempts = 0;
  for (;;) {
    if (error err = ctx.Err()) {
      content = err;
      break;
    }
    const auto start = clk.Now();
    error read_err = reader.Cache(*buffer, budget);
    budget -= clk.Now() - start;
    // A failed read ends the sniffing even if bytes came with it; they remain cached for whoever
    // reads the flow next.
    if (read_err) {
      content = read_err;
      break;
    }
    if (!buffer->IsEmpty()) {
      Result<SniffResult> r = sniffer.Sniff(ctx, buffer->Bytes(), network);
      if (r.err() == common::ErrNotEnoughInfo()) {
        // Only rounds without a clue or without bytes count as attempts. A protocol that asks for
        // more data, such as one whose first message spans several reads, is limited by the budget
        // alone.
        ++attempts;
      } else if (r.err() != common::ErrProtoNeedMoreData()) {
        content = std::move(r);
        break;
      }
    } else {
      ++attempts;
    }
    if (attempts >= kMaxNoClueAttempts || budget <= common::clock::Duration::zero()) {
      content = ErrSniffTimeout();
      break;
    }
  }
  // A name from metadata survives failed content sniffing. If both succeed, content gives the
  // protocol and metadata the name: tls content with a fakedns name yields protocol tls, that
  // name, and fakedns as the protocol for the domain.
  if (!content.ok() && metadata.ok()) return metadata;
  if (content.ok() && metadata.ok()) {
    return SniffResult{content->protocol, metadata->domain, metadata->protocol};
  }
  return content;
}

}  // namespace korrin::app::dispatcher::sniffing
