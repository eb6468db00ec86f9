/*
 * Implements two base transports for tests to build on, plus a counter for planned failures. The
 * first answers at once from constants and ignores its arguments, so it needs no setup and keeps
 * no state. The second passes arguments and results through unchanged, and its behaviour,
 * including under concurrent calls, is that of the inner transport. TakeFailure depends on neither
 * class; its only state is the caller's counter.
 */
#include "tests/testdevice/transportdouble.h"

#include "app/api/errors.h"
#include "sdkbase/message/records.h"

namespace quillora::tests::testdevice {

namespace api = app::api;
namespace msg = sdkbase::message;

api::AccessInfo TransportDouble::AccessInfo(std::string_view) { return {}; }

// There is nothing to release, so repeated calls succeed too.
base::Status TransportDouble::Close() { return base::Ok(); }

// Fails with an error value rather than returning a null connection, so callers take their
// ordinary failure path.
base::Result<base::ConnPtr> TransportDouble::LanReverse(std::string_view, std::string_view, std::string_view, int) {
  return base::Fail(api::ErrNotSupported());
}

std::vector<msg::TransportClientInfo> TransportDouble::LinkStatus() { return {}; }

void TransportDouble::NetworkReset(base::TimePoint) {}

// The context is not looked at: a cancelled one gets the same "not supported" answer as a live
// one.
base::Result<api::PeerStream> TransportDouble::OpenGroupStream(const base::ContextPtr&, std::string_view,
                                                               std::string_view, api::DeviceType,
                                                               api::GroupConnDirection, api::TransportControl) {
  return base::Fail(api::ErrNotSupported());
}

base::Result<base::ConnPtr> TransportDouble::OpenStream(const base::ContextPtr&, std::string_view, std::string_view,
                                                        api::DeviceType, api::AccessType) {
  return base::Fail(api::ErrNotSupported());
}

base::Result<api::PeerStream> TransportDouble::OpenStream2(const base::ContextPtr&, std::string_view,
                                                           std::string_view, api::DeviceType, api::AccessType,
                                                           api::TransportControl) {
  return base::Fail(api::ErrNotSupported());
}

// inner_ is used without a null check, here and in the calls below, so the constructor must be
// given a real transport.
api::AccessInfo ForwardingTransport::AccessInfo(std::string_view device_id) { return inner_->AccessInfo(device_id); }

// Closes the shared inner transport itself, so other holders of the same pointer are affected too.
// The wrapper keeps its pointer and goes on forwarding later calls.
base::Status ForwardingTransport::Close() { return inner_->Close(); }

base::Result<base::ConnPtr> ForwardingTransport::LanReverse(std::string_view target_device_id,
                                                            std::string_view public_ipv4, std::string_view local_ip,
                                                            int port) {
  return inner_->LanReverse(target_device_id, public_ipv4, local_ip, port);
}

std::vector<msg::TransportClientInfo> ForwardingTransport::LinkStatus() { return inner_->LinkStatus(); }

void ForwardingTransport::NetworkReset(base::TimePoint t) { inner_->NetworkReset(t); }

base::Result<api::PeerStream> ForwardingTransport::OpenGroupStream(const base::ContextPtr& ctx,
                                                                   std::string_view user_token,
                                                                   std::string_view device_id,
                                                                   api::DeviceType device_type,
                                                                   api::GroupConnDirection direction,
                                                                   api::TransportControl control) {
  return inner_->OpenGroupStream(ctx, user_token, device_id, device_type, direction, control);
}

// Calls the inner transport makes on itself do not come back through this wrapper. A test must
// therefore override the method its caller actually uses; overriding OpenStream2 does not change
// what happens here.
base::Result<base::ConnPtr> ForwardingTransport::OpenStream(const base::ContextPtr& ctx, std::string_view user_token,
                                                            std::string_view device_id, api::DeviceType device_type,
                                                            api::AccessType access) {
  return inner_->OpenStream(ctx, user_token, device_id, device_type, access);
}

base::Result<api::PeerStream> ForwardingTransport::OpenStream2(const base::ContextPtr& ctx,
                                                               std::string_view user_token,
                                                               std::string_view device_id,
                                                               api::DeviceType device_type, api::AccessType access,
                                                               api::TransportControl control) {
  return inner_->OpenStream2(ctx, user_token, device_id, device_type, access, control);
}

bool TakeFailure(std::atomic<int>& left) {
  int n = left.load();
  // A failed exchange reloads n, so the test for a positive count is repeated on the fresh value
  // and the counter never drops below zero through this function. With one failure left and two
  // callers that both read 1, one swaps in 0 and the other reloads 0 and leaves the loop. A
  // spurious failure of the weak exchange just causes another turn.
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  // After a successful exchange n still holds the old count, so a positive value means this caller
  // took one. Starting from 2, the first two calls return true and the third false.
  return n > 0;
}

}  // namespace quillora::tests::testdevice
