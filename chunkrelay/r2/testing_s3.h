// An S3-compatible stand-in for tests: TLS on loopback, objects in memory,
// the bucket as a virtual host (or path style on 127.0.0.1), every request's signature checked (also
// those of other clients, such as curl). Serves PUT, GET, HEAD and DELETE
// of objects and version-2 listings with prefix, delimiter and pages.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chunkrelay/r2/sigv4.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "lib/httpserver/wire.h"
#include "lib/tlsconn/tlsconn.h"

namespace quillora::chunkrelay::r2::testing {

inline std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

inline std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Records the size of the first read of every accepted connection (the
// bytes of the client's first write that had arrived).
class firstReadConn final : public base::ConnWrapper {
 public:
  firstReadConn(base::ConnPtr c, std::function<void(size_t)> note) : ConnWrapper(std::move(c)), note_(std::move(note)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = conn_->Read(buf);
    if (n && !noted_) {
      noted_ = true;
      note_(*n);
    }
    return n;
  }

 private:
  std::function<void(size_t)> note_;
  bool noted_ = false;
};

class S3Stand {
 public:
  struct Answer {
    int status = 0;  // 0: serve normally
    std::string code, message;
  };

  // certPem/keyPem: the server's certificate; bucketHost: "bucket.account.domain".
  S3Stand(const std::string& certPem, const std::string& keyPem, std::string bucketHost, Credentials creds)
      : bucketHost_(std::move(bucketHost)), creds_(std::move(creds)) {
    tlsconn::Config cfg;
    cfg.certificate = *tlsconn::LoadX509KeyPair(certPem, keyPem);
    ctx_ = *tlsconn::NewServerContext(cfg);
    raw_ = *base::Listen("tcp", "127.0.0.1:0");
    tasks_.Go([this] { acceptLoop(); });
  }
  ~S3Stand() {
    (void)raw_->Close();
    {
      std::lock_guard lk(mu);
      for (auto& c : open_) (void)c->Close();
    }
    tasks_.Wait();
  }
  int Port() const {
    auto a = raw_->ListenAddr().address;
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

  void Put(const std::string& key, std::string data) {
    std::lock_guard lk(mu);
    objects[key] = std::move(data);
  }
  std::optional<std::string> Get(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = objects.find(key);
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }
  // Waits (bounded) until n connections were accepted and their first read noted.
  bool WaitFirstReads(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return firstReads.size() >= n; });
  }

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<std::string, std::string> objects;
  std::vector<std::string> requests;  // "METHOD target"
  std::vector<size_t> firstReads;
  std::vector<std::string> serverNames;  // the names clients asked for
  int badSignatures = 0;
  size_t mostObjects = 0;  // the most objects held at once
  std::string lastCanonical;  // of the last request whose signature failed
  int accepted = 0;
  size_t maxKeys = 1000;
  // Decides an answer before the normal one (a failure to inject).
  std::function<Answer(const httpserver::Request&)> hook;

 private:
  void acceptLoop() {
    for (;;) {
      auto c = raw_->Accept();
      if (!c) return;
      auto rec = std::make_shared<firstReadConn>(*c, [this](size_t n) {
        std::lock_guard lk(mu);
        firstReads.push_back(n);
        cv.notify_all();
      });
      auto tc = tlsconn::Server(rec, ctx_);
      {
        std::lock_guard lk(mu);
        ++accepted;
        open_.push_back(tc);
      }
      tasks_.Go([this, tc] { serve(tc); });
    }
  }

  void serve(const tlsconn::ConnPtr& c) {
    if (!c->Handshake()) return;
    {
      std::lock_guard lk(mu);
      serverNames.push_back(c->State().server_name);
    }
    httpserver::MessageReader r(c);
    for (;;) {
      auto req = r.ReadRequest();
      if (!req) return;
      auto body = base::ReadAll(req->Body());
      if (!body) return;
      httpserver::Response resp = handle(*req, *body);
      if (!httpserver::WriteResponse(*c, resp)) return;
    }
  }

  static httpserver::Response reply(int status, std::string body, base::Headers h = {}) {
    httpserver::Response resp;
    resp.status = status;
    resp.header = std::move(h);
    resp.content_length = static_cast<int64_t>(body.size());
    resp.body = std::make_shared<base::StringReader>(std::move(body));
    return resp;
  }
  static httpserver::Response error(int status, const std::string& code, const std::string& msg, bool head) {
    base::Headers h;
    h.Set("Content-Type", "application/xml");
    if (head) return reply(status, "", h);
    return reply(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
                             xmlEscape(msg) + "</Message></Error>",
                 h);
  }

  bool signatureOK(const httpserver::Request& req, const std::string& body) {
    std::string auth = req.header.Get("Authorization");
    auto field = [&](const std::string& name) -> std::string {
      size_t p = auth.find(name + "=");
      if (p == std::string::npos) return "";
      p += name.size() + 1;
      size_t e = auth.find_first_of(", ", p);
      return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
    };
    std::string cred = field("Credential"), signedHeaders = field("SignedHeaders"), sig = field("Signature");
    if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0 || cred.empty() || sig.empty()) return false;
    std::vector<std::string> parts;
    for (size_t s = 0, e; s <= cred.size(); s = e + 1) {
      e = cred.find('/', s);
      if (e == std::string::npos) e = cred.size();
      parts.push_back(cred.substr(s, e - s));
    }
    if (parts.size() != 5 || parts[0] != creds_.accessKeyId) return false;
    SignInput in;
    in.method = req.method;
    in.canonicalURI = req.raw_path;
    std::map<std::string, std::string> q;
    for (size_t s = 0, e; s < req.raw_query.size(); s = e + 1) {
      e = req.raw_query.find('&', s);
      if (e == std::string::npos) e = req.raw_query.size();
      std::string kv = req.raw_query.substr(s, e - s);
      size_t eq = kv.find('=');
      q[unescape(kv.substr(0, eq))] = eq == std::string::npos ? "" : unescape(kv.substr(eq + 1));
    }
    in.canonicalQuery = CanonicalQuery(q);
    for (size_t s = 0, e; s <= signedHeaders.size(); s = e + 1) {
      e = signedHeaders.find(';', s);
      if (e == std::string::npos) e = signedHeaders.size();
      std::string h = signedHeaders.substr(s, e - s);
      in.headers[h] = h == "host" ? req.host : req.header.Get(h);
    }
    in.payloadHash = req.header.Get("x-amz-content-sha256");
    if (in.payloadHash.empty()) in.payloadHash = Sha256Hex(body);
    if (in.payloadHash != "UNSIGNED-PAYLOAD" && in.payloadHash != Sha256Hex(body)) return false;
    in.amzDate = req.header.Get("x-amz-date");
    in.region = parts[2];
    in.service = parts[3];
    if (parts[1] != in.amzDate.substr(0, 8)) return false;
    bool ok = Signature(creds_, in) == sig;
    if (!ok) lastCanonical = CanonicalRequest(in) + "\n--\n" + auth;
    return ok;
  }

