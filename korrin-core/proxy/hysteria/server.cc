/*
 * Serves the connections of the Hysteria transport and passes them to the dispatcher as links.
 * Process first attaches the authenticated user to its own copy of the inbound record, then
 * branches: a UDP session is dispatched by the address of its first packet, a stream by the TCP
 * request at its start. The users live in one validator, shared by the management methods and the
 * adapter through which the transport looks them up, so both see the same set.
 */
#include "proxy/hysteria/server.h"

#include "common/buf/buffered_writer.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/protocol/protocol.h"
#include "common/session/session.h"
#include "core/core.h"
#include "proxy/hysteria/client.h"
#include "proxy/hysteria/protocol.h"
#include "proxy/hysteria/udp.h"
#include "transport/internet/hysteria/conn.h"
#include "transport/internet/hysteria/transport.h"
#include "transport/internet/stat/connection.h"
#include "transport/link.h"

namespace korrin::proxy::hysteria {

namespace errors = common::errors;
namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
namespace hy = transport::internet::hysteria;

namespace {

class TransportAccounts final : public hy::AccountValidator {
 public:
  explicit TransportAccounts(std::shared_ptr<account::Validator> v) : v_(std::move(v)) {}
  size_t Count() const override { return v_->GetCount(); }
  hy::User Lookup(const std::string& auth) const override { return v_->Get(auth); }

