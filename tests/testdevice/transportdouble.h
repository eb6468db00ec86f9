// Stand-ins for the peer transport in tests, fuzz targets and benchmarks.
// TransportDouble has no links: streams are "not supported", the status is
// empty and Close succeeds; a test derives from it and overrides the calls
// it serves. ForwardingTransport hands every call to an inner transport (a
// real one, usually); a test derives from it and overrides the call it
// breaks or watches.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "app/api/transport.h"

namespace quillora::tests::testdevice {

class TransportDouble : public app::api::Transport {
 public:
  app::api::AccessInfo AccessInfo(std::string_view device_id) override;
  base::Status Close() override;
  base::Result<base::ConnPtr> LanReverse(std::string_view target_device_id, std::string_view public_ipv4,
                                         std::string_view local_ip, int port) override;
  std::vector<sdkbase::message::TransportClientInfo> LinkStatus() override;
  void NetworkReset(base::TimePoint t) override;
  base::Result<app::api::PeerStream> OpenGroupStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                     std::string_view device_id, app::api::DeviceType device_type,
                                                     app::api::GroupConnDirection direction,
                                                     app::api::TransportControl control) override;
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx, std::string_view user_token,
                                         std::string_view device_id, app::api::DeviceType device_type,
                                         app::api::AccessType access) override;
  base::Result<app::api::PeerStream> OpenStream2(const base::ContextPtr& ctx, std::string_view user_token,
                                                 std::string_view device_id, app::api::DeviceType device_type,
                                                 app::api::AccessType access,
                                                 app::api::TransportControl control) override;
};

class ForwardingTransport : public app::api::Transport {
 public:
  explicit ForwardingTransport(std::shared_ptr<app::api::Transport> inner) : inner_(std::move(inner)) {}

  app::api::AccessInfo AccessInfo(std::string_view device_id) override;
  base::Status Close() override;
  base::Result<base::ConnPtr> LanReverse(std::string_view target_device_id, std::string_view public_ipv4,
                                         std::string_view local_ip, int port) override;
  std::vector<sdkbase::message::TransportClientInfo> LinkStatus() override;
  void NetworkReset(base::TimePoint t) override;
  base::Result<app::api::PeerStream> OpenGroupStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                     std::string_view device_id, app::api::DeviceType device_type,
                                                     app::api::GroupConnDirection direction,
                                                     app::api::TransportControl control) override;
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx, std::string_view user_token,
                                         std::string_view device_id, app::api::DeviceType device_type,
                                         app::api::AccessType access) override;
  base::Result<app::api::PeerStream> OpenStream2(const base::ContextPtr& ctx, std::string_view user_token,
                                                 std::string_view device_id, app::api::DeviceType device_type,
                                                 app::api::AccessType access,
                                                 app::api::TransportControl control) override;

 private:
  std::shared_ptr<app::api::Transport> inner_;
};

// Takes one from a count of failures still to come; false when none is left.
// Safe to call from several tasks.
bool TakeFailure(std::atomic<int>& left);

}  // namespace quillora::tests::testdevice
