/*
 * Connects a flow directly to its target and copies data both ways until it ends. Process settles
 * the destination, checks it against the final rules, dials with retries, checks the address
 * actually reached, and then runs a request and a response task that share one idle timer. A
 * target that a rule blocks goes to blackhole, which swallows the client's data for a while
 * instead of connecting. SetSocketSettings has to run before Init, because a configured dialer
 * proxy turns the rules off.
 */
#include "proxy/freedom/freedom.h"

#include <atomic>
#include <thread>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/platform/platform.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/signal/done/done.h"
#include "common/task/owned.h"
#include "common/task/task.h"
#include "core/core.h"
#include "proxy/freedom/fragment.h"
#include "proxy/freedom/packet.h"
#include "proxy/freedom/system_resolver.h"
#include "proxy/vision_io.h"
#include "transport/internet/domain_strategy.h"
#include "transport/internet/proxy_protocol.h"
#include "transport/link.h"

namespace korrin::proxy::freedom {

namespace buf = common::buf;
namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;
namespace internet = transport::internet;
using common::context::WithCancel;

namespace {

// korrin.buf.splice: TCP responses are copied straight from the raw socket
// unless the key says otherwise; read again on every environment reload.
std::atomic<bool> g_splice{true};

// The long default stands for an unset key and counts as enabled, as do "auto" and "enable"; any
// other value turns splicing off. Process loads the flag once per flow, so a reload affects only
// flows that have not reached that point.
error RereadSplice() {
  std::string v = common::platform::NewEnvFlag("korrin.buf.splice").GetValue([] {
    return std::string("NOT_DEFINED_AT_ALL");
  });
  g_splice.store(v == "auto" || v == "enable" || v == "NOT_DEFINED_AT_ALL",
                 std::memory_order_relaxed);
  return nullptr;
}

// Runs during static initialisation: reads the key once, then has every environment reload read it
// again.
const bool g_splice_registered = [] {
  (void)RereadSplice();
  common::platform::RegisterEnvReload(RereadSplice);
  return true;
}();

constexpr int kDialAttempts = 5;
constexpr std::chrono::milliseconds kDialStep{100};

const bool kRegistered =
    common::RegisterCreator<Config>([](const Context& ctx, const Config& config) {
      auto h = std::make_shared<Handler>();
      // Set before Init is handed over, since Init looks at uses_dialer_proxy_ to decide whether
      // to build the rules.
      if (auto ss = session::StreamSettingsFromContext(ctx); ss && ss->SocketSettings) {
        h->SetSocketSettings(ss->SocketSettings.get());
      }
      return core::InitWithFeatures<features::policy::Manager>(
          ctx, std::move(h), [config](Handler& h, std::shared_ptr<features::policy::Manager> pm) {
            return h.Init(config, std::move(pm));
          });
    });

// The noise list as the debug log shows it.
std::string NoiseText(const Config& c) {
  std::string out;
  for (const auto& n : c.noises()) {
    out += " {" + std::to_string(n.length_min()) + "-" + std::to_string(n.length_max()) + " delay " +
           std::to_string(n.delay_min()) + "-" + std::to_string(n.delay_max()) + " packet " +
           std::to_string(n.packet().size()) + "B apply_to \"" + n.apply_to() + "\"}";
  }
  return out;
}

// A missing address and the two unspecified ones mean "no override"; the flow then keeps the
// address the client asked for.
bool IsValidAddress(const net::Address& a) {
  return a && !(a == net::UnspecifiedIPv4()) && !(a == net::UnspecifiedIPv6());
}

// Waits d on clk unless the context ends first.
void Pause(const Context& ctx, common::clock::Clock& clk, common::clock::Duration d) {
  if (d <= common::clock::Duration::zero()) return;
  // Held by the callback too, so a timer that fires while this function is returning still has
  // something to close.
  auto elapsed = common::signal::done::New();
  auto t = clk.AfterFunc(d, [elapsed] { elapsed->Close(); });
  common::signal::Select({elapsed.get(), &ctx.Done()});
  t->Stop();
}

}  // namespace

void Handler::SetSocketSettings(const internet::SocketConfig* s) {
  resolve_strategy_ = s->domain_strategy();
  uses_dialer_proxy_ = !s->dialer_proxy().empty();
}

error Handler::Init(const Config& config, std::shared_ptr<features::policy::Manager> policy) {
  config_ = config;
  policy_ = std::move(policy);
  // Behind a dialer proxy final_rules_ stays empty and Process picks no default rule either, so
  // nothing is blocked there. Otherwise a single rule that cannot be built fails the whole Init.
  if (!uses_dialer_proxy_) {
    for (const auto& fc : config_.final_rules()) {
      auto r = buildFinalRule(fc);
      if (!r.ok()) return errors::New("failed to build final rule")->Base(r.err());
      final_rules_.push_back(*r);
    }
  } else if (!config_.final_rules().empty()) {
    errors::LogWarning(Context(),
                       "The \"finalRules\" setting is ignored when \"sockopt.dialerProxy\" is set, "
                       "since freedom is not the final outbound.");
  }
  return nullptr;
}

features::policy::Session Handler::Policy() const {
  return policy_ ? policy_->ForLevel(config_.user_level()) : features::policy::SessionDefault();
}

std::shared_ptr<const FinalRule> Handler::matchFinalRule(
    net::Network network, const net::Address& address, net::Port port,
    const std::shared_ptr<const FinalRule>& def) const {
  return freedom::matchFinalRule(final_rules_, network, address, port, def);
}

// Holds a blocked flow open while its data is read and thrown away, until the client's side ends
// or the rule's delay runs out. Returns no error in either case, so the caller sees a flow that
// ended normally.
error Handler::blackhole(const Context& ctx, const std::shared_ptr<buf::Reader>& reader,
                         const std::shared_ptr<buf::Writer>& writer, const FinalRule& rule,
                         const net::Destination& dest) const {
  const auto delay = blockDelay(rule);
  errors::LogInfo(ctx, "blocked target: ", dest.String(), ", blackholing connection for ",
                  common::log::FormatDuration(delay));
  auto drained = common::signal::done::New();
  common::task::Owned drain([reader, drained] {
    (void)buf::Copy(*reader, *buf::DiscardWriter());
    drained->Close();
  });
  auto elapsed = common::signal::done::New();
  auto timer = clock_->AfterFunc(delay, [elapsed] { elapsed->Close(); });
  std::size_t first = common::signal::Select({drained.get(), elapsed.get()});
  timer->Stop();
  // Index 1 is elapsed: the delay ran out while the drain may still be blocked in a read.
  // Interrupting the reader ends that read; without it the join below could wait for as long as
  // the client stays silent.
  if (first == 1) {
    transport::InterruptEnd(reader.get());
    transport::InterruptEnd(writer.get());
    errors::LogInfo(ctx, "closed blackholed connection to blocked target: ", dest.String());
  }
  drain.join();
  transport::CloseEnd(writer.get());
  return nullptr;
}

// Needs at least one outbound in the context, the last being this one, with a valid target.
// Returns when the flow is over, so the caller's task is held for the flow's whole life, including
// the time spent in blackhole.
error Handler::Process(const Context& ctx, transport::Link link, internet::Dialer& dialer) {
  auto outs = session::OutboundsFromContext(ctx);
  auto ob = outs.back();
  if (!ob->Target.IsValid()) return errors::New("target not specified.");
  ob->Name = "freedom";
  auto in = session::InboundFromContext(ctx);
  std::shared_ptr<const FinalRule> def;
  if (!uses_dialer_proxy_ && in) def = getDefaultFinalRule(in->Name);
  net::Destination dest = ob->Target;
  dialer.SetOutboundGateway(ctx, *ob);
  const net::Address gateway = ob->Gateway;

  // Holds only what the configuration replaces, while dest is the target with those replacements
  // applied. An override of just port 53 leaves dest's address alone and gives udp_override port
  // 53 with no address. The packet reader and writer get both, and the noise writer tests this
  // port.
  net::Destination udp_override;
  udp_override.Network = net::UDP;
  if (config_.has_destination_override()) {
    const auto& server = config_.destination_override().server();
    net::Address a = server.has_address() ? net::AsAddress(&server.address()) : net::Address();
    if (IsValidAddress(a)) {
      dest.Address = a;
      udp_override.Address = a;
    }
    if (server.port() != 0) {
      dest.Port = net::Port(static_cast<std::uint16_t>(server.port()));
      udp_override.Port = dest.Port;
    }
  }
  // With no default and no configured rule nothing can block, so the name lookup below, which
  // serves only the rule check, is skipped.
  const bool rules_apply = def || !final_rules_.empty();

  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<const FinalRule> blocked_by;
  net::Destination blocked_dest;
  error last;
  for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
    last = nullptr;
    if (dest.Address.Family().IsIP()) {
      // The target is already an address, so a block is final: no dial and no retry.
      auto r = matchFinalRule(dest.Network, dest.Address, dest.Port, def);
      if (r && r->action == Block) {
        blocked_by = r;
        blocked_dest = dest;
        break;
      }
    } else if (rules_apply) {
      const std::string domain = dest.Address.Domain();
      std::vector<net::Address> ips;
      if (internet::HasStrategy(resolve_strategy_)) {
        auto r = internet::LookupForIP(domain, resolve_strategy_, gateway);
        if (r.ok()) {
          ips = *r;
        } else {
          errors::LogInfoInner(ctx, r.err(), "failed to get IP address for domain ", domain);
          // When the strategy insists on an address, a failed lookup counts as a failed attempt:
          // last skips the dial and the loop tries again. Otherwise the failure is only logged and
          // the dial goes ahead with the name.
          if (internet::ForceIP(resolve_strategy_)) last = r.err();
        }
      } else {
        auto r = SystemResolver().LookupIP(domain, {true, true, false});
        if (r.err) {
          errors::LogInfoInner(ctx, r.err, "failed to get IP address for domain ", domain);
        } else {
          ips = std::move(r.ips);
        }
      }
      if (!last) {
        // One blocked address is enough to block the name, even if its other addresses are
        // allowed, because the dialer is given the name and may pick any of them. blocked_dest
        // carries the address that matched, for the log.
        for (const auto& ip : ips) {
          auto r = matchFinalRule(dest.Network, ip, dest.Port, def);
          if (r && r->action == Block) {
            blocked_by = r;
            blocked_dest = dest;
            blocked_dest.Address = ip;
            break;
          }
        }
        if (blocked_by) break;
      }
    }
    if (!last) {
      auto c = dialer.Dial(ctx, dest);
      if (c.ok()) {
        conn = *c;
        break;
      }
      last = c.err();
    }
    if (ctx.Err()) break;
    // The wait grows with the attempt: none after the first failure, then 100, 200 and 300 ms, and
    // none after the fifth. An ended context leaves the loop above or cuts the wait short.
    if (attempt + 1 < kDialAttempts) Pause(ctx, *clock_, kDialStep * attempt);
  }
  if (!conn && !blocked_by) {
    return errors::New("failed to open connection to ", dest.String())->Base(last ? last : ctx.Err());
  }
  if (blocked_by) return blackhole(ctx, link.Reader, link.Writer, *blocked_by, blocked_dest);

