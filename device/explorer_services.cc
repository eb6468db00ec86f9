#include "device/explorer_services.h"

#include "device/explorer.h"

namespace quillora::device {
namespace {

std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }

}  // namespace

base::Status DeviceExplorer::AddRecent(const base::ContextPtr&, std::string_view, std::string_view) {
  return NotSupported();
}
base::Status DeviceExplorer::AddStar(const base::ContextPtr&, std::string_view) { return NotSupported(); }
base::Result<api::CachedImage> DeviceExplorer::GetCacheImage(std::string_view, int, int) { return NotSupported(); }
base::Result<std::string> DeviceExplorer::Hash(const base::ContextPtr&, std::string_view, std::string_view) {
  return NotSupported();
}
base::Result<api::HttpFilePtr> DeviceExplorer::Open(std::string_view) { return NotSupported(); }
base::Result<std::unique_ptr<api::ReadCloser>> DeviceExplorer::OpenFile(const base::ContextPtr&, std::string_view,
                                                                        int64_t, int64_t) {
  return NotSupported();
}
void DeviceExplorer::RecentClick(const base::ContextPtr&, std::string_view, std::string_view) {}
base::Status DeviceExplorer::RemoveStar(const base::ContextPtr&, std::string_view) { return NotSupported(); }

base::Status DeviceExplorer::IndexRoot(const base::ContextPtr&, std::string_view, std::string_view) {
  return NotSupported();
}
base::Result<api::SearchPage> DeviceExplorer::Search(std::string_view, std::string_view, std::string_view,
                                                     std::string_view, std::string_view, std::string_view, int64_t) {
  return NotSupported();
}
base::Result<sdkbase::models::RootSearchStatus> DeviceExplorer::SearchStatus(std::string_view) {
  return NotSupported();
}
base::Result<api::SearchPage> DeviceExplorer::Timeline(std::string_view, std::string_view, std::string_view,
                                                       int64_t) {
  return NotSupported();
}

base::Result<api::VideoFrameFile> DeviceExplorer::GetVideoFrame(std::string_view, std::string_view) {
  return NotSupported();
}
base::Status DeviceExplorer::RemoveTempFiles(const base::ContextPtr&, const std::vector<std::string>&,
                                             const std::vector<std::string>&) {
  return NotSupported();
}
base::Result<api::RangeHash> DeviceExplorer::HashRange(const base::ContextPtr&, std::string_view, std::string_view,
                                                       int64_t, int64_t) {
  return NotSupported();
}

}  // namespace quillora::device
