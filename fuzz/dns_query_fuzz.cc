// Arbitrary application bytes as a DNS-over-TCP flow into the DNS outbound
// (with the engine's rules): it never crashes, ends the flow only on a
// length over the limit, and every answer it writes is a well-formed message
// with exactly one question.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/buf/multi_buffer.h"
#include "common/session/session.h"
#include "platform/dns/message.h"
#include "proxy/dns/dns.h"
#include "transport/pipe/pipe.h"

namespace {

using namespace korrin;

class FixedClient final : public features::dns::Client {
 public:
  // The length of the name picks the outcome, so the input itself can reach all three: a multiple
  // of 3 gives response code 3, a remainder of 1 the empty-answer error, and a remainder of 2 (5
  // characters, say) the address 192.0.2.1. The IP option is ignored, so the address is IPv4
  // whatever family was asked for.
  features::dns::LookupResult LookupIP(const std::string& domain, const features::dns::IPOption&) override {
    if (domain.size() % 3 == 0) return {{}, 0, std::make_shared<features::dns::RCodeError>(3)};
    if (domain.size() % 3 == 1) return {{}, 0, features::dns::ErrEmptyAnswer()};
    static const uint8_t v4[4] = {192, 0, 2, 1};
    return {{common::net::IPAddress(v4)}, 60, nullptr};
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
};

class NoDialer final : public transport::internet::Dialer {
 public:
  common::net::Address DestIpAddress() override { return {}; }
  // Every dial fails, so no input can open a network connection.
  Result<std::shared_ptr<common::net::Conn>> Dial(const Context&, const common::net::Destination&) override {
    return error(MakeError("no dial"));
  }
  void SetOutboundGateway(const Context&, common::session::Outbound&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for the life of the process, so whatever state the handler
  // holds carries over between inputs.
  static proxy::dns::Handler* h = [] {
    auto* h = new proxy::dns::Handler;
    proxy::dns::Config c;
    auto* hijack = c.add_rule();
    hijack->set_action(proxy::dns::Hijack);
    // Types 1 and 28 are A and AAAA.
    hijack->add_q_type(1);
    hijack->add_q_type(28);
    auto* ret = c.add_rule();
    ret->set_action(proxy::dns::Return);
    ret->set_r_code(5);
    if (h->Init(c, std::make_shared<FixedClient>(), nullptr)) std::abort();
    return h;
  }();
  // The whole input is queued and its writer closed before Process runs on this same thread, so
  // the handler meets the end of the flow instead of waiting for more.
  auto [in_r, in_w] = transport::pipe::New();
  auto [out_r, out_w] = transport::pipe::New();
  common::buf::MultiBuffer mb;
  common::buf::MergeBytes(mb, std::span<const std::uint8_t>(data, size));
  (void)in_w->WriteMultiBuffer(std::move(mb));
  (void)in_w->Close();
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = {common::net::ParseAddress("192.0.2.53"), common::net::Port(53), common::net::TCP};
  NoDialer d;
  error e = h->Process(common::session::ContextWithOutbounds(Context(), {ob}), {in_r, out_w}, d);
  // Errors are told apart by their text alone: a reworded message, or "no dial" coming out of
  // Process, aborts here.
  if (e && e->Error().find("message size too large") == std::string::npos &&
      e->Error().find("EOF") == std::string::npos) {
    std::abort();
  }
  (void)out_w->Close();
  std::string bytes;
  for (;;) {
    auto r = out_r->ReadMultiBuffer();
    // Data is taken before the error is looked at, as one read may carry both.
    for (auto& b : r.mb) bytes += b->String();
    common::buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (at + 2 > bytes.size()) std::abort();
    // The casts keep a byte of 0x80 or more from being sign-extended where char is signed. A
    // prefix of 00 1d means 29 bytes, so the next frame starts 31 bytes on.
    std::size_t n = (static_cast<std::uint8_t>(bytes[at]) << 8) | static_cast<std::uint8_t>(bytes[at + 1]);
    if (at + 2 + n > bytes.size()) std::abort();
    auto m = tivane::platform::dns::Message::Unpack(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at + 2, n));
    if (!m || m->questions.size() != 1 || !m->header.response) std::abort();
    at += 2 + n;
  }
  return 0;
}