  // The dial was made by name, so the peer may be an address that the lookup above did not return.
  // It is checked once more here, before the PROXY header or any client data is written to it.
  if (dest.Address.Family().IsDomain() && rules_apply) {
    net::Destination remote = net::DestinationFromAddr(conn->RemoteAddr());
    auto r = matchFinalRule(remote.Network, remote.Address, remote.Port, def);
    if (r && r->action == Block) {
      (void)conn->Close();
      return blackhole(ctx, link.Reader, link.Writer, *r, remote);
    }
  }

  // The header has to be the first bytes on the connection, so it is written before either copy
  // task starts. Without an inbound the source address is left empty.
  if (config_.proxy_protocol() == 1 || config_.proxy_protocol() == 2) {
    const int version = static_cast<int>(config_.proxy_protocol());
    net::SocketAddr src = in ? in->Source.RawNetAddr() : net::SocketAddr();
    auto header = internet::EncodeProxyHeader(version, src, conn->RemoteAddr());
    error e = header.ok() ? buf::WriteAllBytes(*conn, *header) : header.err();
    if (e) {
      (void)conn->Close();
      return errors::New("failed to set PROXY protocol v", version)->Base(e);
    }
  }

  errors::LogInfo(ctx, "connection opened to ", dest.String(), ", local endpoint ",
                  conn->LocalAddr().String(), ", remote endpoint ", conn->RemoteAddr().String());

