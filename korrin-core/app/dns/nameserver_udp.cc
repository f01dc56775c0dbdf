/*
 * Sends DNS queries as UDP packets and matches the replies, which arrive separately through a
 * callback. sendQuery enters each message in requests_ under its id and then sends it;
 * HandleResponse parses a packet, checks its sender, takes the matching entry out and updates the
 * cache, or asks once more after a truncated reply. mu_ guards the table, which is shared by
 * senders, the reply callback and the periodic cleanup. The cleanup drops expired entries, stops
 * itself once the table is empty and is started again by the next entry.
 */
#include "app/dns/nameserver_udp.h"

#include <algorithm>
#include <cctype>

#include "common/errors/errors.h"
#include "common/protocol/dns/io.h"
#include "platform/dns/edns.h"

namespace korrin::app::dns {

namespace errors = common::errors;
using features::dns::IPOption;

namespace {

constexpr std::uint16_t kDefaultPort = 53;

std::string Upper(std::string s) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF,
  // which a plain char could give.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The OPT record of a retry after a truncated reply: a larger payload, no options.
pdns::Resource RetryOPT() {
  pdns::EDNS edns;
  edns.udp_size = 1350;
  edns.extended_rcode = 0xE0;
  edns.flags = pdns::kEDNSFlagDO;
  return pdns::MakeOPT(edns);
}

void Post(const std::shared_ptr<ErrorQueue>& errs, const error& e) {
  if (errs) (void)errs->TrySend(e);
}

}  // namespace

// Port 0 stands for 53. address_ is complete before the body runs, so the name is built from the
// final port. The callbacks below capture this, so the dispatcher and the timer must not outlive
// the server.
ClassicNameServer::ClassicNameServer(const common::net::Address& address, common::net::Port port,
                                     std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                     bool disableCache, bool serveStale,
                                     std::uint32_t serveExpiredTTL,
                                     std::vector<std::uint8_t> clientIP, common::clock::Clock& clk)
    : address_{address, port.Value() == 0 ? common::net::Port(kDefaultPort) : port, common::net::UDP},
      clientIP_(std::move(clientIP)),
      clk_(clk) {
  cacheController_ = std::make_unique<CacheController>(Upper(address_.String()), disableCache,
                                                       serveStale, serveExpiredTTL, clk);
  udpServer_ = std::make_unique<transport::internet::udp::Dispatcher>(
      std::move(dispatcher),
      [this](const Context& ctx, transport::internet::udp::Packet p) { HandleResponse(ctx, std::move(p)); },
      transport::internet::udp::Dispatcher::Options{&clk, {}});
  requestsCleanup_ = std::make_unique<common::clock::Periodic>(
      kRequestsCleanupInterval, [this] { return RequestsCleanup(); }, clk);
  errors::LogInfo(Context(), "DNS: created UDP client initialized for ", address_.NetAddr());
}

ClassicNameServer::~ClassicNameServer() {
  // Refreshes are closed first, while the dispatcher and the cleanup timer still exist.
  cacheController_->closeRefreshes();
  Close();
}

// The destructor calls this again after an explicit Close, so both steps have to bear repetition.
// Entries still in the table are left there.
void ClassicNameServer::Close() {
  if (requestsCleanup_) (void)requestsCleanup_->Close();
  if (udpServer_) udpServer_->RemoveRay();
}

features::dns::LookupResult ClassicNameServer::QueryIP(const Context& ctx, const std::string& domain,
                                                       const IPOption& option) {
  return queryIP(ctx, *this, domain, option);
}

std::size_t ClassicNameServer::pending() {
  tivane::platform::sync::ReaderLock lock(mu_);
  return requests_.size();
}

void ClassicNameServer::sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs,
                                  const std::string& fqdn, const IPOption& option) {
  errors::LogInfo(Context(), Name(), " querying DNS for: ", fqdn);
  auto opt = genEDNS0Options(clientIP_, 0);
  // Random ids that no pending query holds, so that replies cannot be guessed
  // and two queries never share one.
  auto nextID = [this] {
    tivane::platform::sync::ReaderLock lock(mu_);
    for (;;) {
      // The loop ends quickly: at most 4096 of the 65536 ids are pending, so at least 15 of 16
      // draws on average are free.
      std::uint16_t id = RandomID();
      if (!requests_.contains(id)) return id;
    }
  };
  BuildResult built = buildReqMsgs(fqdn, option, nextID, opt, clk_);
  if (built.err) {
    errors::LogErrorInner(Context(), built.err, "failed to build dns query for ", fqdn);
    if (option.IPv4Enable) Post(errs, built.err);
    if (option.IPv6Enable) Post(errs, built.err);
    return;
  }
  for (dnsRequest& r : built.requests) {
    udpDnsRequest u{std::move(r), ctx};
    // The entry goes in before the packet leaves, or a fast reply could find nothing to match. The
    // call takes a copy, so u is still whole for send. A refusal costs only this message; the
    // lookup's other one is still tried.
    if (!addPendingRequest(u)) {
      error e = errors::New(Name(), " too many pending requests");
      errors::LogErrorInner(Context(), e, "failed to send dns query for ", fqdn);
      Post(errs, e);
      continue;
    }
    send(u, errs);
  }
}

