#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace korrin::testutil {

// dig's status and answer section for one query to 127.0.0.1:port. dig waits
// long: on a loaded machine an answer that crosses the core can take seconds,
// and every caller expects one.
struct Dug {
  std::string status;
  std::vector<std::string> answers;  // "TYPE data"
};

inline Dug Dig(std::uint16_t port, const std::string& name, const std::string& type, bool tcp) {
  std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " " + name + " " + type +
                    " +tries=1 +time=15 +noall +comments +answer" + (tcp ? " +tcp" : "") + " 2>&1";
  Dug d;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return d;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (auto s = l.find("status: "); s != std::string::npos) {
      d.status = l.substr(s + 8, l.find(',', s) - s - 8);
    } else if (!l.empty() && l[0] != ';' && l[0] != '\n') {
      std::istringstream in(l);
      std::string owner, ttl, klass, t, data;
      in >> owner >> ttl >> klass >> t >> data;
      d.answers.push_back(t + " " + data);
    }
  }
  pclose(p);
  return d;
}

}  // namespace korrin::testutil