  Context fresh;
  common::context::CancelFunc fresh_cancel;
  const bool timeout_only = session::TimeoutOnlyFromContext(ctx);
  // For a flow marked timeout-only the copy tasks run under a context cut loose from the flow's
  // cancellation; the idle timer, or the end of this method, cancels it.
  if (timeout_only) std::tie(fresh, fresh_cancel) = WithCancel(common::context::WithoutCancel(ctx));
  const auto policy = Policy();
  auto [child, cancel] = WithCancel(ctx);
  auto idle = common::signal::done::New();
  auto timer = common::signal::CancelAfterInactivity(
      ctx,
      [cancel = cancel, fresh_cancel, idle] {
        // Raised before the cancellations, so that once Run returns because of them, the check
        // after it can tell an idle timeout from a flow ended by the inbound.
        idle->Close();
        cancel();
        if (fresh_cancel) fresh_cancel();
      },
      policy.Timeouts.ConnectionIdle, *clock_);

  const bool udp = dest.Network == net::UDP;
  std::shared_ptr<buf::Writer> out_writer;
  if (udp) {
    out_writer = NewPacketWriter(conn, *this, def, udp_override, dest, gateway);
    if (config_.noises_size() > 0) {
      errors::LogDebug(ctx, "NOISE", NoiseText(config_));
      // Wrapped around the packet writer, so noise takes the same way out as the client's
      // datagrams. The family for apply_to comes from the connected peer, not from dest, which may
      // still be a name.
      out_writer = std::make_shared<NoisePacketWriter>(
          out_writer, std::vector<Noise>(config_.noises().begin(), config_.noises().end()),
          udp_override, net::DestinationFromAddr(conn->RemoteAddr()).Address, *clock_);
    }
  } else if (config_.has_fragment()) {
    const Fragment& f = config_.fragment();
    errors::LogDebug(ctx, "FRAGMENT", " ", f.packets_from(), " ", f.packets_to(), " ",
                     f.length_min(), " ", f.length_max(), " ", f.interval_min(), " ",
                     f.interval_max(), " ", f.max_split_min(), " ", f.max_split_max());
    out_writer = buf::NewWriter(std::make_shared<FragmentWriter>(f, conn, *clock_));
  } else {
    out_writer = buf::NewWriter(conn);
  }
  std::shared_ptr<buf::Reader> in_reader =
      udp ? NewPacketReader(conn, *this, def, udp_override, dest) : buf::NewReader(conn);

