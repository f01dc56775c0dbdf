#include "common/errors/errors.h"
#include "common/task/pool.h"
#include "platform/tls/reality_detect.h"
#include "platform/tls/reality_server.h"
#include "transport/internet/reality/config.h"
#include "transport/internet/reality/server_conn.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/tcp/security.h"

namespace korrin::transport::internet::tcp {

namespace errors = common::errors;
namespace ptls = tivane::platform::tls;

namespace {

const reality::Config* AsRealityConfig(const google::protobuf::Message& m) {
  return dynamic_cast<const reality::Config*>(&m);
}

SecuredConn RealityClient(const Context& ctx, std::shared_ptr<net::Conn> raw,
                          const google::protobuf::Message& settings, const net::Destination& dest) {
  const reality::Config* config = AsRealityConfig(settings);
  if (!config) return {nullptr, errors::New("REALITY settings of an unexpected type")};
  auto u = reality::UClient(std::move(raw), *config, ctx, dest);
  if (u.ok()) return {std::move(u).value(), nullptr};
  return {nullptr, u.err(), reality::SpiderTookOver(u.err())};
}

// Learns, on a task of its own, what the server's target sends after its
// handshake, so that authenticated clients get the same. It does not wait
// for the listener: every step has a deadline, and the pool is joined at exit.
void StartRecordLenDetection(std::shared_ptr<ptls::RealityServer> server) {
  common::task::Go([server = std::move(server)] {
    for (const auto& f : ptls::DetectPostHandshakeRecordLens(server->config())) {
      errors::LogWarningInner(Context(), reality::FromTls(f.error), "REALITY: no post-handshake record lengths of ",
                              server->config().dest, " for ", f.server_name);
    }
  });
}

// One server for the listener; each accepted connection runs its handshake
// on its own task, without the listener's context, as the server outlives
// the call that made it.
Result<ConnWrapper> RealityServerSide(const Context&, const google::protobuf::Message& settings) {
  const reality::Config* config = AsRealityConfig(settings);
  if (!config) return error(errors::New("REALITY settings of an unexpected type"));
  auto lib_config = reality::GetREALITYConfig(*config);
  if (!lib_config.ok()) return lib_config.err();
  auto server = ptls::RealityServer::Create(std::move(lib_config).value());
  if (!server.ok()) return error(reality::FromTls(server.err()));
  StartRecordLenDetection(*server);
  return ConnWrapper([server = std::move(server).value()](
                         std::shared_ptr<net::Conn> raw) -> Result<std::shared_ptr<net::Conn>> {
    auto conn = reality::Server(std::move(raw), server, Context());
    if (!conn.ok()) return conn.err();
    return std::shared_ptr<net::Conn>(std::move(conn).value());
  });
}

}  // namespace

error RegisterRealitySecurity() {
  return RegisterSecurity(reality::Config::descriptor()->full_name(), RealityClient,
                          RealityServerSide);
}

}  // namespace korrin::transport::internet::tcp
