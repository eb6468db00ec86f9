// The reply side of an HTTP handler, independent of the server that carries
// it: headers, one status, then the body.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::base {

// Header names compared without regard to case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// HTTP header fields: each name with its values in the order added.
class Headers {
 public:
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return fields_.find(name) != fields_.end(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, HeaderLess> fields_;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers; only the first call counts. Write
  // without it sends 200.
  virtual void WriteHeader(int status) = 0;
  virtual Result<size_t> Write(std::string_view body) = 0;
};

// A writer that keeps the reply in memory (tests, buffering handlers).
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = headers_;
    }
  }
  Result<size_t> Write(std::string_view body) override {
    WriteHeader(200);
    body_.append(body);
    return body.size();
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The headers as they were when the status was written.
  const Headers& sent_headers() const { return sent_; }

 private:
  Headers headers_, sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace quillora::base
