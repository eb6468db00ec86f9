// The HTTP plumbing the back ends share: a client trusting the layer's
// roots (and dialling through a named connection when the remote asks for
// one), requests bound to a context, and streamed bodies as closable readers.
#pragma once

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/httpclient/client.h"
#include "lib/netfs/remotefile.h"
#include "lib/objstore/objstore.h"

namespace quillora::objstore::detail {

// Connections a remote makes through a dial function: libcurl connects to
// an abstract Unix socket of ours that takes connections of this process
// only, and each is pumped to one dialled connection.
class DialPump;

struct HttpClient {
  // dialName empty: connect directly.
  static base::Result<std::shared_ptr<HttpClient>> New(const std::string& dialName, const std::string& target);
  ~HttpClient();
  // Fills the request's cancel and time-out from ctx.
  static void Bind(httpclient::Request& r, const base::ContextPtr& ctx);
  httpclient::Client client;
  std::shared_ptr<DialPump> pump;
};

// A streamed answer's body; closing it ends the transfer.
class BodyReader final : public netfs::ReadCloser {
 public:
  explicit BodyReader(std::unique_ptr<httpclient::StreamedResponse> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!r_) return base::Fail(base::ErrClosed());
    return r_->Body().Read(buf);
  }
  base::Status Close() override {
    r_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<httpclient::StreamedResponse> r_;
};

// "https://user:pw@host/x" -> "https://host/x" (for log lines).
std::string Redact(std::string_view url);

}  // namespace quillora::objstore::detail
