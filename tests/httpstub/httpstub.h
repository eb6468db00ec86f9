// A small HTTP/1.1 server on loopback for tests: every request goes to one
// handler that returns a canned reply; each connection carries one request.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "lib/base/conn.h"
#include "lib/base/http.h"
#include "lib/base/task.h"

namespace quillora::tests::httpstub {

struct Request {
  std::string method, target, body;
  base::Headers headers;
};

struct Reply {
  int status = 200;
  base::Headers headers;
  std::string body;
};

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // listen: another address (in a test's own network namespace, a port
  // such as 80) than a free loopback port.
  explicit Server(Handler h, const std::string& listen = "127.0.0.1:0");
  ~Server();
  // "127.0.0.1:port", or the address given
  std::string Address() const { return listener_->ListenAddr().address; }
  std::string URL() const { return "http://" + Address(); }
  int Requests() const { return requests_; }

 private:
  void Serve(base::ConnPtr c);
  Handler handler_;
  base::ListenerPtr listener_;
  base::TaskGroup tasks_;
  std::atomic<int> requests_{0};
};

}  // namespace quillora::tests::httpstub
