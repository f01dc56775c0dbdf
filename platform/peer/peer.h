#pragma once
// What the kernel knows of the process at the other end of a Unix-domain
// stream socket. SO_PEERCRED holds the credentials of the process that
// connected, taken at connect time; the pid may later be reused, which a
// pidfd taken now rules out while it stays open.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tivane::platform::peer {

struct Credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Credentials> peerCredentials(int socketFd);

// The executable of a process (/proc/PID/exe), empty when unknown.
std::string processPath(pid_t pid);

// A file a process maps for execution, as /proc/PID/maps names it: the
// path (" (deleted)" at its end when the file is gone), the address range
// ("start-end", its name under /proc/PID/map_files) and the device and
// inode the kernel maps.
struct Mapping {
  std::string path;
  std::string range;
  dev_t dev = 0;
  ino_t inode = 0;
};
// Every file mapped executable, once each; nullopt when the maps cannot be
// read (no such process, or no permission).
std::optional<std::vector<Mapping>> executableMappings(pid_t pid);

// The owner and mode of the very file a mapping maps, through
// /proc/PID/map_files (root only): it is found when the path has since been
// deleted or replaced, or lies in another mount namespace. nullopt when the
// mapping is gone.
struct MappedFile {
  uid_t uid = 0;
  mode_t mode = 0;
};
std::optional<MappedFile> mappedFile(pid_t pid, const Mapping& m);

// The inode of the socket at the other end of a connected Unix-domain
// stream socket (the kernel's socket diagnostics); nullopt when unknown,
// as for a peer in another network namespace, which the kernel shows only
// to that namespace.
std::optional<ino_t> peerSocketInode(int socketFd);

// Whether the process is in this process's own user namespace.
bool sameUserNamespace(pid_t pid);

// How a process holds a socket among its descriptors.
enum class Holding { none, closeOnExec, inherited, unknown };
Holding socketHolding(pid_t pid, ino_t inode);

// Owns a pidfd; empty where the kernel has none (or the process is gone).
class Pidfd {
 public:
  Pidfd() = default;
  static Pidfd open(pid_t pid);
  Pidfd(Pidfd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Pidfd& operator=(Pidfd&& o) noexcept;
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  ~Pidfd();

  bool valid() const { return fd_ >= 0; }
  // True while the very process the pidfd was taken for has not exited.
  bool alive() const;

 private:
  explicit Pidfd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tivane::platform::peer
