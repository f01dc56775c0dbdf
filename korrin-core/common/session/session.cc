/*
 * Keeps the state of a flow in a Context under typed keys private to this file, and reads it back.
 * The setters return a new context, and the getters fall back to a default when the key is absent.
 * Inbound, outbounds and content are held through shared_ptr, so a context and those derived from
 * it see the same objects, and a change made through one shows in the others.
 * SubContextFromMuxInbound cuts that sharing for outbounds and content, while the other values
 * still come from the parent.
 */
#include "common/session/session.h"
#include "common/base/random_seed.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace korrin::common::session {
namespace {

constexpr context::Key<std::shared_ptr<Inbound>> kInbound{"session inbound"};
constexpr context::Key<OutboundList> kOutbounds{"session outbounds"};
constexpr context::Key<std::shared_ptr<Content>> kContent{"session content"};
constexpr context::Key<bool> kIsReverseMux{"session reverse mux"};
constexpr context::Key<Sockopt> kSockopt{"session sockopt"};
constexpr context::Key<std::shared_ptr<ErrorOriginator>> kOriginator{"session originator"};
constexpr context::Key<bool> kTimeoutOnly{"session timeout only"};
constexpr context::Key<net::Network> kAllowedNetwork{"session allowed network"};
constexpr context::Key<std::shared_ptr<features::outbound::Handler>> kFullHandler{"session handler"};
constexpr context::Key<bool> kMitmAlpn11{"session mitm alpn11"};
constexpr context::Key<std::string> kMitmServerName{"session mitm server name"};
constexpr context::Key<std::shared_ptr<const transport::internet::MemoryStreamConfig>> kStreamSettings{
    "session stream settings"};
constexpr context::Key<std::function<void()>> kUDPReject{"session udp reject"};
constexpr context::Key<bool> kPreconnect{"session preconnect"};
constexpr context::Key<bool> kPreconnectDisabled{"session preconnect disabled"};

constexpr const char* kForcedOutboundTag = "forcedOutboundTag";

// Returns a copy, so the result does not depend on the context staying alive. With the default
// def, a missing key reads as false, null, or an empty string or list.
template <class T>
T ValueOr(const Context& c, const context::Key<T>& k, T def = T{}) {
  const T* v = c.Value(k);
  return v ? *v : def;
}

}  // namespace

ID NewID() {
  // One generator per thread, seeded on that thread's first call, so drawing needs no lock.
  // Nothing checks for repeats: two flows can get the same id.
  thread_local std::mt19937 rng{::korrin::common::RandomSeed()};
  for (;;) {
    ID id = static_cast<ID>(rng());
    if (id != 0) return id;
  }
}

void Content::SetAttribute(const std::string& name, const std::string& value) {
  // The map appears on the first write. Until then Attributes is nullopt, which
  // SubContextFromMuxInbound tells apart from an empty map.
  if (!Attributes) Attributes.emplace();
  (*Attributes)[name] = value;
}

std::string Content::Attribute(const std::string& name) const {
  if (!Attributes) return {};
  auto it = Attributes->find(name);
  return it == Attributes->end() ? std::string() : it->second;
}

