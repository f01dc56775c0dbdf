/*
 * Produces the answers for requests that are not a successful login. Make turns the configured
 * type into one of four implementations and reports an unusable setting there, before any request.
 * Three of them build the whole answer in Serve; the proxy works through Answer instead. Folder
 * passes the request path to OpenBeneath, which decodes it and leaves containment to the kernel
 * through OpenAt2, then checks the opened file and reads it into memory.
 */
#include "transport/internet/hysteria/masquerade.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/errors/errors.h"
#include "transport/internet/hysteria/reverse_proxy.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;

namespace {

constexpr off_t kMaxFile = 16 << 20;  // answers are held whole

quic::HttpResponse Text(int status, const std::string& body) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, quic::Bytes(body.begin(), body.end())};
}

quic::HttpResponse NotFound() { return Text(404, "404 page not found\n"); }

class NotFoundPage final : public Masquerade {
 public:
  quic::HttpResponse Serve(const quic::HttpRequest&) const override { return NotFound(); }
};

// "x-custom-header" -> "X-Custom-Header", as a header's canonical form.
std::string Canonical(std::string name) {
  bool upper = true;
  for (char& c : name) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return name;
}

class FixedAnswer final : public Masquerade {
 public:
  explicit FixedAnswer(const Config& c) {
    // Zero is what protobuf returns for a number that was not set.
    answer_.status = c.masq_string_status_code() == 0 ? 200 : c.masq_string_status_code();
    for (const auto& [k, v] : c.masq_string_headers()) {
      // HTTP/3 carries names in lower case; the canonical form is what was configured.
      std::string name = Canonical(k);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      answer_.headers.push_back({name, v});
    }
    // A protobuf map iterates in no fixed order; sorting makes the header order repeatable.
    std::sort(answer_.headers.begin(), answer_.headers.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    answer_.body.assign(c.masq_string().begin(), c.masq_string().end());
  }
  quic::HttpResponse Serve(const quic::HttpRequest&) const override { return answer_; }

 private:
  quic::HttpResponse answer_;
};

std::string ContentType(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Owns the folder descriptor for its lifetime. Serve uses it just as the root for opening, and
// each call reads through a descriptor of its own, so concurrent calls share no read position.
class Folder final : public Masquerade {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  ~Folder() override { close(fd_); }
  quic::HttpResponse Serve(const quic::HttpRequest& request) const override {
    if (request.method != "GET" && request.method != "HEAD") return Text(405, "405 method not allowed\n");
    int f = OpenBeneath(fd_, request.path);
    if (f < 0) return NotFound();
    struct stat st {};
    // The checks are made on the open descriptor, hence on the very file that is read. A file of
    // exactly 16777216 bytes still passes.
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
      close(f);
      return NotFound();
    }
    quic::HttpResponse r{200, {{"content-type", ContentType(request.path)}}, {}};
    if (request.method == "GET") {
      r.body.resize(static_cast<size_t>(st.st_size));
      size_t at = 0;
      while (at < r.body.size()) {
        ssize_t n = read(f, r.body.data() + at, r.body.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // If the file shrank or a read failed midway, the body keeps what was read, without zero
      // bytes at the end.
      r.body.resize(at);
    }
    close(f);
    return r;
  }

 private:
  int fd_;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int OpenAt2(int dir, const std::string& rel, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOCTTY;
  // The kernel refuses absolute paths, a ".." that would leave dir, and symbolic links while it
  // walks the path, so there is no gap between check and open.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

}  // namespace

// The query is cut before decoding, so "%3F" becomes a '?' in the file name rather than the start
// of a query. The caller owns the returned descriptor.
int OpenBeneath(int root, const std::string& request_path) {
  std::string path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Two digits must follow: "/a%2" has size 4 and its '%' at 2, so 2 + 2 >= 4 rejects it. A
      // "%20" gives 2 * 16 + 0 = 32, a space.
      if (i + 2 >= path.size()) return -1;
      int hi = Hex(path[i + 1]), lo = Hex(path[i + 2]);
      if (hi < 0 || lo < 0) return -1;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // c_str() would end at the NUL and name a different file.
  if (decoded.find('\0') != std::string::npos) return -1;
  // Leading slashes go because an absolute path would be refused. "/" becomes "index.html" and
  // "/docs/" becomes "docs/index.html".
  size_t start = decoded.find_first_not_of('/');
  std::string rel = start == std::string::npos ? "" : decoded.substr(start);
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  int fd = OpenAt2(root, rel, O_RDONLY);
  if (fd < 0) return -1;
  struct stat st {};
  // A folder named without the final slash opens too; its index is looked up from that descriptor,
  // which is closed whether or not the lookup succeeds.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    int index = OpenAt2(fd, "index.html", O_RDONLY);
    close(fd);
    return index;
  }
  return fd;
}

Result<std::shared_ptr<const Masquerade>> Masquerade::Make(const Config& config) {
  std::string type = config.masq_type();
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type.empty() || type == "404") return std::shared_ptr<const Masquerade>(std::make_shared<NotFoundPage>());
  if (type == "string") return std::shared_ptr<const Masquerade>(std::make_shared<FixedAnswer>(config));
  if (type == "file") {
    // Opening the folder now makes a missing one fail in Make, and O_DIRECTORY refuses a plain
    // file.
    int fd = open(config.masq_file().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errors::New("masq file folder ", config.masq_file(), " cannot be opened");
    return std::shared_ptr<const Masquerade>(std::make_shared<Folder>(fd));
  }
  if (type == "proxy") {
    auto up = ParseUpstream(config.masq_url(), config.masq_url_insecure());
    if (!up.ok()) return up.err();
    return std::shared_ptr<const Masquerade>(std::make_shared<ReverseProxy>(
        *up, config.masq_url_rewrite_host(), config.masq_url_x_forwarded()));
  }
  return errors::New("unknown masq type");
}

}  // namespace korrin::transport::internet::hysteria
