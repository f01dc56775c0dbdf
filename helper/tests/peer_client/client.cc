// A client for the peer-check tests: connects to the socket in argv[1], sends
// one line, waits for one byte, then exits, or with "exec" becomes sleep(1)
// while keeping the connection, or with "load LIBRARY" loads the library,
// answers one byte and waits to be killed, or with "become PROGRAM" writes
// its line on a connection without close-on-exec and then starts PROGRAM
// ("PROGRAM idle", which waits to be killed). The connection is opened with
// close-on-exec, as the app opens its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "idle") == 0) {
    pause();
    return 0;
  }
  bool become = argc > 3 && std::strcmp(argv[2], "become") == 0;
  int fd = socket(AF_UNIX, SOCK_STREAM | (become ? 0 : SOCK_CLOEXEC), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  bool exitAtOnce = argc > 2 && std::strcmp(argv[2], "exit") == 0;
  if (exitAtOnce) return 0;
  const char line[] = "{\"cmd\":\"status\"}\n";
  // A refused client may find the connection closed before it writes.
  if (send(fd, line, sizeof line - 1, MSG_NOSIGNAL) < 0)
    return errno == EPIPE || errno == ECONNRESET ? 0 : 4;
  if (become) {
    char idle[] = "idle";
    char* args[] = {argv[3], idle, nullptr};
    execv(argv[3], args);
    return 5;
  }
  char b;
  if (read(fd, &b, 1) != 1) return 0;
  if (argc > 3 && std::strcmp(argv[2], "load") == 0) {
    if (dlopen(argv[3], RTLD_NOW) == nullptr) return 6;
    if (write(fd, "k", 1) != 1) return 7;
    pause();
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[2], "exec") == 0) {
    fcntl(fd, F_SETFD, 0);  // the connection goes on in the new program
    char sleepPath[] = "/bin/sleep", seconds[] = "5";
    char* args[] = {sleepPath, seconds, nullptr};
    execv(sleepPath, args);
    return 5;
  }
  return 0;
}
