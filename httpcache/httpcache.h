// The HTTP cache policies: an answer fetched from elsewhere (another
// device over a peer stream, the cloud) reaches the client through
// `httpCache`, which by policy relays it, stores it, revalidates a stored
// copy or serves the stored copy when the fetch fails. `HttpNoneCache`
// relays everything; `NewStreamBody` ties an answer's body to the peer
// stream it arrived on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/api/cache.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::httpcache {

namespace api = app::api;

// Answers policies 0 to 4 over cache; another policy fails with "Not
// support cache policy".
std::shared_ptr<api::HttpCache> NewHttpCache(std::shared_ptr<api::Cache> cache);

// Relays every request through inner with policy 0 and stores nothing.
class HttpNoneCache final : public api::HttpCache {
 public:
  explicit HttpNoneCache(std::shared_ptr<api::HttpCache> inner) : inner_(std::move(inner)) {}
  base::Status Do(int policy, std::string_view key, const api::RequestOpener& opener, base::ResponseWriter& w,
                  httpserver::Request& r) override;
  std::string SetForPath(std::string_view) override { return ""; }

 private:
  std::shared_ptr<api::HttpCache> inner_;
};

// A body read from an answer that came over c: closing it closes c, then
// the body (when it can be closed), and gives c's close error.
class StreamBody final : public base::Reader {
 public:
  StreamBody(std::shared_ptr<base::Reader> body, base::ConnPtr c) : body_(std::move(body)), c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return body_->Read(buf); }
  base::Status Close();

 private:
  std::shared_ptr<base::Reader> body_;
  base::ConnPtr c_;
};
std::shared_ptr<StreamBody> NewStreamBody(std::shared_ptr<base::Reader> body, base::ConnPtr c);

}  // namespace quillora::httpcache
