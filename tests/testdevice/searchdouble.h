// A recording double of a root's search index: it counts the users' roots
// that use it, closes once, and answers searches from hooks (empty pages
// otherwise).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/api/search.h"
#include "sdkbase/models/listing.h"
#include "tests/testdevice/recorder.h"

namespace quillora::tests::testdevice {

namespace api = app::api;

// The use counts and the closed flag sit under this class's own mutex, apart from the recorder's.
// Rec has released the recorder's lock before mu_ is taken, so the two are never held together.
class SearchRootDouble : public api::SearchRoot, public Recorder {
 public:
  explicit SearchRootDouble(std::string data_dir = "") : data_dir(std::move(data_dir)) {}
  std::string data_dir;
  api::IconStatMap icon_stats;
  // The search hooks run without mu_ held, so a hook may itself call Uses or IsClosed.
  std::function<base::Result<api::SearchPage>(std::string_view, std::string_view, std::string_view,
                                              std::string_view, std::string_view, int64_t)>
      OnSearch;
  std::function<base::Result<api::SearchPage>(std::string_view, std::string_view, int64_t)> OnSearchFileType;
  std::function<sdkbase::models::RootSearchStatus()> OnSearchStatus;

  // Uses by user token ":" root name.
  std::map<std::string, int> Uses() const {
    std::lock_guard lk(mu_);
    return uses_;
  }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Repeated adds of one pair count up: two adds of "u1" and "docs" leave {"u1:docs": 2}. closed_
  // is not looked at, so a new use does not reopen a closed index.
  void AddUserRoot(std::string_view user_token, std::string_view root_name) override {
    Rec("AddUserRoot", user_token, root_name);
    std::lock_guard lk(mu_);
    ++uses_[Key(user_token, root_name)];
  }
  base::Status Close() override {
    Rec("Close");
    std::lock_guard lk(mu_);
    // A second Close fails, and so does a first one after the last use was removed. The attempt is
    // in the log either way.
    if (closed_) return base::Fail("already die");
    closed_ = true;
    return base::Ok();
  }
  std::string DataDir() override { return data_dir; }
  api::IconStatMap IconStats() override { return icon_stats; }
  // The progress argument is neither called nor recorded.
  void IndexFs(api::IndexProgress) override { Rec("IndexFs"); }
  void IndexRefresh() override { Rec("IndexRefresh"); }
  // The last use closes the index.
  void RemoveUserRoot(std::string_view user_token, std::string_view root_name) override {
    Rec("RemoveUserRoot", user_token, root_name);
    std::lock_guard lk(mu_);
    auto it = uses_.find(Key(user_token, root_name));
    // An unknown pair leaves here, before the empty check, so a stray removal cannot close an
    // index that never had a use.
    if (it == uses_.end()) return;
    // A count that reaches zero is erased, so that an empty map means no uses are left. With
    // {"u1:docs": 2} the first removal leaves 1 and the second empties the map.
    if (--it->second == 0) uses_.erase(it);
    // Sets the flag directly, so the log shows no "Close" for this way of closing.
    if (uses_.empty()) closed_ = true;
  }
  base::Result<api::SearchPage> Search(std::string_view filter, std::string_view ext, std::string_view text,
                                       std::string_view dir, std::string_view cursor, int64_t page_size) override {
    Rec("Search", filter, ext, text, dir, cursor, page_size);
    if (OnSearch) return OnSearch(filter, ext, text, dir, cursor, page_size);
    return api::SearchPage{};
  }
  base::Result<api::SearchPage> SearchFileType(std::string_view icon_type, std::string_view cursor,
                                               int64_t page_size) override {
    Rec("SearchFileType", icon_type, cursor, page_size);
    if (OnSearchFileType) return OnSearchFileType(icon_type, cursor, page_size);
    return api::SearchPage{};
  }
  sdkbase::models::RootSearchStatus SearchStatus() override {
    Rec("SearchStatus");
    return OnSearchStatus ? OnSearchStatus() : sdkbase::models::RootSearchStatus{};
  }

 private:
  static std::string Key(std::string_view token, std::string_view root) {
    return std::string(token) + ":" + std::string(root);
  }
  mutable std::mutex mu_;
  std::map<std::string, int> uses_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace quillora::tests::testdevice
