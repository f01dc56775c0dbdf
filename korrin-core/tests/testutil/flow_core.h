#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "app/all.h"
#include "app/dispatcher/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/router/config.pb.h"
#include "common/fiber/runtime.h"
#include "common/serial/typed_message.h"
#include "common/task/pool.h"
#include "core/core.h"
#include "proxy/blackhole/config.pb.h"
#include "proxy/freedom/config.pb.h"

namespace korrin::testutil {

inline core::OutboundHandlerConfig Outbound(const std::string& tag,
                                            const google::protobuf::Message& proxy) {
  core::OutboundHandlerConfig o;
  o.set_tag(tag);
  *o.mutable_proxy_settings() = *common::serial::ToTypedMessage(&proxy);
  return o;
}

// The core instance of c, started; null after a failure, which the test
// records.
inline std::shared_ptr<core::Instance> StartedInstance(const core::Config& c) {
  auto inst = core::Instance::NewWithContext(Context(), c);
  if (!inst.ok()) {
    ADD_FAILURE() << inst.err()->Error();
    return nullptr;
  }
  if (error e = (*inst)->Start()) {
    ADD_FAILURE() << e->Error();
    return nullptr;
  }
  return *inst;
}

// A core with the dispatcher, the outbound manager and a router, whose
// outbounds are "direct" (the default) and "block".
inline std::shared_ptr<core::Instance> FlowCore(const proxy::freedom::Config& direct = {},
                                                const proxy::blackhole::Config& block = {},
                                                const app::router::Config* router = nullptr) {
  app::LinkAll();
  core::Config c;
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  if (router) *c.add_app() = *common::serial::ToTypedMessage(router);
  *c.add_outbound() = Outbound("direct", direct);
  *c.add_outbound() = Outbound("block", block);
  return StartedInstance(c);
}

// Threads and descriptors of this process, for leak checks.
// Counts tasks: the threads, and the fibers of the task runtime.
inline int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  const common::fiber::Runtime* rt = common::task::TaskRuntime();
  const int fibers = rt != nullptr ? static_cast<int>(rt->Fibers()) : 0;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8)) + fibers;
  }
  return -1;
}
inline int FdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace korrin::testutil
