// tun-launcher: starts tivane-engine the way the helper does, for the demo and
// the end-to-end tests on Linux. In the calling network namespace it creates
// the TUN interface (172.19.0.2 peer 172.19.0.1/30, MTU 1500), puts it on
// descriptor 3 and the parameter text in a pipe on descriptor 4, drops to an
// unprivileged account and execs
//
//   ENGINE run-fd /dev/fd/4 3 --until-stdin-closes
//
// with PATH=/usr/bin:/bin and LANG=C. Standard input, output and error are
// passed through, so closing our standard input stops the engine.
//
//   tun-launcher [--name utun0] [--user nobody] [--offload on|off] [--queues many|one] [--env KEY=VALUE]... PARAMS_FILE
//   ENGINE
//
// The device has the virtio header and segmentation offload, as the
// helper's has; --offload off leaves them out (the benchmark's comparison).
// It is multi-queue, with a queue a core attached here and handed over on
// descriptors 5 and up, as the helper's is, so the engine reads it on every
// worker; --queues one gives it a single queue.
//
// --env adds to the engine's fixed environment; the demo uses it for
// SSL_CERT_FILE, the trust anchor of its stand-in for the public hosts.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tun/device.h"

namespace ptun = tivane::platform::tun;

namespace {

[[noreturn]] void die(const std::string& what, int err = 0) {
  std::fprintf(stderr, "tun-launcher: %s%s%s\n", what.c_str(), err ? ": " : "", err ? std::strerror(err) : "");
  _exit(1);
}

// Moves fd to exactly target, inheritable.
void placeAt(int fd, int target) {
  if (fd == target) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) die("fcntl", errno);
    return;
  }
  if (dup2(fd, target) < 0) die("dup2", errno);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "utun0", user = "nobody";
  std::vector<std::string> extraEnv;
  bool offload = true, queues = true;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    std::string opt = argv[i];
    if (opt == "--name") name = argv[i + 1];
    else if (opt == "--user") user = argv[i + 1];
    else if (opt == "--env" && std::strchr(argv[i + 1], '=')) extraEnv.push_back(argv[i + 1]);
    else if (opt == "--offload" &&
             (std::strcmp(argv[i + 1], "on") == 0 || std::strcmp(argv[i + 1], "off") == 0))
      offload = std::strcmp(argv[i + 1], "on") == 0;
    else if (opt == "--queues" &&
             (std::strcmp(argv[i + 1], "many") == 0 || std::strcmp(argv[i + 1], "one") == 0))
      queues = std::strcmp(argv[i + 1], "many") == 0;
    else die("unknown option " + opt);
  }
  if (argc - i != 2) {
    std::fprintf(stderr,
                 "usage: tun-launcher [--name utun0] [--user nobody] [--offload on|off] [--queues many|one] [--env "
                 "KEY=VALUE]... "
                 "PARAMS_FILE ENGINE\n");
    return 2;
  }
  const std::string paramsPath = argv[i], engine = argv[i + 1];

  std::ifstream in(paramsPath, std::ios::binary);
  if (!in) die("cannot read " + paramsPath);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.size() > 65536) die("parameter text too large for the pipe");

  const passwd* pw = getpwnam(user.c_str());
  if (!pw) die("no such account " + user);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  std::unique_ptr<ptun::Device> dev;
  if (int e = ptun::Device::Open(name, &dev, offload, queues)) die("open /dev/net/tun " + name, -e);
  // As the helper does: the engine's account may attach a queue per worker.
  if (queues)
    if (int e = ptun::SetOwner(dev->fd(), uid)) die("TUNSETOWNER", -e);
  if (int e = ptun::SetMTU(name, 1500)) die("set MTU", -e);
  const std::array<std::uint8_t, 4> local{172, 19, 0, 2}, peer{172, 19, 0, 1};
  if (int e = ptun::SetIPv4(name, local, peer, 30)) die("set address", -e);
  if (int e = ptun::SetUp(name)) die("set up", -e);

  // The device's own duplicate is close-on-exec; the engine gets one of its
  // own on descriptor 3.
  int tunFd = dup(dev->fd());
  if (tunFd < 0) die("dup", errno);
  int p[2];
  if (pipe(p) != 0) die("pipe", errno);
  if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write", errno);
  close(p[1]);
  // As the helper does: the further queues attached here, where the
  // engine's account may not open /dev/net/tun, on descriptors 5 and up.
  std::vector<std::unique_ptr<ptun::Device>> more;
  if (queues) {
    int why = 0;
    more = ptun::AttachQueues(*dev, ptun::QueuesWanted() - 1, &why);
    if (why != 0) die("attach a tunnel queue", -why);
  }
  // Everything out of the way of 3 and up before placing it there.
  const int above = ptun::kFirstHandedQueue + static_cast<int>(more.size()) + 10;
  int tunHigh = fcntl(tunFd, F_DUPFD, above), paramsHigh = fcntl(p[0], F_DUPFD, above);
  if (tunHigh < 0 || paramsHigh < 0) die("fcntl", errno);
  close(tunFd);
  close(p[0]);
  std::vector<int> queueHigh;
  for (const auto& q : more) {
    int h = fcntl(q->fd(), F_DUPFD, above);
    if (h < 0) die("fcntl", errno);
    queueHigh.push_back(h);
  }
  placeAt(tunHigh, 3);
  placeAt(paramsHigh, 4);
  for (std::size_t i = 0; i < queueHigh.size(); ++i)
    placeAt(queueHigh[i], ptun::kFirstHandedQueue + static_cast<int>(i));

  // Opened while still root: the checkout may sit in a folder the engine's
  // account cannot enter (a 0700 home or mktemp folder); only the file's
  // own execute bit must then allow that account.
  int engineFd = open(engine.c_str(), O_PATH | O_CLOEXEC);
  if (engineFd < 0) die("open " + engine, errno);

  if (setgroups(0, nullptr) != 0) die("setgroups", errno);
  if (setgid(gid) != 0) die("setgid", errno);
  if (setuid(uid) != 0) die("setuid", errno);
  if (setuid(0) == 0) die("still able to become root");

  char* const args[] = {const_cast<char*>(engine.c_str()), const_cast<char*>("run-fd"),
                        const_cast<char*>("/dev/fd/4"), const_cast<char*>("3"),
                        const_cast<char*>("--until-stdin-closes"), nullptr};
  std::vector<char*> env = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LANG=C")};
  for (auto& e : extraEnv) env.push_back(e.data());
  env.push_back(nullptr);
  syscall(SYS_execveat, engineFd, "", args, env.data(), AT_EMPTY_PATH);
  die("exec " + engine, errno);
}
