/*
 * Takes a flow and its destination, completes its session records, counts its traffic per user,
 * may swap the target for a sniffed host name, and hands the link to an outbound handler. Dispatch
 * builds a pair of pipes, returns the inbound's ends at once and does the rest on the pool, while
 * DispatchLink works on the caller's link in the caller's thread. Both pass through Prepare, the
 * counters, SniffAndOverride and RoutedDispatch in that order. Init has to run before either,
 * since the managers it stores are read without a lock.
 */
#include "app/dispatcher/default.h"

#include "app/dispatcher/config.pb.h"
#include "common/buf/timeout_reader.h"
#include "common/errors/errors.h"
#include "common/geodata/domain_matcher.h"
#include "common/geodata/ip_matcher.h"
#include "common/log/log.h"
#include "common/protocol/account.h"
#include "common/signal/waitable.h"
#include "common/task/fault.h"
#include "core/core.h"
#include "features/dns/dns.h"
#include "features/routing/session/context.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"
#include "transport/pipe/policy_options.h"

namespace korrin::app::dispatcher {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;

namespace {

// Registration happens during static initialisation. The features are handed to Init by the
// callback, so the dispatcher is not usable between its construction and that call.
const bool kRegistered = common::RegisterCreator<Config>([](const Context& ctx, const Config&) {
  return core::InitWithFeatures<features::outbound::Manager, features::routing::Router,
                                features::policy::Manager, features::stats::Manager,
                                features::dns::Client>(
      ctx, std::make_shared<DefaultDispatcher>(),
      [](DefaultDispatcher& d, std::shared_ptr<features::outbound::Manager> om,
         std::shared_ptr<features::routing::Router> r,
         std::shared_ptr<features::policy::Manager> pm,
         std::shared_ptr<features::stats::Manager> sm,
         std::shared_ptr<features::dns::Client>) -> error {
        d.Init(std::move(om), std::move(r), std::move(pm), std::move(sm));
        return nullptr;
      });
});

}  // namespace

// Pairs one AddIP with one RemoveIP for each flow, and takes up a pool task for as long as the
// flow's context lives. If the map cannot be had, the flow simply goes untracked. The address is
// captured by value because the caller's string may be gone when the task wakes.
void DefaultDispatcher::TrackOnlineIP(const Context& ctx, const std::string& email,
                                      const std::string& addr) {
  auto m = stats_->GetOrRegisterOnlineMap("user>>>" + email + ">>>online");
  if (!m.ok() || !*m) return;
  auto map = *m;
  map->AddIP(addr);
  // Removed when the flow's context ends, or at the latest with the dispatcher.
  pool_.Go([this, ctx, map, addr] {
    common::signal::Select({&ctx.Done(), &closed_.Wait()});
    map->RemoveIP(addr);
  });
}

// Wakes the address watchers whose flows are still open; without it, joining the pool would wait
// for those flows to end. pool_ is the last member and so is destroyed first, while closed_ and
// the managers its tasks use still exist.
DefaultDispatcher::~DefaultDispatcher() { closed_.Close(); }

namespace {

// For a flow that no handler will take: both ends are finished here, so that the other side is not
// left waiting on them.
void EndLink(const transport::Link& link) {
  transport::CloseEnd(link.Writer.get());
  transport::InterruptEnd(link.Reader.get());
}

}  // namespace

// The exclusions are tested first and win over the protocol list. When the name came from
// metadata, the protocol that supplied the name is the one compared, not the protocol of the
// content: with content tls and a name from fakedns, the list has to match fakedns.
bool ShouldOverride(const SniffResult& result, const session::SniffingRequest& request,
                    const net::Destination& dest) {
  if (result.domain.empty()) return false;
  if (request.ExcludeForDomain) {
    // The matcher is given a lower-case copy, and the result keeps its spelling. The cast matters
    // because tolower is undefined for negative char values.
    std::string lower = result.domain;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (request.ExcludeForDomain->MatchAny(lower)) return false;
  }
  // This looks at the address the flow came with, so a flow that already targets a domain skips
  // it.
  if (request.ExcludeForIP && dest.Address && dest.Address.Family().IsIP() &&
      request.ExcludeForIP->Match(dest.Address.IPView())) {
    return false;
  }
  const std::string& proto =
      result.protocol_for_domain.empty() ? result.protocol : result.protocol_for_domain;
  for (const auto& p : request.OverrideDestinationForProtocol) {
    // The prefix may lie on either side: a listed "fakedns" accepts "fakedns+others", and a listed
    // "fakedns+others" accepts "fakedns".
    if (proto.starts_with(p) || p.starts_with(proto)) return true;
  }
  return false;
}

// Both reader and dest are changed in place. It relies on Prepare having put at least one outbound
// record into the context.
void DefaultDispatcher::SniffAndOverride(const Context& ctx,
                                         std::shared_ptr<common::buf::Reader>& reader,
                                         net::Destination& dest) {
  auto content = session::ContentFromContext(ctx);
  if (!content || !content->SniffingRequest.Enabled) return;
  const session::SniffingRequest& request = content->SniffingRequest;
  auto timed = std::dynamic_pointer_cast<common::buf::TimeoutReader>(reader);
  if (!timed) timed = std::make_shared<common::buf::TimeoutWrapperReader>(reader);
  auto cached = std::make_shared<sniffing::CachedReader>(timed);
  // Replaced before the outcome is known, and kept even when sniffing fails: the bytes read while
  // sniffing sit in this reader, and a handler reading past it would lose the start of the flow.
  reader = cached;
  auto result = sniffing::SniffFlow(ctx, *cached, request.MetadataOnly, dest.Network);
  // A sniff that fails or times out leaves the flow as it came.
  if (!result.ok()) return;
  // The protocol is recorded even when the target is then left alone.
  content->Protocol = result->protocol;
  if (!ShouldOverride(*result, request, dest)) return;
  errors::LogInfo(ctx, "sniffed domain: ", result->domain);
  // Only the address changes; port and network stay those of the flow.
  dest.Address = net::ParseAddress(result->domain);
  const std::string& proto =
      result->protocol_for_domain.empty() ? result->protocol : result->protocol_for_domain;
  // No fake DNS engine is built, so no target is a fake IP.
  auto ob = session::OutboundsFromContext(ctx).back();
  // With RouteOnly the name goes into RouteTarget and Target keeps the original address. Names
  // from fake DNS replace Target even then.
  if (request.RouteOnly && proto != "fakedns" && proto != "fakedns+others") {
    ob->RouteTarget = dest;
  } else {
    ob->Target = dest;
  }
}

error SizeStatWriter::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  // Counted before the write and before mb is moved away, so bytes of a write that fails are
  // counted too.
  Counter->Add(mb.Len());
  return Writer->WriteMultiBuffer(std::move(mb));
}

