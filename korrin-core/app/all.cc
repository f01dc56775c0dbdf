/*
 * References the components that a core configuration may name, so that a static link keeps them
 * together with their registered creators.
 */
#include "app/all.h"

#include "app/dispatcher/default.h"
#include "app/observatory/observatory.h"
#include "app/dns/dns.h"
#include "app/proxyman/inbound/inbound.h"
#include "app/proxyman/outbound/outbound.h"
#include "app/reverse/reverse.h"
#include "app/router/router.h"
#include "proxy/blackhole/blackhole.h"
#include "proxy/dns/dns.h"
#include "proxy/freedom/freedom.h"
#include "proxy/vless/outbound/outbound.h"
#include "transport/internet/tcp/tcp.h"

namespace korrin::app {

// A new component needs its call here: the linker may otherwise drop its object file, and a
// configuration naming it would then find no creator.
void LinkAll() {
  dispatcher::LinkConfig();
  proxyman::inbound::LinkConfig();
  proxyman::outbound::LinkConfig();
  router::LinkConfig();
  reverse::LinkConfig();
  observatory::LinkConfig();
  dns::LinkConfig();
  korrin::proxy::freedom::LinkConfig();
  korrin::proxy::blackhole::LinkConfig();
  korrin::proxy::dns::LinkConfig();
  korrin::proxy::vless::outbound::LinkConfig();
  // The direct outbound dials through the TCP transport.
  (void)transport::internet::tcp::Registered();
}

}  // namespace korrin::app
