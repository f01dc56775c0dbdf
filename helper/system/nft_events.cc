/*
 * Turns netlink messages about nftables into one wake-up signal. A thread sleeps in poll on two
 * descriptors, the netlink socket and an eventfd. The destructor writes the eventfd, joins the
 * thread and only then closes both, so the reader never polls a closed descriptor.
 */
#include "helper/system/nft_events.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tivane::helper {

std::string NftEvents::start() {
  sock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (sock_ < 0) return std::string("nftables events: ") + std::strerror(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // The field is a bit mask in which group n is bit n - 1.
  sa.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (::bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || stop_ < 0) {
    std::string e = std::string("nftables events: ") + std::strerror(errno);
    ::close(sock_);
    // Back to -1, so the destructor does not close these numbers a second time.
    sock_ = -1;
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    return e;
  }
  reader_ = std::thread([this] { read(); });
  return {};
}

NftEvents::~NftEvents() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    reader_.join();
  }
  if (sock_ >= 0) ::close(sock_);
  if (stop_ >= 0) ::close(stop_);
}

void NftEvents::read() {
  char buf[16384];
  while (true) {
    pollfd p[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    // A burst (a whole ruleset loaded) is read out before one signal;
    // messages lost to a full buffer (ENOBUFS) are a change all the same.
    bool any = false;
    while (true) {
      // The content is never parsed. The socket does not block, so an empty queue ends this loop
      // with EAGAIN.
      ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (any) changes_.raise();
  }
}

}  // namespace tivane::helper