// Close and Interrupt are passed on because the wrapper stands in for the real writer; otherwise
// ending the link would stop at the counter and not reach the pipe behind it.
error SizeStatWriter::Close() {
  transport::CloseEnd(Writer.get());
  return nullptr;
}

void SizeStatWriter::Interrupt() { transport::InterruptEnd(Writer.get()); }

void DefaultDispatcher::Init(std::shared_ptr<features::outbound::Manager> ohm,
                             std::shared_ptr<features::routing::Router> router,
                             std::shared_ptr<features::policy::Manager> policy,
                             std::shared_ptr<features::stats::Manager> stats) {
  ohm_ = std::move(ohm);
  router_ = std::move(router);
  policy_ = std::move(policy);
  stats_ = std::move(stats);
}

// Guarantees a content record and a non-empty outbound list, on which the later calls to back()
// depend. The records are shared pointers, so if the caller's context already had an outbound, the
// caller sees its targets change as well.
Context DefaultDispatcher::Prepare(const Context& ctx, const net::Destination& dest) {
  Context c = ctx;
  auto outs = session::OutboundsFromContext(c);
  if (outs.empty()) {
    outs.push_back(std::make_shared<session::Outbound>());
    c = session::ContextWithOutbounds(c, outs);
  }
  outs.back()->OriginalTarget = dest;
  outs.back()->Target = dest;
  if (!session::ContentFromContext(c)) {
    c = session::ContextWithContent(c, std::make_shared<session::Content>());
  }
  return c;
}

