#include "app/all.h"

#include "app/dispatcher/default.h"
#include "app/proxyman/outbound/outbound.h"
#include "proxy/blackhole/blackhole.h"
#include "proxy/freedom/freedom.h"

namespace korrin::app {

void LinkAll() {
  dispatcher::LinkConfig();
  proxyman::outbound::LinkConfig();
  korrin::proxy::freedom::LinkConfig();
  korrin::proxy::blackhole::LinkConfig();
}

}  // namespace korrin::app
