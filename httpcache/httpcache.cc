/*
 * Carries an origin's answer to the client and decides on the way whether the cache entry under
 * the key is written, kept, served or deleted. Do picks the path by policy; each path calls the
 * opener for the answer, and relayHead and copyTee pass it on. A new entry becomes visible only
 * when its writer's Close succeeds, and Discard leaves the old one in place. Once a head has gone
 * to the client, later failures can't become an error answer, so they only decide what happens to
 * the entry.
 */
#include "httpcache/httpcache.h"

#include <fmt/format.h>

#include "app/api/explorer.h"
#include "fileserve/content.h"
#include "httpcache/diskcache.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/wire.h"
#include "utils/filehash.h"
#include "utils/hashmemo.h"
#include "utils/idleconn.h"

namespace quillora::httpcache {
namespace {

// Answers of policies 2 to 4 up to this size are stored.
constexpr int64_t kMaxStored = 100 * 1024 * 1024;

// Refuses an unknown length (below 0), an empty answer, and 104857600 bytes or more; 104857599 is
// the largest length accepted.
bool storable(int64_t length) { return length >= 1 && length < kMaxStored; }

// A part of the content (a range the client asked for) never stands in for
// the whole.
bool wholeAnswer(const httpserver::Response& resp) { return resp.status != 206; }

// StreamBody is a plain Reader with its own Close, not a ReadCloser, so it needs its own cast. A
// body of neither kind has nothing to close here.
void closeBody(const httpserver::Response& resp) {
  if (auto* s = dynamic_cast<StreamBody*>(resp.body.get())) {
    (void)s->Close();
  } else if (auto* c = dynamic_cast<api::ReadCloser*>(resp.body.get())) {
    (void)c->Close();
  }
}

void relayHead(base::ResponseWriter& w, const httpserver::Response& resp) {
  utils::CopyResponseHeader(w, resp.header);
  // A length of 0 is handled like an unknown one and goes out chunked. The framing headers must be
  // set before WriteHeader sends the head.
  if (resp.content_length <= 0) {
    w.Header().Set("Transfer-Encoding", "chunked");
  } else {
    w.Header().Set("Content-Length", std::to_string(resp.content_length));
  }
  w.WriteHeader(resp.status);
}

// Writes into a cache entry without ever failing its caller: the first
// failed write is remembered and the rest are skipped.
struct ignoreErrWriter {
  // Borrowed from the caller, who still has to close or discard it; null turns every write into a
  // no-op.
  api::WritableFile* entry;
  bool failed = false;
  void Write(std::string_view b) {
    if (failed || entry == nullptr) return;
    if (!entry->Write(b)) failed = true;
  }
};

// Copies body to the client, each chunk first into the entry when there
// is one; the bytes copied, and whether every write to the client worked.
struct copied {
  int64_t n = 0;
  bool ok = true;
};
// A read of zero bytes and ErrEOF both count as a clean end; any other read error clears ok. n
// grows only after the client took the chunk, so it can be compared with the announced length. The
// body is left open for the caller to close.
copied copyTee(base::ResponseWriter& w, base::Reader& body, ignoreErrWriter* tee) {
  copied out;
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (!n.error().Is(base::ErrEOF())) out.ok = false;
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    // A failed entry write is kept in tee->failed and doesn't stop the client's copy.
    if (tee) tee->Write(chunk);
    if (!w.Write(chunk)) {
      out.ok = false;
      break;
    }
    out.n += static_cast<int64_t>(*n);
  }
  return out;
}

// Relays an answer, storing it under key when store is set and an entry
// can be made: committed only when the whole body reached the client and
// the entry.
void relayStoring(api::Cache& cache, std::string_view key, bool store, base::ResponseWriter& w,
                  const httpserver::Response& resp) {
  api::WritableFilePtr entry;
  if (store) {
    // When no entry can be made the answer is still relayed, just not stored.
    if (auto e = cache.Set(key)) entry = std::move(*e);
  }
  relayHead(w, resp);
  ignoreErrWriter tee{entry.get()};
  copied c = copyTee(w, *resp.body, entry ? &tee : nullptr);
  closeBody(resp);
  if (!entry) return;
  // An answer that ended before its length is not a copy of anything.
  const bool short_copy = resp.content_length > 0 && c.n != resp.content_length;
  // With a content_length of 10 and a clean end after 3 bytes, short_copy is true and the entry is
  // discarded, so whatever was stored before stays.
  if (!c.ok || c.n == 0 || tee.failed || short_copy) {
    entry->Discard();
  } else if (auto s = entry->Close(); !s) {
    // Only logged: the client already has the complete answer.
    Log().Debugln("commit cache key=", key, "err=", s.error().Text());
  }
}

// Reads from the file's current position, so the caller must pass it at the start. The status is
// 200 whatever the answer had when it was stored, since the entry holds the body alone.
void serveJson(base::ResponseWriter& w, api::HttpFile& stored) {
  int64_t size = utils::GetFileSize(stored);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = stored.Read(buf);
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
}

// Keeps no state between requests but the cache itself; everything about one request lives in the
// locals of its Do call.
class httpCache final : public api::HttpCache {
 public:
  explicit httpCache(std::shared_ptr<api::Cache> cache) : cache_(std::move(cache)) {}

