// An S3-compatible stand-in for tests: TLS on loopback (plain HTTP when
// given no certificate, for a client that trusts only its built-in roots
// and is pointed at an http:// endpoint), objects in memory,
// the bucket as a virtual host (or path style on 127.0.0.1), every request's signature checked (also
// those of other clients, such as curl). Serves PUT, GET, HEAD and DELETE
// of objects and version-2 listings with prefix, delimiter and pages.
// With multiBucket set, it is a store of many buckets spoken to path style:
// the bucket list, bucket creation and removal, ranged reads, object
// metadata, copies and multipart uploads (with their aborts counted).
#pragma once

#include <openssl/evp.h>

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

  // certPem/keyPem: the server's certificate ("": plain HTTP); bucketHost:
  // "bucket.account.domain"; listen: where it listens (a lab host's address, say).
  S3Stand(const std::string& certPem, const std::string& keyPem, std::string bucketHost, Credentials creds,
          const std::string& listen = "127.0.0.1:0")
      : bucketHost_(std::move(bucketHost)), creds_(std::move(creds)) {
    if (!certPem.empty()) {
      tlsconn::Config cfg;
      cfg.certificate = *tlsconn::LoadX509KeyPair(certPem, keyPem);
      ctx_ = *tlsconn::NewServerContext(cfg);
    }
    raw_ = *base::Listen("tcp", listen);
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
  // Run without the lock once a request's whole body arrived, before it is
  // served (a slow server, say), and once it was served, before its answer
  // goes out. Set before the first request.
  std::function<void(const httpserver::Request&)> beforeServe, afterServe;

  // The many-bucket store (set before the first request).
  struct Stored {
    std::string data;
    std::string etag;  // without quotes
    base::Headers meta;  // x-amz-meta-* and Content-Type
  };
  bool multiBucket = false;
  static std::string md5Hex(std::string_view d);
  std::map<std::string, std::string> buckets;  // name -> creation date
  std::map<std::string, Stored> stored;        // "bucket/key" -> object
  std::map<std::string, std::map<int, std::string>> uploads;  // upload id -> parts
  int aborted = 0;    // multipart uploads aborted
  int completed = 0;  // multipart uploads completed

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
      tlsconn::ConnPtr tc = ctx_ ? tlsconn::Server(rec, ctx_) : nullptr;
      base::ConnPtr conn = tc ? base::ConnPtr(tc) : base::ConnPtr(rec);
      {
        std::lock_guard lk(mu);
        ++accepted;
        open_.push_back(conn);
      }
      tasks_.Go([this, conn, tc] { serve(conn, tc); });
    }
  }

  void serve(const base::ConnPtr& c, const tlsconn::ConnPtr& tc) {
    if (tc) {
      if (!tc->Handshake()) return;
      std::lock_guard lk(mu);
      serverNames.push_back(tc->State().server_name);
    }
    httpserver::MessageReader r(c);
    for (;;) {
      auto req = r.ReadRequest();
      if (!req) return;
      auto body = base::ReadAll(req->Body());
      if (!body) return;
      if (beforeServe) beforeServe(*req);
      httpserver::Response resp = handle(*req, *body);
      if (afterServe) afterServe(*req);
      if (resp.header.Has("X-Head-Length")) {
        // A HEAD answer names the object's length, which the response
        // writer would replace by the empty body's.
        std::string len = resp.header.Get("X-Head-Length");
        resp.header.Del("X-Head-Length");
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " OK\r\nContent-Length: " + len + "\r\n";
        for (auto& [name, values] : resp.header) {
          for (auto& v : values) out += name + ": " + v + "\r\n";
        }
        if (!c->Write(out + "\r\n")) return;
        continue;
      }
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
    if (multiBucket) {
      if (hook) {
        Answer a = hook(req);
        if (a.status) return error(a.status, a.code, a.message, head);
      }
      return handleMulti(req, body, head);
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

  static std::map<std::string, std::string> queryOf(const httpserver::Request& req) {
    std::map<std::string, std::string> q;
    for (size_t s = 0, e; s < req.raw_query.size(); s = e + 1) {
      e = req.raw_query.find('&', s);
      if (e == std::string::npos) e = req.raw_query.size();
      std::string kv = req.raw_query.substr(s, e - s);
      size_t eq = kv.find('=');
      q[unescape(kv.substr(0, eq))] = eq == std::string::npos ? "" : unescape(kv.substr(eq + 1));
    }
    return q;
  }
  static constexpr const char* kDate = "2026-01-02T03:04:05.000Z";

  httpserver::Response handleMulti(const httpserver::Request& req, const std::string& body, bool head) {
    std::string path = unescape(req.raw_path).substr(1);
    size_t slash = path.find('/');
    std::string bucket = path.substr(0, slash), key = slash == std::string::npos ? "" : path.substr(slash + 1);
    auto q = queryOf(req);
    base::Headers xml;
    xml.Set("Content-Type", "application/xml");
    if (bucket.empty()) {
      std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult><Buckets>";
      for (auto& [b, d] : buckets) x += "<Bucket><Name>" + xmlEscape(b) + "</Name><CreationDate>" + d + "</CreationDate></Bucket>";
      return reply(200, x + "</Buckets></ListAllMyBucketsResult>", xml);
    }
    if (key.empty()) {
      if (req.method == "PUT") {
        if (buckets.contains(bucket)) return error(409, "BucketAlreadyOwnedByYou", "exists", head);
        buckets[bucket] = kDate;
        return reply(200, "");
      }
      if (!buckets.contains(bucket)) return error(404, "NoSuchBucket", "The specified bucket does not exist", head);
      if (req.method == "DELETE") {
        auto it = stored.lower_bound(bucket + "/");
        if (it != stored.end() && it->first.starts_with(bucket + "/")) return error(409, "BucketNotEmpty", "not empty", head);
        buckets.erase(bucket);
        return reply(204, "");
      }
      return listMulti(bucket, q);
    }
    if (!buckets.contains(bucket)) return error(404, "NoSuchBucket", "The specified bucket does not exist", head);
    std::string full = bucket + "/" + key;
    if (req.method == "POST" && q.contains("uploads")) {
      std::string id = "up" + std::to_string(uploads.size() + aborted + completed + 1);
      uploads[id];
      pendingMeta_[id] = metaOf(req);
      return reply(200, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>", xml);
    }
    if (q.contains("uploadId")) {
      auto up = uploads.find(q["uploadId"]);
      if (up == uploads.end()) return error(404, "NoSuchUpload", "no such upload", head);
      if (req.method == "PUT") {
        const int n = std::stoi(q["partNumber"]);
        up->second[n] = body;
        std::string sum = md5Hex(body);
        partSums_[up->first][n] = sum;
        base::Headers h;
        h.Set("ETag", "\"" + sum + "\"");
        return reply(200, "", h);
      }
      if (req.method == "DELETE") {
        partSums_.erase(up->first);
        uploads.erase(up);
        ++aborted;
        return reply(204, "");
      }
      // Complete: the parts in order.
      // The parts' digests were taken as they arrived, as a store does.
      Stored o;
      std::string sums;
      size_t total = 0;
      for (auto& [n, d] : up->second) total += d.size();
      o.data.reserve(total);
      auto& partSums = partSums_[up->first];
      for (auto& [n, d] : up->second) {
        o.data += d;
        sums += d.empty() ? std::string() : partSums[n];
      }
      partSums_.erase(up->first);
      o.etag = md5Hex(sums) + "-" + std::to_string(up->second.size());
      o.meta = pendingMeta_[up->first];
      stored[full] = std::move(o);
      uploads.erase(up);
      ++completed;
      return reply(200, "<CompleteMultipartUploadResult><ETag>\"" + stored[full].etag +
                            "\"</ETag></CompleteMultipartUploadResult>", xml);
    }
    if (req.method == "PUT") {
      std::string src = req.header.Get("x-amz-copy-source");
      if (!src.empty()) {
        auto it = stored.find(unescape(src).substr(1));
        if (it == stored.end()) return error(404, "NoSuchKey", "The specified key does not exist.", head);
        Stored o = it->second;
        if (req.header.Get("x-amz-metadata-directive") == "REPLACE") o.meta = metaOf(req);
        stored[full] = o;
        return reply(200, "<CopyObjectResult><ETag>\"" + o.etag + "\"</ETag></CopyObjectResult>", xml);
      }
      stored[full] = Stored{body, md5Hex(body), metaOf(req)};
      base::Headers h;
      h.Set("ETag", "\"" + stored[full].etag + "\"");
      return reply(200, "", h);
    }
    auto it = stored.find(full);
    if (req.method == "DELETE") {
      if (it != stored.end()) stored.erase(it);
      return reply(204, "");
    }
    if (it == stored.end()) return error(404, "NoSuchKey", "The specified key does not exist.", head);
    base::Headers h = it->second.meta;
    h.Set("ETag", "\"" + it->second.etag + "\"");
    h.Set("Last-Modified", "Fri, 02 Jan 2026 03:04:05 GMT");
    const std::string& d = it->second.data;
    if (head) {
      auto r = reply(200, "", h);
      r.header.Set("X-Head-Length", std::to_string(d.size()));
      return r;
    }
    std::string range = req.header.Get("Range");
    if (range.rfind("bytes=", 0) == 0) {
      size_t dash = range.find('-');
      size_t first = std::stoull(range.substr(6, dash - 6));
      size_t last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : d.size() - 1;
      if (first >= d.size()) return error(416, "InvalidRange", "The requested range is not satisfiable", head);
      last = std::min(last, d.size() - 1);
      h.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(d.size()));
      return reply(206, d.substr(first, last - first + 1), h);
    }
    return reply(200, d, h);
  }

  static base::Headers metaOf(const httpserver::Request& req) {
    base::Headers m;
    for (auto& [name, values] : req.header) {
      std::string l = name;
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l.rfind("x-amz-meta-", 0) == 0 || l == "content-type") m.Set(name, values.front());
    }
    return m;
  }

  httpserver::Response listMulti(const std::string& bucket, std::map<std::string, std::string>& q) {
    std::string prefix = q["prefix"], delim = q["delimiter"], after = q["continuation-token"];
    std::string base = bucket + "/";
    std::vector<std::pair<std::string, const Stored*>> keys;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string next;
    size_t count = 0;
    for (auto it = stored.lower_bound(base + prefix); it != stored.end() && it->first.starts_with(base + prefix); ++it) {
      std::string k = it->first.substr(base.size());
      if (!after.empty() && k <= after) continue;
      if (!delim.empty()) {
        size_t d = k.find(delim, prefix.size());
        if (d != std::string::npos) {
          std::string p = k.substr(0, d + delim.size());
          if (!prefixes.empty() && prefixes.back() == p) {
            next = k;
            continue;
          }
          if (count == maxKeys) {
            truncated = true;
            break;
          }
          prefixes.push_back(p);
          ++count;
          next = k;
          continue;
        }
      }
      if (count == maxKeys) {
        truncated = true;
        break;
      }
      keys.emplace_back(k, &it->second);
      next = k;
      ++count;
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + xmlEscape(bucket) +
                    "</Name><Prefix>" + xmlEscape(prefix) + "</Prefix><IsTruncated>" + (truncated ? "true" : "false") +
                    "</IsTruncated>";
    if (truncated) x += "<NextContinuationToken>" + xmlEscape(next) + "</NextContinuationToken>";
    for (auto& [k, o] : keys) {
      x += "<Contents><Key>" + xmlEscape(k) + "</Key><LastModified>" + kDate + "</LastModified><ETag>&quot;" + o->etag +
           "&quot;</ETag><Size>" + std::to_string(o->data.size()) + "</Size></Contents>";
    }
    for (auto& p : prefixes) x += "<CommonPrefixes><Prefix>" + xmlEscape(p) + "</Prefix></CommonPrefixes>";
    x += "</ListBucketResult>";
    base::Headers h;
    h.Set("Content-Type", "application/xml");
    return reply(200, x, h);
  }

  std::map<std::string, base::Headers> pendingMeta_;  // guarded by mu
  std::map<std::string, std::map<int, std::string>> partSums_;  // guarded by mu: upload id -> part -> MD5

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
  std::vector<base::ConnPtr> open_;  // guarded by mu
  base::TaskGroup tasks_;
};

inline std::string S3Stand::md5Hex(std::string_view d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(d.data(), d.size(), out, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < len; ++i) {
    h += hex[out[i] >> 4];
    h += hex[out[i] & 15];
  }
  return h;
}

}  // namespace quillora::chunkrelay::r2::testing
