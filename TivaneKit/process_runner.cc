/*
 * Spawns a child with its input and output redirected, feeds it from a helper thread and drains
 * its output on the calling thread. The steps depend on their order: the parent closes its copies
 * of the child's ends, reads to end of file, joins the writer and then reaps the child. The call
 * blocks until all of that is done.
 */
#include "TivaneKit/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "TivaneKit/unique_fd.h"

extern char** environ;

namespace tivane::kit {

namespace {

// The pointers borrow from the strings, so the vector passed in must outlive their use. The
// closing null is the end mark that posix_spawn expects; an empty list gives just that mark.
std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<ProcessResult> ProcessRunner::run(const std::vector<std::string>& argv,
                                                const std::optional<std::vector<std::string>>& env,
                                                const std::optional<std::string>& input) {
  // The path must be absolute because posix_spawn does no PATH search.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes at 0
  // and 1 do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd readEnd(fds[0]);
  int in[2] = {-1, -1};
  // A socket pair rather than a pipe: send() can refuse SIGPIPE when the
  // child leaves without reading everything.
  if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    ::close(fds[1]);
    return std::nullopt;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  auto args = pointers(argv);
  std::vector<char*> envp;
  if (env) envp = pointers(*env);
  pid_t pid = -1;
  // A given but empty environment starts the child with no variables; an absent one passes on the
  // parent's.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                       env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);  // only the child writes now
  if (input) ::close(in[0]);
  if (rc != 0) {
    if (input) ::close(in[1]);
    return std::nullopt;
  }
  // The input goes in from its own thread so that neither pipe can fill
  // while the other waits; it is joined before the descriptors go.
  std::thread writer;
  if (input) {
    // The thread refers to the caller's input, which the join below keeps valid. Closing the
    // descriptor at the end, also after a failed send, is what shows the child end of file.
    writer = std::thread([fd = in[1], &input] {
      size_t off = 0;
      while (off < input->size()) {
        ssize_t n = ::send(fd, input->data() + off, input->size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }

  ProcessResult result;
  char buf[4096];
  while (true) {
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is read and dropped, so the child does not block on a full pipe. With
    // 1,048,000 bytes held, room is 576; after that it is 0.
    size_t room = kMaxOutput - result.output.size();
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  if (writer.joinable()) writer.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A child ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tivane::kit
