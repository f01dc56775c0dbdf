/*
 * Builds the A and AAAA queries for a name and turns a reply's bytes into addresses, an expiry
 * time and a response code. The OPT record from genEDNS0Options goes into buildReqMsgs, whose
 * requests are later compared with the output of parseResponse by answersRequest. Parsing does not
 * check that a reply belongs to a request, so that comparison is a separate step. The functions
 * share no mutable state; query ids and time come from what the caller passes in.
 */
#include "app/dns/dnscommon.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "common/errors/errors.h"
#include "platform/dns/edns.h"
#include "platform/dns/parser.h"

namespace korrin::app::dns {

namespace errors = common::errors;

namespace {

constexpr std::uint16_t kOPTPayloadSize = 1350;
constexpr std::uint8_t kOPTExtendedRCode = 0xE0;

error LibraryError(const pdns::Error& e) { return MakeError(e.message()); }

// An IPv4-mapped address has ten zero bytes, then 0xff twice, with the IPv4 address in the last
// four.
bool IsIPv4Mapped(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

std::optional<pdns::Resource> genEDNS0Options(std::span<const std::uint8_t> clientIP,
                                              std::uint16_t padding) {
  if (clientIP.empty() && padding == 0) return std::nullopt;
  pdns::EDNS edns;
  edns.udp_size = kOPTPayloadSize;
  edns.extended_rcode = kOPTExtendedRCode;
  edns.flags = pdns::kEDNSFlagDO;
  if (clientIP.size() == 4 || clientIP.size() == 16) {
    // Only a prefix is announced: 24 of 32 bits leaves out the last byte of an IPv4 address, and
    // 96 of 128 the last four bytes of an IPv6 one. An address of another length adds no subnet
    // option.
    auto subnet = pdns::MakeClientSubnetOption(clientIP, clientIP.size() == 4 ? 24 : 96);
    if (subnet) edns.options.push_back(std::move(*subnet));
  }
  if (padding > 0) edns.options.push_back(pdns::MakePaddingOption(padding));
  return pdns::MakeOPT(edns);
}

std::uint16_t RandomID() {
  std::uint16_t id = 0;
  // Without random bytes the id would be predictable, so the process stops rather than send it.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) std::abort();
  return id;
}

BuildResult buildReqMsgs(const std::string& domain, const features::dns::IPOption& option,
                         const IDSource& nextID, const std::optional<pdns::Resource>& opt,
                         common::clock::Clock& clk) {
  pdns::Result<pdns::Name> name = pdns::Name::Parse(pdns::Fqdn(domain));
  // A name that cannot be encoded yields an error and no requests. With neither family enabled the
  // list is also empty, but without an error.
  if (!name) return {{}, LibraryError(name.err())};
  // Read once, so both requests carry the same start time.
  TimePoint now = clk.Now();
  BuildResult out;
  auto add = [&](pdns::Type type) {
    dnsRequest r;
    r.reqType = static_cast<std::uint16_t>(type);
    r.domain = domain;
    r.start = now;
    r.msg = pdns::MakeQuery(nextID(), *name, type);
    if (opt) r.msg.additionals.push_back(*opt);
    out.requests.push_back(std::move(r));
  };
  if (option.IPv4Enable) add(pdns::Type::kA);
  if (option.IPv6Enable) add(pdns::Type::kAAAA);
  return out;
}

ParseResult parseResponse(std::span<const std::uint8_t> msg, common::clock::Clock& clk) {
  pdns::Result<pdns::Parser> p = pdns::Parser::Start(msg);
  if (!p)
    return {{}, error(errors::New("failed to parse DNS response")->Base(LibraryError(p.err())))};
  ParseResult out;
  IPRecord& rec = out.rec;
  // The first question is kept for matching; the rest are only skipped.
  if (p->Count(pdns::Section::kQuestion) > 0) {
    pdns::Result<pdns::Question> q = p->NextQuestion();
    if (!q) {
      return {{},
              error(errors::New("failed to skip questions in DNS response")
                        ->Base(LibraryError(q.err())))};
    }
    rec.Question = std::move(*q);
  }
  if (pdns::Status s = p->SkipSection(pdns::Section::kQuestion); !s) {
    return {
        {},
        error(
            errors::New("failed to skip questions in DNS response")->Base(LibraryError(s.err())))};
  }
  rec.ReqID = p->header().id;
  rec.RCode = static_cast<std::uint16_t>(p->header().rcode);
  rec.RawHeader = p->header();
  TimePoint now = clk.Now();
  bool expireSet = false;

  while (true) {
    pdns::Result<pdns::ResourceHeader> h = p->NextHeader(pdns::Section::kAnswer);
    if (!h) {
      // The end of the section is the normal way out; any other error is logged and ends the walk
      // with what was read so far.
      if (h.err().code() != pdns::Errc::kSectionDone) {
        errors::LogInfo(Context(), "failed to parse answer section for domain: ",
                        rec.Question ? rec.Question->name.ToString() : std::string());
      }
      break;
    }
    // The record expires with its shortest-lived answer, whatever that answer's type, and a TTL of
    // 0 counts as 1. TTLs of 300, 60 and 0 therefore give one second.
    TimePoint candidate = now + std::chrono::seconds(std::max<std::uint32_t>(h->ttl, 1));
    if (!expireSet || rec.Expire > candidate) {
      rec.Expire = candidate;
      expireSet = true;
    }
    if (h->type == pdns::Type::kA || h->type == pdns::Type::kAAAA) {
      pdns::Result<pdns::RData> d = p->Data();
      if (!d) {
        errors::LogInfo(Context(), "failed to parse ", h->type == pdns::Type::kA ? "A" : "AAAA",
                        " record for domain: ", h->name.ToString());
        break;
      }
      if (const auto* a = std::get_if<pdns::AData>(&*d)) {
        rec.IP.push_back(common::net::IPAddress(a->address));
      } else if (const auto* a6 = std::get_if<pdns::AAAAData>(&*d)) {
        // Mapped addresses are dropped from AAAA answers, since they stand for IPv4 hosts.
        if (!IsIPv4Mapped(a6->address)) rec.IP.push_back(common::net::IPAddress(a6->address));
      }
      continue;
    }
    // Other types, such as CNAME, count towards the expiry only; their data must still be passed
    // to reach the next header.
    if (pdns::Status s = p->SkipData(); !s) {
      errors::LogInfo(Context(), "failed to skip answer");
      break;
    }
  }
  // Reached with no expiry when not even one answer header could be read.
  if (!expireSet) rec.Expire = now + kEmptyAnswerLife;
  return out;
}

// A missing question on either side is a mismatch. The response code is not compared, so a
// negative reply can still answer the request.
bool answersRequest(const IPRecord& rec, const dnsRequest& req) {
  if (!rec.Question || req.msg.questions.empty()) return false;
  const pdns::Question& asked = req.msg.questions.front();
  return rec.ReqID == req.msg.header.id && rec.RawHeader.response &&
         rec.Question->type == asked.type && rec.Question->klass == asked.klass &&
         rec.Question->name.EqualFold(asked.name);
}

Context toDnsContext(const Context& ctx, const std::string&) { return common::context::WithoutCancel(ctx); }

}  // namespace korrin::app::dns