 private:
  std::shared_ptr<account::Validator> v_;
};

// Null for a user without an account or with another kind of account. The pointer is borrowed from
// u.Account and lives no longer than it.
const account::MemoryAccount* HysteriaAccount(const common::protocol::MemoryUser& u) {
  return dynamic_cast<const account::MemoryAccount*>(u.Account.get());
}

// The account the transport found for the connection, through a counter.
hy::User UserOf(const std::shared_ptr<net::Conn>& conn) {
  // The casts need the bare connection, so a counting wrapper comes off first. Null, for any other
  // connection type, leaves Process with its empty user.
  auto inner = transport::internet::stat::TryUnwrapStatsConn(conn);
  if (auto* s = dynamic_cast<hy::StreamConn*>(inner.get())) return s->user();
  if (auto* u = dynamic_cast<hy::UdpSession*>(inner.get())) return u->user();
  return nullptr;
}

const bool kRegistered = common::RegisterCreator<ServerConfig>(
    [](const Context& ctx, const ServerConfig& c) { return Server::New(ctx, c); });

}  // namespace

// accounts_ is built from the member validator_, as the parameter has been moved from by then.
// This relies on validator_ being declared before accounts_.
Server::Server(ServerConfig config, std::shared_ptr<account::Validator> validator,
               std::shared_ptr<features::policy::Manager> policy)
    : config_(std::move(config)),
      validator_(std::move(validator)),
      accounts_(std::make_shared<TransportAccounts>(validator_)),
      policyManager_(std::move(policy)) {}

Result<std::shared_ptr<Server>> Server::New(const Context& ctx, const ServerConfig& config) {
  auto pm = core::MustFromContext(ctx)->GetFeature<features::policy::Manager>();
  if (!HasHysteriaTransport(ctx)) return error(errors::New("not hysteria transport"));
  auto s = std::make_shared<Server>(config, account::NewValidator(), std::move(pm));
  for (const auto& u : config.users()) {
    auto mu = common::protocol::ToMemoryUser(u);
    if (!mu.ok()) return error(errors::New("failed to get hysteria user")->Base(mu.err()));
    // One bad user fails the whole creation; a partly filled server is never returned.
    if (error e = s->AddUser(ctx, *mu)) return error(errors::New("failed to add user")->Base(e));
  }
  return s;
}

error Server::AddUser(const Context&, std::shared_ptr<const common::protocol::MemoryUser> user) {
  if (!user || !HysteriaAccount(*user)) return errors::New("not a hysteria account");
  validator_->Add(std::move(user));
  return nullptr;
}

error Server::RemoveUser(const Context&, const std::string& email) {
  validator_->DelByEmail(email);
  return nullptr;
}

account::Validator::UserPtr Server::GetUser(const Context&, const std::string& email) const {
  return validator_->GetByEmail(email);
}

std::vector<account::Validator::UserPtr> Server::GetUsers(const Context&) const {
  return validator_->GetAll();
}

std::size_t Server::GetUsersCount(const Context&) const { return validator_->GetCount(); }

error Server::Process(const Context& ctx, net::Network, std::shared_ptr<net::Conn> conn,
                      features::routing::Dispatcher& dispatcher) {
  auto in = session::InboundFromContext(ctx);
  // A copy, so that the name, user and route set here stay out of the caller's record. User starts
  // as an empty one, so Level and Email can be read below even when no user was found.
  auto rec = in ? std::make_shared<session::Inbound>(*in) : std::make_shared<session::Inbound>();
  rec->Name = "hysteria";
  rec->CanSpliceCopy.Store(3);
  rec->User = std::make_shared<common::protocol::MemoryUser>();
  if (hy::User user = UserOf(conn)) {
    rec->User = user;
    if (const auto* a = HysteriaAccount(*user)) rec->VlessRoute = a->VR;
  }
  Context c = session::ContextWithInbound(ctx, rec);
  const std::string remote = conn->RemoteAddr().String();

  if (std::dynamic_pointer_cast<hy::UdpSession>(
          transport::internet::stat::TryUnwrapStatsConn(conn))) {
    // The destination is only known from the first packet, so that packet is read ahead and
    // SetFirst puts it back for the dispatcher's first read. dest must be copied out before b is
    // moved. Replies without an address of their own go out under dest.
    auto reader = std::make_shared<UDPReader>(conn);
    auto first = reader->ReadMultiBuffer();
    if (first.err) return first.err;
    buf::BufferPtr b = std::move(first.mb.front());
    const net::Destination dest = *b->UDP;
    reader->SetFirst(std::move(b));
    auto writer = std::make_shared<UDPWriter>(conn, dest.NetAddr());
    return dispatcher.DispatchLink(c, dest, transport::Link{reader, writer});
  }

  // The handshake limit covers the request alone: the deadline is cleared once the request is
  // read, or it would cut off a longer-lived stream.
  features::policy::Session policy = policyManager_ ? policyManager_->ForLevel(rec->User->Level)
                                                    : features::policy::SessionDefault();
  (void)conn->SetReadDeadline(common::clock::System().Now() + policy.Timeouts.Handshake);
  auto addr = ReadTCPRequest(*conn);
  if (!addr.ok()) {
    // A rejected request never reaches the dispatcher, so its access entry is recorded here; an
    // accepted one travels in the context.
    auto m = std::make_shared<common::log::AccessMessage>();
    m->from = conn->RemoteAddr().String();
    m->to = std::string();
    m->status = common::log::kAccessRejected;
    m->reason = addr.err();
    common::log::Record(m);
    return errors::New("failed to create request from: ", remote)->Base(addr.err());
  }
  (void)conn->SetReadDeadline({});
  // The request carries no network, so "example.com:443" becomes "tcp:example.com:443" for the
  // parser.
  auto [dest, perr] = net::ParseDestination("tcp:" + *addr);
  if (perr) return perr;
  auto access = std::make_shared<common::log::AccessMessage>();
  access->from = conn->RemoteAddr().String();
  access->to = dest.String();
  access->status = common::log::kAccessAccepted;
  access->reason = std::string();
  access->email = rec->User->Email;
  c = common::log::ContextWithAccessMessage(c, access);
  errors::LogInfo(c, "tunnelling request to ", dest.String());

  // The success status goes out before dispatch, so it tells the client that the request was read,
  // not that the target was reached.
  auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  if (error e = WriteTCPResponse(*bw, true, ""))
    return errors::New("failed to write response")->Base(e);
  if (error e = bw->SetBuffered(false)) return e;
  return dispatcher.DispatchLink(c, dest, transport::Link{buf::NewReader(conn), bw});
}

// A null inbound also fails the cast and gets ctx back unchanged.
Context ContextWithInboundValidator(const Context& ctx, const proxy::Inbound* inbound) {
  const auto* s = dynamic_cast<const Server*>(inbound);
  if (!s) return ctx;
  return ctx.WithValue(hy::validatorKey, s->HysteriaInboundValidator());
}

}  // namespace korrin::proxy::hysteria
