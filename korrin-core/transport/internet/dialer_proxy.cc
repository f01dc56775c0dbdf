/*
 * Presents another outbound handler as an ordinary connection. Two pipes link the caller to the
 * handler, which runs on its own task, so the connection is returned without waiting for the
 * handler to reach dest.
 */
#include "transport/internet/dialer_proxy.h"

#include "common/cnc/connection.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "transport/pipe/policy_options.h"

namespace korrin::transport::internet {

namespace errors = common::errors;
namespace session = common::session;
namespace cnc = common::cnc;

std::shared_ptr<net::Conn> DialThroughHandler(const Context& ctx, const net::Destination& dest,
                                              std::shared_ptr<features::outbound::Handler> handler,
                                              const std::string& tag) {
  errors::LogInfo(ctx, "redirecting request ", dest, " to ", tag);
  session::OutboundList outs = session::OutboundsFromContext(ctx);
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = dest;
  ob->Tag = tag;
  outs.push_back(std::move(ob));
  Context proxied = session::ContextWithOutbounds(ctx, std::move(outs));

  // The options are read from the extended context, and both directions use the same ones.
  auto options = pipe::OptionsFromContext(proxied);
  auto [up_reader, up_writer] = pipe::New(options);
  auto [down_reader, down_writer] = pipe::New(options);

  // The pipes are crossed: the handler reads what the caller writes (up) and writes what the
  // caller reads (down). Swapping the ends would connect each side to itself.
  transport::Link link{up_reader, down_writer};
  // The flow lives as long as its pipes, not as long as the dial's context.
  common::task::Go([handler = std::move(handler), c = common::context::WithoutCancel(proxied),
                    link = std::move(link)] { handler->Dispatch(c, link); });

  std::shared_ptr<common::buf::Reader> down = down_reader;
  // The connection keeps the opposite ends of the link. It also holds down_writer, the handler's
  // own output end, so that closing the connection ends the downlink too.
  return cnc::NewConnection(
      cnc::ConnectionInputMulti(up_writer),
      dest.Network == net::TCP ? cnc::ConnectionOutputMulti(down)
                               : cnc::ConnectionOutputMultiUDP(down),
      cnc::ConnectionOnClose(down_writer));
}

}  // namespace korrin::transport::internet
