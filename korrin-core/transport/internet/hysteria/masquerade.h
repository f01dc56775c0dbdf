#pragma once

// What the server answers to probes and to failed authentication: a 404
// page, files from one folder, or a fixed answer. The file mode serves only
// what lies inside its folder: ".." and symbolic links are refused while
// the path is resolved, not by looking at the text.

#include <memory>
#include <string>

#include "common/base/result.h"
#include "platform/quic/connection.h"
#include "transport/internet/hysteria/config.pb.h"

namespace korrin::transport::internet::hysteria {

namespace quic = tivane::platform::quic;

class Masquerade {
 public:
  virtual ~Masquerade() = default;
  virtual quic::HttpResponse Serve(const quic::HttpRequest& request) const = 0;
  // The answer given through the responder, at once or later from a task;
  // client: the requester's address.
  virtual void Answer(const quic::HttpRequest& request, const std::string& client,
                      std::shared_ptr<quic::Http3Responder> responder) const {
    (void)client;
    (void)responder->Respond(Serve(request));
  }
  // No more answers: work still running ends soon and is waited for.
  virtual void Stop() const {}
  // From masq_type (case-insensitive); "unknown masq type" otherwise.
  static Result<std::shared_ptr<const Masquerade>> Make(const Config& config);
};

// The file a request path names inside `root` (an open folder), opened for
// reading, or -1. The path is percent-decoded; a folder means its index.html.
int OpenBeneath(int root, const std::string& request_path);

}  // namespace korrin::transport::internet::hysteria