  auto link_reader = link.Reader;
  auto link_writer = link.Writer;
  const auto downlink_only = policy.Timeouts.DownlinkOnly;
  const auto uplink_only = policy.Timeouts.UplinkOnly;
  // How each direction ended, for a flow context that ends first (below).
  struct Ends {
    std::shared_ptr<common::signal::done::Instance> request = common::signal::done::New();
    std::atomic<bool> request_ok{false}, response_ok{false};
  };
  // Shared by the tasks and this method, since the request may still be running after Run has
  // returned; its other captures are held by value for the same reason.
  auto ends = std::make_shared<Ends>();
  common::task::Function request = [conn, udp, link_reader, out_writer, timer, downlink_only,
                                    ends]() -> error {
    error e = buf::Copy(*link_reader, *out_writer, {buf::UpdateActivity(*timer)});
    // Once the client has finished sending, only the answer is awaited, so the idle limit changes
    // to the downlink-only one. The response does the same with the uplink-only limit when it
    // ends.
    timer->SetTimeout(downlink_only);
    if (!e && !udp) {
      // The client's end of stream reaches the target as a FIN; its answer may still come.
      (void)net::CloseWrite(conn.get());
    }
    // Stored before the signal, so whoever sees request as done reads the final result.
    ends->request_ok.store(!e);
    ends->request->Close();
    if (e) return errors::New("failed to process request")->Base(e);
    return nullptr;
  };
  // The raw copy bypasses in_reader, so it is used only for a non-UDP flow over a raw transport
  // with no security layer, and while splicing is switched on.
  const bool raw_copy = !udp && g_splice.load(std::memory_order_relaxed) &&
                        IsRAWTransportWithoutSecurity(conn.get());
  common::task::Function response = [ctx, conn, raw_copy, in_reader, link_writer, timer,
                                     uplink_only, ends]() -> error {
    error e = raw_copy ? CopyRawConnIfExist(ctx, conn, *link_writer, timer.get())
                       : buf::Copy(*in_reader, *link_writer, {buf::UpdateActivity(*timer)});
    timer->SetTimeout(uplink_only);
    if (e) return errors::New("failed to process response")->Base(e);
    ends->response_ok.store(true);
    return nullptr;
  };
  common::task::Function close_writer = [link_writer]() -> error {
    transport::CloseEnd(link_writer.get());
    return nullptr;
  };
  error err = common::task::Run(timeout_only ? fresh : child, request,
                                common::task::OnSuccess(response, close_writer));
  // The inbound ends the flow's context once its side is done, which can be
  // while the client's last bytes are still on their way to the target (the
  // answer came back first). Those are carried to the end, as on a wire,
  // within the uplink-only idle time that the answer's end set; a reset would
  // drop what the target has not read.
  if (err && errors::Cause(err) == common::context::Canceled() && ctx.Err() && !idle->Done() &&
      ends->response_ok.load()) {
    // Ends with the request or with the idle timer. The cancellation is forgiven only if the
    // request finished without error; otherwise err stands and the connection is reset below.
    common::signal::Select({&ends->request->Wait(), &idle->Wait()});
    if (ends->request->Done() && ends->request_ok.load()) err = nullptr;
  }
  // A failed flow (a reset from the client's side included) resets the target's connection.
  (void)(err && !udp ? net::Reset(conn.get()) : conn->Close());
  // Releases both contexts on the normal path too, where the idle timer has not cancelled them.
  cancel();
  if (fresh_cancel) fresh_cancel();
  if (err) return errors::New("connection ends")->Base(err);
  return nullptr;
}

// A reference from elsewhere to this function pulls the object file into a static link, and with
// it the initialiser of kRegistered that registers the creator.
void LinkConfig() { (void)kRegistered; }

}  // namespace korrin::proxy::freedom
