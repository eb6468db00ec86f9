// The search index of one device root as the services see it: opens the
// root's index database, runs the layered index over the root's files,
// takes the paths the application announces for its own writes under the
// root, counts the users whose roots lead to it (closing after the last),
// and answers name, extension and file-type searches as listing entries.
//
// The index opens no watches of its own: between snapshot builds it learns
// only of the application's own writes. A batch that stands for the whole
// root (".", from a subscriber that fell behind) marks it for a refresh.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/api/search.h"
#include "file_event/fileevent.h"
#include "fsindex/layer.h"
#include "fsindex/runner.h"
#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "lib/sync/sync.h"

namespace quillora::events {
class Logger;
}

namespace quillora::fsindex {

// The query of a search: a name pattern ("abc", "abc*", "*abc", "a*b",
// "*a*b*"), an extension ("*.jpg", ".jpg" as the text, or ext), a file-type
// filter ("image", ...) and a folder relative to the root.
FsQueryInfo NewQuery(std::string_view filter, std::string_view ext, std::string_view text, std::string_view dir);

struct RootIndexOptions {
  // The change subscriptions; the process-wide manager when none.
  file_event::FileEventManager* events = nullptr;
  // Whether searches report the root as watchable; the process-wide watch
  // manager's steal state when none.
  file_event::FileWatchManager* watches = nullptr;
  RunnerOptions runner;
};

class RootIndex final : public app::api::SearchRoot {
 public:
  ~RootIndex() override;

  void AddUserRoot(std::string_view user_token, std::string_view root_name) override;
  base::Status Close() override;
  std::string DataDir() override;
  app::api::IconStatMap IconStats() override;
  void IndexFs(app::api::IndexProgress progress) override;
  void IndexRefresh() override;
  void RemoveUserRoot(std::string_view user_token, std::string_view root_name) override;
  base::Result<app::api::SearchPage> Search(std::string_view filter, std::string_view ext, std::string_view text,
                                            std::string_view dir, std::string_view cursor,
                                            int64_t page_size) override;
  base::Result<app::api::SearchPage> SearchFileType(std::string_view icon_type, std::string_view cursor,
                                                    int64_t page_size) override;
  sdkbase::models::RootSearchStatus SearchStatus() override;

  bool IsClosed();
  // For tests: the runner.
  FsIndexRunner& Runner() { return *runner; }

 private:
  friend base::Result<std::shared_ptr<RootIndex>> NewRootIndex(const base::ContextPtr&, std::string_view,
                                                               std::string_view, std::string_view, events::Logger&,
                                                               app::api::GetAllFilesFn, RootIndexOptions);
  RootIndex() = default;
  void run();
  void closeParts();

  std::unique_ptr<sync::Mutex> mu = sync::NewMutex();  // guards userRoots and the closing of dieCh
  std::string rootName;
  std::string dir;
  std::string indexDir;
  std::shared_ptr<file_event::BatchQueue> changedCh;
  base::ContextPtr ctx;
  base::CancelFunc cancelFn;
  std::unique_ptr<auto_close_db::DbWrapper> ldb;
  std::unique_ptr<FsIndexRunner> runner;
  file_event::FileEventManager* events = nullptr;
  file_event::FileWatchManager* watches = nullptr;
  std::optional<file_event::FileEventInfo> watchEventInfo;
  std::map<std::string, std::map<std::string, int>, std::less<>> userRoots;
  std::shared_ptr<base::StopSignal> dieCh = std::make_shared<base::StopSignal>();
  base::StopSignal partsClosed;
  std::thread runTask;
};

// Opens the index of the root `dir` in indexDir (made 0700 first) and
// starts its run task. Without allFiles the index takes the announced
// changes under dir.
base::Result<std::shared_ptr<RootIndex>> NewRootIndex(const base::ContextPtr& ctx, std::string_view rootName,
                                                      std::string_view dir, std::string_view indexDir,
                                                      events::Logger& bus, app::api::GetAllFilesFn allFiles,
                                                      RootIndexOptions opts = {});

// NewRootIndex as the device service's root-index factory, over the
// process-wide change and watch managers.
std::function<base::Result<app::api::SearchRootPtr>(const base::ContextPtr& ctx, std::string_view rootName,
                                                    std::string_view dir, std::string_view indexDir,
                                                    events::Logger& bus, const app::api::GetAllFilesFn& allFiles)>
RootIndexFactory();

}  // namespace quillora::fsindex