// The counterpart of the counters in Dispatch for a link that the caller made: its reader carries
// the uplink and its writer the downlink. Without a known user, the reader still gets its timeout
// wrapper.
void DefaultDispatcher::WrapLink(const Context& ctx, transport::Link& link) {
  auto timed = std::make_shared<common::buf::TimeoutWrapperReader>(link.Reader);
  link.Reader = timed;
  auto in = session::InboundFromContext(ctx);
  if (!in || !in->User || in->User->Email.empty() || !policy_ || !stats_) return;
  const std::string& email = in->User->Email;
  auto p = policy_->ForLevel(in->User->Level);
  if (p.Stats.UserUplink) {
    auto c = stats_->GetOrRegisterCounter("user>>>" + email + ">>>traffic>>>uplink");
    if (c.ok() && *c) {
      // Built around the reader inside timed, not around timed itself, so the wrappers do not
      // stack.
      link.Reader = std::make_shared<common::buf::TimeoutWrapperReader>(timed->reader(), *c);
    }
  }
  if (p.Stats.UserDownlink) {
    auto c = stats_->GetOrRegisterCounter("user>>>" + email + ">>>traffic>>>downlink");
    if (c.ok() && *c) link.Writer = std::make_shared<SizeStatWriter>(*c, link.Writer);
  }
  if (p.Stats.UserOnline) TrackOnlineIP(ctx, email, in->Source.Address.String());
}

// Sniffs and calls the handler before returning. An error is returned only for an invalid
// destination, and the link is then untouched; when no handler is found the link is ended and the
// result is still nullptr.
error DefaultDispatcher::DispatchLink(const Context& ctx, const net::Destination& dest,
                                      transport::Link link) {
  if (!dest.IsValid()) return errors::New("Dispatcher: Invalid destination.");
  Context c = Prepare(ctx, dest);
  WrapLink(c, link);
  net::Destination target = dest;
  SniffAndOverride(c, link.Reader, target);
  RoutedDispatch(c, std::move(link), target);
  return nullptr;
}

Result<transport::Link> DefaultDispatcher::Dispatch(const Context& ctx,
                                                    const net::Destination& dest) {
  if (!dest.IsValid()) common::Must(errors::New("Dispatcher: Invalid destination."));
  Context c = Prepare(ctx, dest);
  auto opts = transport::pipe::OptionsFromContext(c);
  auto [up_r, up_w] = transport::pipe::New(opts);
  auto [down_r, down_w] = transport::pipe::New(opts);
  // The ends are crossed: what the inbound writes to up_w the outbound reads from up_r, and
  // replies written to down_w come out at down_r.
  transport::Link inbound{down_r, up_w};
  transport::Link outbound{up_r, down_w};
  auto in = session::InboundFromContext(c);
  if (in && in->User && !in->User->Email.empty() && policy_ && stats_) {
    const std::string& email = in->User->Email;
    auto p = policy_->ForLevel(in->User->Level);
    if (p.Stats.UserUplink) {
      auto cnt = stats_->GetOrRegisterCounter("user>>>" + email + ">>>traffic>>>uplink");
      // Each direction is counted where its bytes enter a pipe, so the uplink counter sits on the
      // inbound's writer and the downlink counter on the outbound's.
      if (cnt.ok() && *cnt) inbound.Writer = std::make_shared<SizeStatWriter>(*cnt, inbound.Writer);
    }
    if (p.Stats.UserDownlink) {
      auto cnt = stats_->GetOrRegisterCounter("user>>>" + email + ">>>traffic>>>downlink");
      if (cnt.ok() && *cnt) {
        outbound.Writer = std::make_shared<SizeStatWriter>(*cnt, outbound.Writer);
      }
    }
    if (p.Stats.UserOnline) TrackOnlineIP(c, email, in->Source.Address.String());
  }
  // The outbound half, with the pipes between it and the inbound's.
  pool_.Go(
      [this, c, outbound, dest]() mutable {
        try {
          net::Destination target = dest;
          SniffAndOverride(c, outbound.Reader, target);
          // The link is copied, not moved, since the catch block still needs both ends to
          // interrupt them.
          RoutedDispatch(c, outbound, target);
        } catch (...) {
          // The flow ends alone: both pipes fail, so that the inbound half
          // resets its side, and the outbound's sockets went with the unwind.
          errors::LogWarning(c, "the outbound half of the flow to ", dest.String(),
                             " failed: ", common::task::CurrentExceptionText());
          transport::InterruptEnd(outbound.Reader.get());
          transport::InterruptEnd(outbound.Writer.get());
        }
      },
      common::task::FlowPlace());
  return inbound;
}