  base::Status Do(int policy, std::string_view key, const api::RequestOpener& opener, base::ResponseWriter& w,
                  httpserver::Request& r) override {
    switch (policy) {
      case api::kCacheNone: return doNoneCache(opener, w, r);
      case api::kCacheOnError: return doCacheOnError(key, opener, w, r);
      case api::kCacheFileHead: return doCacheFile(policy, true, key, opener, w, r);
      case api::kCacheFileGet:
      case api::kCacheFileGetJson: return doCacheFile(policy, false, key, opener, w, r);
      // Refused before the opener is called, so nothing is fetched.
      default: return base::Fail("Not support cache policy");
    }
  }
  std::string SetForPath(std::string_view key) override { return cache_->SetForPath(key); }

  // Only a failed fetch is returned as an error; a copy that breaks off after the head still ends
  // in Ok.
  static base::Status doNoneCache(const api::RequestOpener& opener, base::ResponseWriter& w, httpserver::Request& r) {
    auto resp = opener(r);
    if (!resp) return base::Fail(resp.error());
    relayHead(w, *resp);
    (void)copyTee(w, *resp->body, nullptr);
    closeBody(*resp);
    return base::Ok();
  }

 private:
  // Fetches first and turns to the stored copy only if the fetch, the write to the entry or the
  // rewind fails. The answer's status plays no part: a 500 with a body is stored too.
  base::Status doCacheOnError(std::string_view key, const api::RequestOpener& opener, base::ResponseWriter& w,
                              httpserver::Request& r) {
    auto resp = opener(r);
    base::Error failure("");
    if (resp) {
      api::WritableFilePtr entry;
      if (auto e = cache_->Set(key)) entry = std::move(*e);
      if (!entry) {
        relayHead(w, *resp);
        (void)copyTee(w, *resp->body, nullptr);
        closeBody(*resp);
        return base::Ok();
      }
      // The whole body goes to the entry first; the head follows only once
      // it is stored, so that a failure can still be answered with the
      // stored copy alone.
      int64_t stored = 0;
      base::Status copy = base::Ok();
      std::vector<char> buf(256 << 10);
      for (;;) {
        auto n = resp->body->Read(buf);
        if (!n) {
          if (!n.error().Is(base::ErrEOF())) copy = base::Fail(n.error());
          break;
        }
        if (*n == 0) break;
        // A failed write ends the attempt, because the client is to be served from the entry; the
        // older copy then stands in.
        if (auto wr = entry->Write(std::string_view(buf.data(), *n)); !wr) {
          copy = base::Fail(wr.error());
          break;
        }
        stored += static_cast<int64_t>(*n);
      }
      closeBody(*resp);
      // The length is checked only when known: 9 bytes of an announced 100 count as a failure,
      // though the body ended cleanly.
      if (copy && resp->content_length > 0 && stored != resp->content_length) {
        copy = base::Fail(base::ErrUnexpectedEOF());
      }
      if (copy) {
        // An empty answer is passed on as a head alone and doesn't replace the older copy.
        if (stored == 0) {
          entry->Discard();
          relayHead(w, *resp);
          return base::Ok();
        }
        // The origin's body is used up by now, so the client's bytes are read back from the entry.
        // Close must come after that copy, because it ends the writer.
        if (auto s = entry->Seek(0, base::Whence::kStart); s) {
          relayHead(w, *resp);
          copied c = copyTee(w, *entry, nullptr);
          if (!c.ok) {
            entry->Discard();
          } else if (auto cl = entry->Close(); !cl) {
            Log().Debugln("commit cache key=", key, "err=", cl.error().Text());
          }
          return base::Ok();
        } else {
          copy = base::Fail(s.error());
        }
      }
      entry->Discard();
      failure = copy.error();
    } else {
      failure = resp.error();
    }
    // Both kinds of failure meet here. With nothing stored, the caller gets the fetch's error and
    // not the cache's.
    auto stored = cache_->Get(key);
    if (!stored) return base::Fail(failure);
    serveJson(w, **stored);
    (void)(*stored)->Close();
    return base::Ok();
  }

