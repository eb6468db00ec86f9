/*
 * Keeps one process-wide manager pointer and forwards the package functions to it, with a decision
 * of its own only in GetDeviceID. SetMgr fills the slot and the forwarding functions dereference
 * it unchecked, so it has to run before them. GetDeviceID answers from the certificate once a
 * handshake is complete, without asking the manager.
 */
#include "talvorine/lib/appext/appext.h"

#include <atomic>

namespace talvorine::appext {

namespace {

// Written once before any reader exists; the shared_ptr keeps it alive.
std::shared_ptr<Manager>& Installed() {
  // Allocated on the heap and not deleted, so the slot outlives static destruction.
  static std::shared_ptr<Manager>* m = new std::shared_ptr<Manager>();
  return *m;
}

base::Result<DeviceID> FromCertificate(const TLSConnectionState& state) {
  if (state.PeerCertificates.size() != 1) return base::Fail(ErrPeerCertificateCount());
  return protocol::NewDeviceID(state.PeerCertificates.front());
}

}  // namespace

const base::Error& ErrNext() {
  // One static object is handed out, because another Error with the same text would not match it
  // under Is.
  static const base::Error e("next");
  return e;
}

const base::Error& ErrPeerCertificateCount() {
  static const base::Error e("got peer  certificate list of length !=1");
  return e;
}

void SetMgr(std::shared_ptr<Manager> m) { Installed() = std::move(m); }

Manager* InstalledManager() { return Installed().get(); }

base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const DeviceID& target,
                                 const util::URL& uri) {
  return InstalledManager()->Dial(ctx, from, target, uri);
}

base::Result<base::ListenerPtr> GetGuiListener(const std::string& network, const std::string& address) {
  return InstalledManager()->GetGuiListener(network, address);
}

void OnLocalFolderMissing(const DeviceID& local, const DeviceID& remote, const std::string& folder) {
  InstalledManager()->OnLocalFolderMissing(local, remote, folder);
}

std::shared_ptr<ConnQueue> ServerConns(const std::string& uri) { return InstalledManager()->ServerConns(uri); }

void SetGuiHandler(const std::string& address, std::shared_ptr<GuiHandler> handler) {
  InstalledManager()->SetGuiHandler(address, std::move(handler));
}

base::Result<DeviceID> GetDeviceID(const TLSConnectionState& state) {
  if (state.HandshakeComplete) return FromCertificate(state);
  // The null check lets this function, unlike the forwarders, run with no manager installed.
  if (Manager* m = InstalledManager()) return m->GetDeviceID(state);
  return FromCertificate(state);
}

}  // namespace talvorine::appext
