// Recording doubles of the caches. The file cache stores nothing (every key
// is missing until a hook says otherwise); the HTTP cache relays every
// answer without storing it, as the pass-through cache does; the media cache
// makes nothing ("not supported").
#pragma once

#include <functional>
#include <string>

#include "app/api/cache.h"
#include "app/api/errors.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/wire.h"
#include "tests/testdevice/recorder.h"

namespace quillora::tests::testdevice {

namespace api = app::api;

// Stands in for the file, HTTP and media caches in tests, holding no cached data of its own. Each
// type logs through its Recorder base, and a method with a hook logs before it looks at the hook,
// so calls that fail are counted too. A set hook takes over completely: its result is returned as
// it is, and the built-in answer is not tried after a failure. Only the HTTP double does real work
// without a hook, pumping the opener's response into the writer.
class CacheDouble : public api::Cache, public Recorder {
 public:
  // In the initializer the outer dir is the field and the inner one the parameter, so the argument
  // is moved into the field. The directory is only a string here; nothing creates it.
  explicit CacheDouble(std::string dir = "/tmp/testdevice/cache") : dir(std::move(dir)) {}
  std::string dir;
  int64_t size = 0;

  std::function<base::Result<api::HttpFilePtr>(std::string_view)> OnGet;
  std::function<base::Result<api::WritableFilePtr>(std::string_view)> OnSet;
  std::function<base::Result<std::string>(std::string_view)> OnGetForPath;

  void AddCache(std::string_view prefix, std::string_view folder) override { Rec("AddCache", prefix, folder); }
  std::string CacheDir() override { return dir; }
  // Reports whatever the test put in size; Set, Delete and Clear do not change it.
  base::Status CacheSize(int64_t& out) override {
    Rec("CacheSize");
    out = size;
    return base::Ok();
  }
  bool Clear() override {
    Rec("Clear");
    return false;
  }
  void Delete(std::string_view key) override { Rec("Delete", key); }
  base::Result<api::HttpFilePtr> Get(std::string_view key) override {
    Rec("Get", key);
    if (OnGet) return OnGet(key);
    return base::Fail(base::ErrNotExist());
  }
  // Independent of SetForPath: a key that was just given a path there still misses here unless the
  // hook answers.
  base::Result<std::string> GetForPath(std::string_view key) override {
    Rec("GetForPath", key);
    if (OnGetForPath) return OnGetForPath(key);
    return base::Fail(base::ErrNotExist());
  }
  bool Refresh() override {
    Rec("Refresh");
    return false;
  }
  void RemoveCache(std::string_view prefix) override { Rec("RemoveCache", prefix); }
  base::Result<api::WritableFilePtr> Set(std::string_view key) override {
    Rec("Set", key);
    if (OnSet) return OnSet(key);
    return base::Fail(api::ErrNotSupported());
  }
  // Joins with one slash and no clean-up: with the default dir, "a.jpg" gives
  // "/tmp/testdevice/cache/a.jpg", and a key that starts with a slash gives a double one.
  std::string SetForPath(std::string_view key) override {
    Rec("SetForPath", key);
    return dir + "/" + std::string(key);
  }
};

class HttpCacheDouble : public api::HttpCache, public Recorder {
 public:
  std::function<base::Status(int, std::string_view, const api::RequestOpener&, base::ResponseWriter&,
                             httpserver::Request&)>
      OnDo;

  // Records the policy and key, then fetches with the opener and relays the
  // answer's status, headers and body.
  base::Status Do(int policy, std::string_view key, const api::RequestOpener& opener, base::ResponseWriter& w,
                  httpserver::Request& r) override {
    Rec("Do", policy, key, r.method, r.target);
    // With a hook set, the opener runs only if the hook calls it.
    if (OnDo) return OnDo(policy, key, opener, w, r);
    auto resp = opener(r);
    // Nothing has been written to w at this point, so the caller can still send an error answer.
    if (!resp) return base::Fail(resp.error());
    // Headers go in before WriteHeader, since later changes would miss the sent head. Add rather
    // than Set keeps every value of a repeated name.
    for (const auto& [name, values] : resp->header) {
      for (const auto& v : values) w.Header().Add(name, v);
    }
    w.WriteHeader(resp->status);
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = resp->body->Read(buf);
      // A read error ends the loop just as the end of the body does. The status is already out by
      // then, so the method still returns Ok.
      if (!n || *n == 0) break;
      // Only the first *n bytes are fresh; the rest of buf is left from an earlier read or still
      // zero.
      if (!w.Write(std::string_view(buf.data(), *n))) break;
    }
    return base::Ok();
  }
  std::string SetForPath(std::string_view key) override {
    Rec("SetForPath", key);
    return "";
  }
};

class ImageCacheDouble : public api::ImageCache, public Recorder {
 public:
  // The source as handed over: its descriptor and its path.
  std::function<base::Result<api::HttpFilePtr>(const api::MediaFile&, std::string_view, int, int)> OnGetImage;
  std::function<base::Result<api::HttpFilePtr>(const api::MediaFile&, std::string_view, std::string_view)>
      OnGetVideoFrame;

  base::Result<api::HttpFilePtr> GetImage(const api::MediaFile& src, std::string_view feature, int width,
                                          int height) override {
    // Only the path of src is logged; a test that cares about the descriptor has to look at it in
    // the hook.
    Rec("GetImage", src.path, feature, width, height);
    if (OnGetImage) return OnGetImage(src, feature, width, height);
    return base::Fail(api::ErrNotSupported());
  }
  base::Result<api::HttpFilePtr> GetVideoFrame(const api::MediaFile& src, std::string_view feature,
                                               std::string_view kind) override {
    Rec("GetVideoFrame", src.path, feature, kind);
    if (OnGetVideoFrame) return OnGetVideoFrame(src, feature, kind);
    return base::Fail(api::ErrNotSupported());
  }
};

}  // namespace quillora::tests::testdevice