// errs is null for a retry, whose failure is then only logged. If packing fails, the entry stays
// in the table until the cleanup expires it.
void ClassicNameServer::send(const udpDnsRequest& u, const std::shared_ptr<ErrorQueue>& errs) {
  auto packed = common::protocol::dns::PackMessage(u.req.msg);
  if (!packed.ok()) {
    errors::LogErrorInner(Context(), packed.err(), "failed to pack dns query");
    Post(errs, packed.err());
    return;
  }
  udpServer_->Dispatch(toDnsContext(u.ctx, address_.String()), address_, std::move(*packed));
}

bool ClassicNameServer::addPendingRequest(udpDnsRequest r) {
  {
    tivane::platform::sync::WriterLock lock(mu_);
    std::uint16_t id = r.req.msg.header.id;
    // The limit applies only to new ids. With 4096 entries a new one is refused, while one already
    // present is replaced, as that does not grow the table.
    if (!requests_.contains(id) && requests_.size() >= kMaxPendingRequests) return false;
    r.req.expire = clk_.Now() + kPendingRequestLife;
    // The lock ends with this block, before the timer is started, because RequestsCleanup takes
    // the same mutex.
    requests_.insert_or_assign(id, std::move(r));
  }
  (void)requestsCleanup_->Start();
  return true;
}

void ClassicNameServer::HandleResponse(const Context&, transport::internet::udp::Packet packet) {
  ParseResult parsed = parseResponse(packet.Payload->Bytes(), clk_);
  packet.Payload.reset();
  if (parsed.err) {
    errors::LogErrorInner(Context(), parsed.err, Name(), " fail to parse responded DNS udp");
    return;
  }
  // Only the server we asked may answer; anything else is dropped and the
  // query keeps waiting for the real reply.
  if (packet.Source.Address != address_.Address || packet.Source.Port != address_.Port) {
    errors::LogError(Context(), Name(), " dropped a reply from another sender: ", packet.Source.String());
    return;
  }
  std::optional<udpDnsRequest> req;
  {
    tivane::platform::sync::WriterLock lock(mu_);
    auto it = requests_.find(parsed.rec.ReqID);
    // Id and question must both fit before the entry is taken. A mismatch leaves it in place, so
    // the real reply can still arrive; a duplicate of an accepted reply finds no entry.
    if (it != requests_.end() && answersRequest(parsed.rec, it->second.req)) {
      req = std::move(it->second);
      requests_.erase(it);
    } else if (it != requests_.end()) {
      lock.unlock();
      errors::LogError(Context(), Name(), " dropped a reply to another question");
      return;
    }
  }
  if (!req) {
    errors::LogError(Context(), Name(), " cannot find the pending request");
    return;
  }
  // Only a query sent without additionals is repeated. The retry carries an OPT record, so a
  // second truncated reply fails this test and goes to the cache controller instead of looping.
  if (parsed.rec.RawHeader.truncated && req->req.msg.additionals.empty()) {
    udpDnsRequest retry = *req;
    retry.req.msg.additionals.push_back(RetryOPT());
    {
      tivane::platform::sync::ReaderLock lock(mu_);
      do {
        // The retry gets an id of its own, so a late copy of the first reply does not match it.
        retry.req.msg.header.id = RandomID();
      } while (requests_.contains(retry.req.msg.header.id));
    }
    if (addPendingRequest(retry)) send(retry, nullptr);
    return;
  }
  cacheController_->updateRecord(req->req, parsed.rec);
}

error ClassicNameServer::RequestsCleanup() {
  tivane::platform::sync::WriterLock lock(mu_);
  // The error is the signal that ends the periodic run, not a failure. A sweep that removes the
  // last entry still returns null, so the stop comes one interval later.
  if (requests_.empty()) return errors::New(Name(), " nothing to do. stopping...");
  TimePoint now = clk_.Now();
  // The comparison is strict: an entry added at second 0 expires at 8, survives a sweep at exactly
  // 8 and goes with the next one.
  std::erase_if(requests_, [&](const auto& kv) { return kv.second.req.expire < now; });
  if (requests_.empty()) std::map<std::uint16_t, udpDnsRequest>().swap(requests_);
  return nullptr;
}

}  // namespace korrin::app::dns
