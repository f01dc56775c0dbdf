/*
 * Builds inbound handlers from their configuration and manages them by tag. NewHandler decodes the
 * settings, and AlwaysOnInboundHandler::New creates the proxy, the mux server that the workers use
 * as their dispatcher, and the workers for the configured ports. The Manager stores handlers in a
 * table guarded by access_, and its running_ flag decides whether an added handler starts at once
 * or waits for Start. Handlers are started and closed after access_ is released.
 */
#include "app/proxyman/inbound/inbound.h"

#include "app/proxyman/sniffing.h"
#include "common/errors/errors.h"
#include "common/net/network.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "core/core.h"
#include "features/policy/manager.h"
#include "features/stats/stats.h"
#include "transport/internet/config.h"

namespace korrin::app::proxyman::inbound {

namespace errors = common::errors;
namespace net = common::net;
namespace session = common::session;
namespace internet = transport::internet;

namespace {

// Returns null when the counter is switched off, when there is no stats manager or when
// registration fails, so a missing counter does not stop the handler from being built.
std::shared_ptr<features::stats::Counter> StatCounter(core::Instance& inst, const std::string& name,
                                                      bool on) {
  if (!on) return nullptr;
  auto stats = inst.GetFeature<features::stats::Manager>();
  if (!stats) return nullptr;
  auto c = stats->GetOrRegisterCounter(name);
  return c.ok() ? *c : nullptr;
}

// Registers two creators: one makes an empty Manager for an InboundConfig, the other a handler for
// each InboundHandlerConfig.
const bool kRegistered =
    common::RegisterCreator<InboundConfig>([](const Context&, const InboundConfig&) {
      return Result<std::shared_ptr<Manager>>(std::make_shared<Manager>());
    }) &&
    common::RegisterCreator<core::InboundHandlerConfig>(
        [](const Context& ctx, const core::InboundHandlerConfig& c) { return NewHandler(ctx, c); });

}  // namespace

void LinkConfig() { (void)kRegistered; }

Result<std::shared_ptr<AlwaysOnInboundHandler>> NewHandler(const Context& ctx,
                                                           const core::InboundHandlerConfig& c) {
  auto rmsg = common::serial::GetInstance(c.receiver_settings());
  if (!rmsg.ok()) return rmsg.err();
  auto pmsg = common::serial::GetInstance(c.proxy_settings());
  if (!pmsg.ok()) return pmsg.err();
  // The type is checked while the Result still owns the message, so a mismatch frees it normally.
  // After the check, release hands ownership to the shared pointer and the static_cast is known to
  // be right.
  if (!dynamic_cast<ReceiverConfig*>(rmsg->get())) {
    return error(errors::New("not a ReceiverConfig"));
  }
  std::shared_ptr<const ReceiverConfig> receiver(static_cast<ReceiverConfig*>(rmsg->release()));
  Context hctx = ctx;
  const std::string proto = internet::GetEffectiveProtocol(
      receiver->has_stream_settings() ? &receiver->stream_settings() : nullptr);
  if (proto == "splithttp" || proto == "masque") {
    // For these two transports the context marks UDP as the allowed network. The same context goes
    // into New, so both the proxy and the workers get it.
    hctx = session::ContextWithAllowedNetwork(hctx, net::UDP);
  }
  return AlwaysOnInboundHandler::New(hctx, c.tag(), std::move(receiver),
                                     std::shared_ptr<const google::protobuf::Message>(
                                         std::move(pmsg).value()));
}

Result<std::shared_ptr<AlwaysOnInboundHandler>> AlwaysOnInboundHandler::New(
    const Context& ctx, const std::string& tag, std::shared_ptr<const ReceiverConfig> receiver,
    std::shared_ptr<const google::protobuf::Message> proxy_config) {
  auto sniffing = BuildSniffingRequest(
      receiver->has_sniffing_settings() ? &receiver->sniffing_settings() : nullptr);
  if (!sniffing.ok()) return sniffing.err();
  // Without a configured address the handler listens on the unspecified IPv4 address, 0.0.0.0.
  net::Address listen = receiver->has_listen() ? net::AsAddress(&receiver->listen())
                                               : net::UnspecifiedIPv4();
  net::Port first_port;
  if (receiver->has_port_list() && receiver->port_list().range_size() > 0) {
    // Only the first range of the list is used for the source recorded in the session; the workers
    // receive the whole list below.
    first_port = net::FromPort(receiver->port_list().range(0));
  }
  std::shared_ptr<const internet::StreamConfig> record;
  if (receiver->has_stream_settings()) {
    // Points at the settings inside receiver while sharing ownership of receiver, so they stay
    // valid for as long as the record is held, with no copy made.
    record = std::shared_ptr<const internet::StreamConfig>(receiver, &receiver->stream_settings());
  }
  auto stream = internet::ToMemoryStreamConfig(record);
  if (!stream.ok()) return error(errors::New("failed to parse stream config")->Base(stream.err()));

  auto in = std::make_shared<session::Inbound>();
  in->Tag = tag;
  in->Source = {listen, first_port, net::TCP};
  auto content = std::make_shared<session::Content>();
  content->SniffingRequest = *sniffing;
  // The proxy is created under a context that carries the inbound, the sniffing request and the
  // stream settings, so it can read them while it is built. The workers are given the plain ctx
  // instead.
  Context pctx = session::ContextWithInbound(ctx, in);
  pctx = session::ContextWithContent(pctx, content);
  pctx = session::ContextWithStreamSettings(pctx, *stream);
  auto obj = common::CreateObject(pctx, *proxy_config);
  if (!obj.ok()) return obj.err();
  // The created object must also be a proxy::Inbound. Both views are kept: proxy_obj_ for the
  // Runnable check and for closing, proxy_ for calls on the inbound interface, with both pointers
  // sharing one ownership.
  auto* p = dynamic_cast<proxy::Inbound*>(obj->get());
  if (!p) return error(errors::New("not an inbound proxy."));

  auto h = std::make_shared<AlwaysOnInboundHandler>();
  h->proxy_config_ = std::move(proxy_config);
  // The local receiver is empty after this move, so the code below reads h->receiver_.
  h->receiver_ = std::move(receiver);
  h->proxy_obj_ = *obj;
  h->proxy_ = std::shared_ptr<proxy::Inbound>(h->proxy_obj_, p);
  h->tag_ = tag;
  auto mux = MuxServer::New(ctx);
  if (!mux.ok()) return mux.err();
  h->mux_ = *mux;

  WorkerSettings ws;
  ws.ctx = ctx;
  ws.address = listen;
  ws.proxy = h->proxy_;
  ws.proxyObject = h->proxy_obj_;
  ws.tag = tag;
  // Workers dispatch into the mux server, not straight to the router, so it sees each connection
  // first.
  ws.dispatcher = h->mux_;
  ws.sniffing = *sniffing;
  // Counters are named by tag, for example "inbound>>>web>>>traffic>>>uplink" for the tag "web",
  // so an untagged handler has none. If no policy manager exists, a default System supplies the
  // switches.
  if (!tag.empty()) {
    auto inst = core::MustFromContext(ctx);
    auto policy = inst->GetFeature<features::policy::Manager>();
    auto sys = policy ? policy->ForSystem() : features::policy::System{};
    ws.uplink = StatCounter(*inst, "inbound>>>" + tag + ">>>traffic>>>uplink", sys.Stats.InboundUplink);
    ws.downlink = StatCounter(*inst, "inbound>>>" + tag + ">>>traffic>>>downlink", sys.Stats.InboundDownlink);
  }
  const auto networks = h->proxy_->Network();
  std::shared_ptr<const internet::MemoryStreamConfig> ms = *stream;
  if (h->receiver_->receive_original_destination()) {
    // The stream configuration is const and was already shared with the proxy's context, so the
    // socket options are changed on a copy that goes to the workers alone.
    auto copy = std::make_shared<internet::MemoryStreamConfig>(*ms);
    auto so = std::make_shared<internet::SocketConfig>(ms->SocketSettings ? *ms->SocketSettings
                                                                          : internet::SocketConfig());
    // A mode that is already set is kept; Redirect is chosen only where tproxy is Off.
    if (so->tproxy() == internet::SocketConfig::Off) so->set_tproxy(internet::SocketConfig::Redirect);
    so->set_receive_original_dest_address(true);
    copy->SocketSettings = so;
    ms = copy;
    ws.recvOrigDest = true;
  }
  ws.stream = ms;
  h->workers_ = MakeWorkers(ws, networks,
                            h->receiver_->has_port_list() ? &h->receiver_->port_list() : nullptr);
  return h;
}

common::serial::TypedMessage AlwaysOnInboundHandler::ReceiverSettings() const {
  // If the conversion fails, the caller gets an empty TypedMessage and no error.
  auto tm = common::serial::ToTypedMessage(receiver_.get());
  return tm ? *tm : common::serial::TypedMessage();
}

common::serial::TypedMessage AlwaysOnInboundHandler::ProxySettings() const {
  auto tm = common::serial::ToTypedMessage(proxy_config_.get());
  return tm ? *tm : common::serial::TypedMessage();
}

error AlwaysOnInboundHandler::Start() {
  // A proxy that needs starting is started before the workers, so no worker hands it a connection
  // too early. The first failure ends the call.
  if (auto* r = dynamic_cast<common::Runnable*>(proxy_obj_.get())) {
    if (error e = r->Start()) return errors::New("failed to start proxy")->Base(e);
  }
  for (const auto& w : workers_) {
    if (error e = w->Start()) return e;
  }
  return nullptr;
}

error AlwaysOnInboundHandler::Close() {
  std::vector<error> errs;
  // Workers go first, which stops new connections before the mux and the proxy behind them are
  // closed. A failure does not end the loop: the errors are gathered and returned together, apart
  // from the mux server's, which is ignored.
  for (const auto& w : workers_) {
    if (error e = w->Close()) errs.push_back(e);
  }
  (void)mux_->Close();
  if (error e = common::Close(proxy_obj_)) errs.push_back(e);
  if (!errs.empty()) return errors::New("failed to close all resources")->Base(errors::Combine(errs));
  return nullptr;
}

error Manager::AddHandler(const Context&, std::shared_ptr<features::inbound::Handler> h) {
  {
    tivane::platform::sync::WriterLock lock(access_);
    // The table gets its own copy of h, so h can still be used for the message here and for Start
    // below. Untagged handlers are not compared, so this error concerns non-empty tags.
    if (!handlers_.Add(h)) return errors::New("existing tag found: ", h->Tag());
    // Before Start the handler is just stored; Manager::Start picks it up from the table later.
    if (!running_) return nullptr;
  }
  return h->Start();
}

Result<std::shared_ptr<features::inbound::Handler>> Manager::GetHandler(const Context&,
                                                                        const std::string& tag) {
  tivane::platform::sync::ReaderLock lock(access_);
  // The table keeps untagged handlers apart, so an empty tag ends in the error below.
  if (auto h = handlers_.Find(tag)) return h;
  return error(errors::New("handler not found: ", tag));
}

std::vector<std::shared_ptr<features::inbound::Handler>> Manager::ListHandlers(const Context&) {
  tivane::platform::sync::ReaderLock lock(access_);
  return handlers_.List();
}

error Manager::RemoveHandler(const Context& ctx, const std::string& tag) {
  // Untagged handlers cannot be removed this way; an empty tag and an unknown one give the same
  // error.
  if (tag.empty()) return common::ErrNotEnoughInfo();
  std::shared_ptr<features::inbound::Handler> h;
  {
    tivane::platform::sync::WriterLock lock(access_);
    h = handlers_.Remove(tag);
  }
  if (!h) return common::ErrNotEnoughInfo();
  // The handler has already left the table, so a failing Close is logged and the removal still
  // counts as done.
  if (error e = h->Close()) errors::LogWarningInner(ctx, e, "failed to close handler ", tag);
  return nullptr;
}

error Manager::Start() {
  std::vector<std::shared_ptr<features::inbound::Handler>> all;
  {
    tivane::platform::sync::WriterLock lock(access_);
    // The flag and the list are taken under one lock. A handler added earlier is in the list, and
    // one added later sees running_ set and is started by AddHandler, so neither is missed or
    // started twice.
    running_ = true;
    all = handlers_.TaggedFirst();
  }
  for (const auto& h : all) {
    if (error e = h->Start()) return e;
  }
  return nullptr;
}

error Manager::Close() {
  std::vector<std::shared_ptr<features::inbound::Handler>> all;
  {
    tivane::platform::sync::WriterLock lock(access_);
    running_ = false;
    all = handlers_.TaggedFirst();
  }
  std::string texts;
  bool failed = false;
  // A failing handler does not keep the rest from closing; the error texts are joined into one.
  // The handlers stay in the table, so a later Start would start them again.
  for (const auto& h : all) {
    if (error e = h->Close()) {
      failed = true;
      texts += e->Error();
    }
  }
  if (failed) return errors::New("failed to close all handlers")->Base(errors::New(texts));
  return nullptr;
}

}  // namespace korrin::app::proxyman::inbound