Context ContextWithInbound(const Context& c, std::shared_ptr<Inbound> in) {
  return c.WithValue(kInbound, std::move(in));
}
std::shared_ptr<Inbound> InboundFromContext(const Context& c) { return ValueOr(c, kInbound); }
Context ContextWithOutbounds(const Context& c, OutboundList outs) {
  return c.WithValue(kOutbounds, std::move(outs));
}
// The vector is a copy but its Outbound objects are shared: editing an entry is seen by the
// context, while appending one needs ContextWithOutbounds.
OutboundList OutboundsFromContext(const Context& c) { return ValueOr(c, kOutbounds); }
Context ContextWithContent(const Context& c, std::shared_ptr<Content> content) {
  return c.WithValue(kContent, std::move(content));
}
std::shared_ptr<Content> ContentFromContext(const Context& c) { return ValueOr(c, kContent); }
Context ContextWithIsReverseMux(const Context& c, bool v) { return c.WithValue(kIsReverseMux, v); }
bool IsReverseMuxFromContext(const Context& c) { return ValueOr(c, kIsReverseMux); }
Context ContextWithSockopt(const Context& c, Sockopt s) { return c.WithValue(kSockopt, s); }
Context TrackedConnectionError(const Context& c, std::shared_ptr<ErrorOriginator> o) {
  return c.WithValue(kOriginator, std::move(o));
}
void SubmitOutboundErrorToOriginator(const Context& c, const error& err) {
  // With no originator, or a null one, the error is dropped.
  if (auto o = ValueOr(c, kOriginator)) o->SubmitError(err);
}
Context ContextWithTimeoutOnly(const Context& c, bool v) { return c.WithValue(kTimeoutOnly, v); }
bool TimeoutOnlyFromContext(const Context& c) { return ValueOr(c, kTimeoutOnly); }
Context ContextWithAllowedNetwork(const Context& c, net::Network n) {
  return c.WithValue(kAllowedNetwork, n);
}
net::Network AllowedNetworkFromContext(const Context& c) {
  return ValueOr(c, kAllowedNetwork, net::Unknown);
}
Context ContextWithFullHandler(const Context& c, std::shared_ptr<features::outbound::Handler> h) {
  return c.WithValue(kFullHandler, std::move(h));
}
std::shared_ptr<features::outbound::Handler> FullHandlerFromContext(const Context& c) {
  return ValueOr(c, kFullHandler);
}
Context ContextWithMitmAlpn11(const Context& c, bool v) { return c.WithValue(kMitmAlpn11, v); }
bool MitmAlpn11FromContext(const Context& c) { return ValueOr(c, kMitmAlpn11); }
Context ContextWithMitmServerName(const Context& c, std::string name) {
  return c.WithValue(kMitmServerName, std::move(name));
}
std::string MitmServerNameFromContext(const Context& c) { return ValueOr(c, kMitmServerName); }
Context ContextWithStreamSettings(const Context& c,
                                  std::shared_ptr<const transport::internet::MemoryStreamConfig> s) {
  return c.WithValue(kStreamSettings, std::move(s));
}
std::shared_ptr<const transport::internet::MemoryStreamConfig> StreamSettingsFromContext(
    const Context& c) {
  return ValueOr(c, kStreamSettings);
}
Context ContextWithUDPReject(const Context& c, std::function<void()> reject) {
  return c.WithValue(kUDPReject, std::move(reject));
}
void RejectUDP(const Context& c) {
  // Two tests: f is null when nothing was stored, and *f is false for an empty function, whose
  // call would throw std::bad_function_call.
  if (const auto* f = c.Value(kUDPReject); f && *f) (*f)();
}
Context ContextWithPreconnect(const Context& c, bool v) { return c.WithValue(kPreconnect, v); }
bool IsPreconnect(const Context& c) { return ValueOr(c, kPreconnect); }
Context ContextWithPreconnectDisabled(const Context& c, bool v) {
  return c.WithValue(kPreconnectDisabled, v);
}
bool IsPreconnectDisabled(const Context& c) { return ValueOr(c, kPreconnectDisabled); }

// When c already has a content, the tag also shows through c and any context sharing that content.
// Otherwise c stays untouched and only the returned context carries the tag, so callers must go on
// with the result.
Context SetForcedOutboundTagToContext(const Context& c, const std::string& tag) {
  Context out = c;
  auto content = ContentFromContext(c);
  if (!content) {
    content = std::make_shared<Content>();
    out = ContextWithContent(c, content);
  }
  content->SetAttribute(kForcedOutboundTag, tag);
  return out;
}

std::string GetForcedOutboundTagFromContext(const Context& c) {
  auto content = ContentFromContext(c);
  return content ? content->Attribute(kForcedOutboundTag) : std::string();
}

Context SubContextFromMuxInbound(const Context& c) {
  Context out = ContextWithOutbounds(c, {std::make_shared<Outbound>()});
  auto copy = std::make_shared<Content>();
  if (auto parent = ContentFromContext(c)) {
    // The child must not inherit attributes, so a parent whose map exists, even an empty one, ends
    // the process. One SetAttribute or SetForcedOutboundTagToContext on the parent's content
    // before this call is enough to abort here.
    if (parent->Attributes) {
      std::fputs("content.Attributes != nil\n", stderr);
      std::abort();
    }
    *copy = *parent;
  }
  // Stored even when c had no content, so a tag later forced on the child lands in this copy and
  // does not reach the parent.
  return ContextWithContent(out, copy);
}

}  // namespace korrin::common::session
