// Speaks the helper's socket protocol as the app does: one request line and
// one reply line per connection, the app's own pid as the owner of a start.
//
//   app-stub SOCKET [--keep] CMD [params=@FILE] [lease=SECONDS] [allow=A,B]
//
// Prints the reply line; exits 0 when it says ok. With --keep it stays the
// owner: each line on standard input is another command of the same form,
// answered by one line; while a session runs the lease is renewed every
// 60 s, those replies on standard error.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kLeaseSeconds = 120;
constexpr int kRenewEvery = 60;

std::string roundTrip(const std::string& socketPath, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  std::string out = line + "\n";
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (reply.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find('\n'));
}

// The request line of a command and its key=value words; empty on error.
std::string request(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  nlohmann::ordered_json j;
  j["cmd"] = words[0];
  int lease = kLeaseSeconds;
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    if (eq == std::string::npos) return "";
    std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
    if (key == "params") {
      if (!value.empty() && value[0] == '@') {
        std::ifstream in(value.substr(1));
        std::stringstream ss;
        ss << in.rdbuf();
        value = ss.str();
      }
      j["params"] = value;
    } else if (key == "lease") {
      lease = std::stoi(value);
    } else if (key == "allow") {
      auto list = nlohmann::json::array();
      std::stringstream ss(value);
      for (std::string a; std::getline(ss, a, ',');) list.push_back(a);
      j["allow"] = list;
    } else if (key == "pace") {
      j["params"] = value;
    } else {
      return "";
    }
  }
  if (words[0] == "start" || words[0] == "renew") j["expiresAt"] = static_cast<std::int64_t>(std::time(nullptr)) + lease;
  if (words[0] == "start") j["ownerPid"] = static_cast<std::int64_t>(::getpid());
  return j.dump();
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

// The reply goes to out: standard output for the commands given, standard
// error for the stub's own renewals, so that each command has one line.
bool send(const std::string& socketPath, const std::vector<std::string>& words, bool* connected,
          std::ostream& out = std::cout) {
  std::string line = request(words);
  if (line.empty()) {
    std::cerr << "app-stub: bad command\n";
    return false;
  }
  std::string reply = roundTrip(socketPath, line);
  out << reply << std::endl;
  auto j = nlohmann::json::parse(reply, nullptr, false);
  bool ok = j.is_object() && j.value("ok", false);
  if (ok && j.contains("state")) *connected = j["state"] == "connected";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: app-stub SOCKET [--keep] CMD [key=value...]\n";
    return 2;
  }
  std::string socketPath = args[0];
  bool keep = args[1] == "--keep";
  std::vector<std::string> words(args.begin() + (keep ? 2 : 1), args.end());
  bool connected = false;
  bool ok = words.empty() || send(socketPath, words, &connected);
  if (!keep) return ok ? 0 : 1;
  auto renewAt = std::chrono::steady_clock::now() + std::chrono::seconds(kRenewEvery);
  while (true) {
    pollfd p{0, POLLIN, 0};
    int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(renewAt - std::chrono::steady_clock::now()).count());
    int r = ::poll(&p, 1, wait > 0 ? wait : 0);
    if (r == 0) {
      if (connected) send(socketPath, {"renew"}, &connected, std::cerr);
      renewAt = std::chrono::steady_clock::now() + std::chrono::seconds(kRenewEvery);
      continue;
    }
    std::string line;
    if (!std::getline(std::cin, line)) return 0;
    auto next = split(line);
    if (!next.empty()) send(socketPath, next, &connected);
  }
}
