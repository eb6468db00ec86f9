/*
 * Keeps one accept task running and gives each connection a task of its own, all joined by the
 * destructor. A connection task parses one request, calls the shared handler without a lock,
 * writes the reply and closes.
 */
#include "tests/httpstub/httpstub.h"

#include <cstdlib>
#include <stdexcept>

namespace quillora::tests::httpstub {

Server::Server(Handler h, const std::string& listen) : handler_(std::move(h)) {
  auto l = base::Listen("tcp", listen);
  if (!l) throw std::runtime_error(l.error().Text());
  listener_ = *l;
  tasks_.Go([this] {
    while (true) {
      auto c = listener_->Accept();
      if (!c) return;
      tasks_.Go([this, c = *c] { Serve(c); });
    }
  });
}

Server::~Server() {
  // Closing the listener makes the pending Accept fail, which ends the accept loop; Wait would
  // otherwise block on it.
  listener_->Close();
  tasks_.Wait();
}

void Server::Serve(base::ConnPtr c) {
  (void)c->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  std::string in;
  char buf[4096];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = c->Read(buf);
    if (!n || *n == 0) return;
    in.append(buf, *n);
  }
  Request req;
  std::string_view head(in.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target lies between the first and last space: "GET /a HTTP/1.1" gives 3 and 6, so "/a".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // eol marks the line end before the next header. The head excludes the blank line, so the last
  // header finds no further break and ends the loop.
  while (eol != std::string_view::npos) {
    size_t next = head.find("\r\n", eol + 2);
    std::string_view h = head.substr(eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.Add(h.substr(0, colon), std::string(v));
    }
    eol = next;
  }
  size_t want = static_cast<size_t>(std::atoll(req.headers.Get("Content-Length").c_str()));
  // Reads may already have brought body bytes along with the head; 4 skips the blank line's
  // "\r\n\r\n".
  req.body = in.substr(head_end + 4);
  while (req.body.size() < want) {
    auto n = c->Read(buf);
    if (!n || *n == 0) return;
    req.body.append(buf, *n);
  }
  // Counted only once the body is complete, and before the handler runs.
  requests_++;
  Reply r = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Stub\r\n";
  for (const auto& [name, values] : r.headers) {
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  }
  if (r.status != 204 && r.status != 304) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (r.status != 204 && r.status != 304) out += r.body;
  (void)c->Write(out);
  (void)c->Close();
}

}  // namespace quillora::tests::httpstub
