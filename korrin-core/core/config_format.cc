/*
 * Keeps a process-wide table of configuration formats, found by name or file extension, and
 * provides the built-in protobuf one. That format is registered during static initialisation;
 * others join through RegisterConfigLoader. Its loader takes either arguments, which lead through
 * LoadConfig to standard input, or a ready stream, and both routes end in DecodeAll.
 */
#include "core/config_format.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::core {

namespace errors = common::errors;

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The maps point at objects owned by formats. Each sits in its own heap allocation, so growth of
// the vector does not move it, and nothing is ever removed; the lookups can therefore hand out
// pointers that outlive the lock.
struct Registry {
  tivane::platform::sync::Mutex mu;
  std::vector<std::unique_ptr<ConfigFormat>> formats GUARDED_BY(mu);  // at most kMaxConfigFormats
  std::map<std::string, const ConfigFormat*> by_name GUARDED_BY(mu), by_ext GUARDED_BY(mu);
};

Registry& TheRegistry() {
  // Never deleted, so those pointers stay usable even while static objects are being destroyed.
  static auto* r = new Registry();
  return *r;
}

class StdinReader final : public io::Reader {
 public:
  io::IOResult Read(std::span<std::uint8_t> p) override {
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, p.data(), p.size());
      if (n > 0) return {static_cast<std::size_t>(n), nullptr};
      if (n == 0) return {0, io::ErrEOF()};
      // A signal can interrupt the read before any data arrives; that is retried and not reported
      // as a failure.
      if (errno != EINTR) return {0, errors::New("read stdin: ", std::strerror(errno))};
    }
  }
};

Result<Config> DecodeAll(io::Reader& r) {
  auto bytes = common::buf::ReadAllToBytes(r);
  if (!bytes.ok()) return bytes.err();
  Config c;
  if (!c.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return error(errors::New("failed to decode the configuration"));
  }
  return c;
}

Result<Config> LoadProtobuf(const std::any& input) {
  // any_cast matches the exact type only, so a vector of C strings ends in "unknown type". Just
  // the first argument is used, and an empty list counts as an empty name.
  if (const auto* args = std::any_cast<std::vector<std::string>>(&input)) {
    auto r = LoadConfig(args->empty() ? std::string() : args->front());
    if (!r.ok()) return r.err();
    return DecodeAll(**r);
  }
  if (const auto* stream = std::any_cast<std::shared_ptr<io::Reader>>(&input)) {
    if (!*stream) return error(errors::New("unknown type"));
    return DecodeAll(**stream);
  }
  return error(errors::New("unknown type"));
}

const bool kProtobuf = [] {
  common::Must(RegisterConfigLoader({"Protobuf", {"pb"}, LoadProtobuf}));
  return true;
}();

}  // namespace

error RegisterConfigLoader(ConfigFormat format) {
  (void)kProtobuf;
  Registry& r = TheRegistry();
  tivane::platform::sync::MutexLock lock(r.mu);
  if (r.formats.size() >= kMaxConfigFormats) return errors::New("too many configuration formats");
  const std::string name = Lower(format.Name);
  if (r.by_name.count(name)) return errors::New(format.Name, " already registered.");
  auto owned = std::make_unique<ConfigFormat>(std::move(format));
  // Taken before owned is moved into the list, which leaves owned null.
  const ConfigFormat* f = owned.get();
  r.formats.push_back(std::move(owned));
  r.by_name[name] = f;
  for (const auto& e : f->Extension) {
    const std::string ext = Lower(e);
    auto it = r.by_ext.find(ext);
    // An extension listed twice by one format, in whatever case, also fails here, with that format
    // named as the holder.
    if (it != r.by_ext.end()) {
      return errors::New(e, " already registered to ", it->second->Name);
    }
    r.by_ext[ext] = f;
  }
  return nullptr;
}

const ConfigFormat* FormatByName(const std::string& name) {
  (void)kProtobuf;
  Registry& r = TheRegistry();
  tivane::platform::sync::MutexLock lock(r.mu);
  auto it = r.by_name.find(Lower(name));
  return it == r.by_name.end() ? nullptr : it->second;
}

const ConfigFormat* FormatByExtension(const std::string& ext) {
  (void)kProtobuf;
  Registry& r = TheRegistry();
  tivane::platform::sync::MutexLock lock(r.mu);
  auto it = r.by_ext.find(Lower(ext));
  return it == r.by_ext.end() ? nullptr : it->second;
}

Result<std::shared_ptr<io::Reader>> LoadConfig(const std::string&) {
  errors::LogInfo(korrin::Context(), "external config module not loaded, reading from stdin");
  return std::shared_ptr<io::Reader>(std::make_shared<StdinReader>());
}

}  // namespace korrin::core
