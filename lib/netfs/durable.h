// What a file system on this computer's own disk adds to the browsable
// view: publishing, moving and copying in one durable step. Callers that
// can use it (the WebDAV view) ask for it with a dynamic_cast; others keep
// to the plain operations.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/fs/beneath.h"
#include "lib/fs/install.h"

namespace quillora::netfs {

class DurableNetFileSystem {
 public:
  virtual ~DurableNetFileSystem() = default;
  // Installs the written and closed file tmp (a name in the same folder as
  // path) at path by the rule of replace: synced, renamed, folder synced.
  virtual base::Status InstallNetFile(const base::ContextPtr& ctx, const std::string& tmp, const std::string& path,
                                      fs::Replace replace) = 0;
  // Moves by the rule of replace; across volumes the source goes only once
  // its copy is durable (a source that stayed: fs::ErrSourceStayed()).
  virtual base::Status MoveNetFile(const base::ContextPtr& ctx, const std::string& from, const std::string& to,
                                   fs::Replace replace) = 0;
  // Copies a file, link or tree, installed whole at to by the rule of
  // replace (entries that are no file, folder or link: fs::ErrSkipped()).
  virtual base::Status CopyNetFile(const base::ContextPtr& ctx, const std::string& from, const std::string& to,
                                   fs::Replace replace) = 0;
  // The folder holding path's last element, opened from the file system's
  // top (its missing folders made first when makeParents; a link on the
  // way that leads out is refused), and that element in *last: for writers
  // that build a file beside its target themselves.
  virtual base::Result<fs::BeneathDir> OpenNetParent(const std::string& path, bool makeParents,
                                                     std::string* last) = 0;
};

}  // namespace quillora::netfs
