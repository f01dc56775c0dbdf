#pragma once

// The Lua module "korrin.dns": the name servers (and, for routing scripts,
// a lookup through the whole DNS client) as scripts see them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/lua/lua.h"
#include "features/dns/dns.h"

namespace korrin::app::dns {

struct LuaDNSServer {
  std::string id;
  std::string name;
  std::function<features::dns::LookupResult(const Context&, const std::string&,
                                            const features::dns::IPOption&)>
      query;
};

struct LuaDNSModule {
  // Present as `Servers` when set (possibly empty).
  std::shared_ptr<const std::vector<LuaDNSServer>> servers;
  // Present as `Query` when set.
  std::function<features::dns::LookupResult(const std::string&, const features::dns::IPOption&)> lookup;
};

// Preloads "korrin.dns" into the state (per state: setup hooks call it).
void PreloadDNSModule(lua_State* L, LuaDNSModule module);

// The routing scripts' form: the servers of the DNS feature, or the system
// resolver as "localhost", and `Query` through the client's LookupIP.
void RegisterLua(lua_State* L, std::shared_ptr<features::dns::Client> client);

}  // namespace korrin::app::dns