  base::Status doCacheFile(int policy, bool head_mode, std::string_view key, const api::RequestOpener& opener,
                           base::ResponseWriter& w, httpserver::Request& r) {
    auto stored = cache_->Get(key);
    if (!stored) {
      auto resp = opener(r);
      if (!resp) return base::Fail(resp.error());
      // On a miss, a status of 400 or more is relayed but not stored; the refetch of a changed
      // entry below has no such test.
      relayStoring(*cache_, key, wholeAnswer(*resp) && resp->status < 400 && storable(resp->content_length), w, *resp);
      return base::Ok();
    }
    api::HttpFilePtr copy = std::move(*stored);
    // Holds a reference, so it sees when copy has been reset and closes only a file that is still
    // held.
    struct closer {
      api::HttpFilePtr& f;
      ~closer() {
        if (f) (void)f->Close();
      }
    } close_copy{copy};
    const int64_t size = utils::GetFileSize(*copy);

    // A separate request leaves r untouched for a later full fetch, and its background context
    // replaces the client's own.
    httpserver::Request check;
    check.method = head_mode ? "HEAD" : "GET";
    check.target = r.target;
    check.path = r.path;
    check.raw_path = r.raw_path;
    check.raw_query = r.raw_query;
    check.proto_major = r.proto_major;
    check.proto_minor = r.proto_minor;
    check.header = r.header;
    check.host = r.host;
    check.content_length = 0;
    check.body = httpserver::BodyFromString("");
    check.remote_addr = r.remote_addr;
    check.local_addr = r.local_addr;
    check.ctx = base::Background();
    std::string quoted;
    if (head_mode) {
      auto st = copy->Stat();
      const auto* disk = st ? dynamic_cast<const fs::basicFileInfo*>(st->get()) : nullptr;
      // The stat data lets the memo version be used; without it the file is hashed directly. The
      // quoted hash then replaces the client's If-None-Match, so a 304 speaks of our copy and not
      // of the client's.
      auto h = disk != nullptr ? utils::MemoFastHashFile(*copy, disk->Sys()) : utils::FastHashFile(*copy, size);
      quoted = "\"" + (h ? *h : std::string()) + "\"";
      check.header.Set("If-None-Match", quoted);
      (void)copy->Seek(0, base::Whence::kStart);
    }
    std::optional<base::TimePoint> origin_time;
    auto answer = opener(check);
    // A failed check isn't an error: control falls through and the stored copy is served.
    if (answer) {
      closeBody(*answer);
      // The copy is closed before its entry is deleted. The client gets the origin's headers but
      // an empty body.
      if (answer->status == 404) {
        (void)copy->Close();
        copy.reset();
        cache_->Delete(key);
        utils::CopyResponseHeader(w, answer->header);
        w.Header().Set("Content-Length", "0");
        w.WriteHeader(404);
        return base::Ok();
      }
      // HEAD mode compares tags, GET mode only sizes: an 11-byte copy matches Content-Length "11".
      // A missing length matches nothing, so it leads to a refetch.
      const bool unchanged =
          answer->status == 304 || (head_mode && answer->header.Get("Etag") == quoted) ||
          (!head_mode && answer->header.Get("Content-Length") == std::to_string(size));
      if (!unchanged) {
        auto fresh = opener(r);
        // The old entry goes only once the new answer is there; if this fetch fails, the copy is
        // served instead.
        if (fresh) {
          (void)copy->Close();
          copy.reset();
          cache_->Delete(key);
          relayStoring(*cache_, key, wholeAnswer(*fresh) && storable(fresh->content_length), w, *fresh);
          return base::Ok();
        }
      }
      if (std::string lm = answer->header.Get("Last-Modified"); !lm.empty()) {
        origin_time = fileserve::ParseHttpDate(lm);
      }
    }
    (void)copy->Seek(0, base::Whence::kStart);
    // This policy sends the whole copy; the other two hand r and a modification time to
    // ServeContent.
    if (policy == api::kCacheFileGetJson) {
      serveJson(w, *copy);
      return base::Ok();
    }
    base::TimePoint mod{};
    // The origin's time is preferred to the time of the local file.
    if (origin_time) {
      mod = *origin_time;
    } else if (auto st = copy->Stat()) {
      mod = (*st)->ModTime();
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    fileserve::ServeContent(w, r, name, mod, *copy);
    return base::Ok();
  }

  std::shared_ptr<api::Cache> cache_;
};

}  // namespace

std::shared_ptr<api::HttpCache> NewHttpCache(std::shared_ptr<api::Cache> cache) {
  return std::make_shared<httpCache>(std::move(cache));
}

base::Status HttpNoneCache::Do(int, std::string_view key, const api::RequestOpener& opener, base::ResponseWriter& w,
                               httpserver::Request& r) {
  // The caller's policy is dropped; the key goes along, but policy 0 doesn't use it.
  return inner_->Do(api::kCacheNone, key, opener, w, r);
}

base::Status StreamBody::Close() {
  // Without a connection the status is Ok, whatever closing the body gives.
  base::Status s = c_ ? c_->Close() : base::Ok();
  if (auto* rc = dynamic_cast<api::ReadCloser*>(body_.get())) (void)rc->Close();
  return s;
}

std::shared_ptr<StreamBody> NewStreamBody(std::shared_ptr<base::Reader> body, base::ConnPtr c) {
  return std::make_shared<StreamBody>(std::move(body), std::move(c));
}

}  // namespace quillora::httpcache