// The handler comes from a forced tag, else from the router, else from the default. A tag that
// names no handler ends the flow instead of falling back; only a failed route pick goes on to the
// default. dest serves just the log texts here, as the targets are read from the context.
void DefaultDispatcher::RoutedDispatch(const Context& ctx, transport::Link link,
                                       const net::Destination& dest) {
  auto ob = session::OutboundsFromContext(ctx).back();
  std::shared_ptr<features::outbound::Handler> handler;
  const char* detour_sep = nullptr;
  auto rctx = features::routing::session::AsRoutingContext(ctx);
  const std::string inbound_tag = rctx->GetInboundTag();

  std::string forced = session::GetForcedOutboundTagFromContext(ctx);
  // The forced tag is cleared before the lookup, so it holds for one dispatch and does not steer a
  // later one with the same context.
  if (!forced.empty()) {
    (void)session::SetForcedOutboundTagToContext(ctx, "");
    handler = ohm_ ? ohm_->GetHandler(forced) : nullptr;
    if (!handler) {
      errors::LogError(ctx, "non existing tag for platform initialized detour: ", forced);
      EndLink(link);
      return;
    }
    errors::LogInfo(ctx, "taking platform initialized detour [", forced, "] for [", dest.String(),
                    "]");
    detour_sep = " ==> ";
  } else if (router_) {
    auto route = router_->PickRoute(*rctx);
    if (route.ok()) {
      const std::string tag = (*route)->GetOutboundTag();
      handler = ohm_ ? ohm_->GetHandler(tag) : nullptr;
      if (!handler) {
        errors::LogWarning(ctx, "non existing outTag: ", tag);
        EndLink(link);
        return;
      }
      const std::string rule_tag = (*route)->GetRuleTag();
      if (!rule_tag.empty()) {
        errors::LogInfo(ctx, "Hit route rule: [", rule_tag, "] so taking detour [", tag, "] for [",
                        dest.String(), "]");
      } else {
        errors::LogInfo(ctx, "taking detour [", tag, "] for [", dest.String(), "]");
      }
      detour_sep = " -> ";
    } else {
      // Either way the default handler is tried; ErrNotEnoughInfo is just not reported as an
      // error.
      if (route.err() != common::ErrNotEnoughInfo()) {
        errors::LogErrorInner(ctx, route.err(), "failed to pick route for ", dest.String());
      }
      errors::LogInfo(ctx, "default route for ", dest.String());
    }
  }
  if (!handler) {
    handler = ohm_ ? ohm_->GetDefaultHandler() : nullptr;
    if (!handler) {
      errors::LogInfo(ctx, "default outbound handler not exist");
      EndLink(link);
      return;
    }
    // Every path that gets past this point has set the separator, which must not be null when the
    // detour text is joined. An inbound "in" and a handler "out" give "in ==> out" when forced,
    // "in -> out" when routed and "in >> out" by default.
    detour_sep = " >> ";
  }
  const std::string tag = handler->Tag();
  ob->Tag = tag;
  if (auto access = common::log::AccessMessageFromContext(ctx)) {
    if (!tag.empty()) {
      access->detour = inbound_tag.empty() ? tag : inbound_tag + detour_sep + tag;
    }
    // Recorded before the handler runs, so the entry does not wait for the handler to return. With
    // an untagged handler it is written without a new detour.
    common::log::Record(access);
  }
  handler->Dispatch(ctx, std::move(link));
}

void LinkConfig() { (void)kRegistered; }

}  // namespace korrin::app::dispatcher