  httpserver::Response handle(const httpserver::Request& req, const std::string& body) {
    bool head = req.method == "HEAD";
    std::unique_lock lk(mu);
    requests.push_back(req.method + " " + req.target);
    if (!signatureOK(req, body)) {
      ++badSignatures;
      return error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match", head);
    }
    std::string host = req.host.substr(0, req.host.rfind(':'));
    std::string key = unescape(req.raw_path).substr(1);
    if (host == "127.0.0.1") {
      // Path style, for clients given the address as their endpoint.
      std::string bucket = bucketHost_.substr(0, bucketHost_.find('.'));
      if (key != bucket && key.rfind(bucket + "/", 0) != 0) {
        return error(404, "NoSuchBucket", "The specified bucket does not exist", head);
      }
      key = key.size() > bucket.size() ? key.substr(bucket.size() + 1) : "";
    } else if (host != bucketHost_) {
      return error(404, "NoSuchBucket", "The specified bucket does not exist", head);
    }
    if (hook) {
      Answer a = hook(req);
      if (a.status) return error(a.status, a.code, a.message, head);
    }
    if (key.empty() && req.method == "GET") return list(req);
    if (req.method == "PUT") {
      objects[key] = body;
      mostObjects = std::max(mostObjects, objects.size());
      base::Headers h;
      h.Set("ETag", "\"" + Sha256Hex(body).substr(0, 32) + "\"");
      return reply(200, "", h);
    }
    auto it = objects.find(key);
    if (req.method == "DELETE") {
      if (it != objects.end()) objects.erase(it);
      return reply(204, "");
    }
    if (it == objects.end()) return error(404, "NoSuchKey", "The specified key does not exist.", head);
    if (head) {
      auto r = reply(200, "");
      r.header.Set("Content-Length", std::to_string(it->second.size()));
      r.content_length = 0;
      return r;
    }
    return reply(200, it->second);
  }

  httpserver::Response list(const httpserver::Request& req) {
    std::map<std::string, std::string> q;
    for (size_t s = 0, e; s < req.raw_query.size(); s = e + 1) {
      e = req.raw_query.find('&', s);
      if (e == std::string::npos) e = req.raw_query.size();
      std::string kv = req.raw_query.substr(s, e - s);
      size_t eq = kv.find('=');
      q[unescape(kv.substr(0, eq))] = eq == std::string::npos ? "" : unescape(kv.substr(eq + 1));
    }
    std::string prefix = q["prefix"], delim = q["delimiter"], after = q["continuation-token"];
    std::vector<std::string> keys, prefixes;
    bool truncated = false;
    std::string next;
    size_t count = 0;
    for (auto& [k, v] : objects) {
      if (k.rfind(prefix, 0) != 0 || (!after.empty() && k <= after)) continue;
      if (count == maxKeys) {
        truncated = true;
        break;
      }
      if (!delim.empty()) {
        size_t d = k.find(delim, prefix.size());
        if (d != std::string::npos) {
          std::string p = k.substr(0, d + delim.size());
          if (prefixes.empty() || prefixes.back() != p) {
            prefixes.push_back(p);
            ++count;
          }
          next = k;
          continue;
        }
      }
      keys.push_back(k);
      next = k;
      ++count;
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name><Prefix>" +
                    xmlEscape(prefix) + "</Prefix><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated) x += "<NextContinuationToken>" + xmlEscape(next) + "</NextContinuationToken>";
    for (auto& k : keys) x += "<Contents><Key>" + xmlEscape(k) + "</Key><Size>1</Size></Contents>";
    for (auto& p : prefixes) x += "<CommonPrefixes><Prefix>" + xmlEscape(p) + "</Prefix></CommonPrefixes>";
    x += "</ListBucketResult>";
    base::Headers h;
    h.Set("Content-Type", "application/xml");
    return reply(200, x, h);
  }

  const std::string bucketHost_;
  const Credentials creds_;
  tlsconn::ContextPtr ctx_;
  base::ListenerPtr raw_;
  std::vector<tlsconn::ConnPtr> open_;  // guarded by mu
  base::TaskGroup tasks_;
};

}  // namespace quillora::chunkrelay::r2::testing
