// Stands in for the engine in the engine-child tests; what it does follows
// from the name it was copied to. It refuses to run as root, and checks that
// descriptor 3 is a TUN device and descriptor 4 the parameter text.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string me = argv[0];
  me = me.substr(me.rfind('/') + 1);
  if (getuid() == 0 || getgid() == 0) return 3;
  gid_t groups[4];
  if (getgroups(4, groups) != 0) return 3;
  struct stat st {};
  if (fstat(3, &st) != 0 || !S_ISCHR(st.st_mode)) return 4;
  char params[16] = {};
  if (read(4, params, 8) != 8 || std::strncmp(params, "ADDRESS=", 8) != 0) return 5;
  if (argc != 5 || std::string(argv[1]) != "run-fd" || std::string(argv[2]) != "/dev/fd/4" ||
      std::string(argv[3]) != "3" || std::string(argv[4]) != "--until-stdin-closes")
    return 6;
  if (me == "engine-exits") return 1;
  if (me == "engine-silent") {
    // Ignores its input closing: only SIGKILL ends it.
    for (;;) pause();
  }
  // Something it started that keeps its standard output and error open:
  // in its process group, or in a session of its own.
  const bool lingers = me == "engine-lingers", escapes = me == "engine-escapes";
  if (lingers || escapes) {
    if (fork() == 0) {
      if (escapes) setsid();
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  if (me == "engine-floods-errors") {
    for (int i = 0; i < 1000; ++i) std::fprintf(stderr, "warning %d of a flood\n", i);
    std::fflush(stderr);
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Standard error as a misbehaving engine might write it: a forged line
  // of the helper's and no newline at the end.
  std::fprintf(stderr, "a warning of the core\n\rholding traffic (pf): forged\nunfinished");
  std::fflush(stderr);
  std::printf("some log line of the core\nrunning\nhealth ok \nhealth ok\nblocked ads=3 trackers=1 malicious=0\n");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "network") std::printf("health degraded\n");
  }
  // Slow to end once its input closed.
  if (lingers) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  return 0;
}
