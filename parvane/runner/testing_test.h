// Doubles of the stack's flows and datagrams for the runner's tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "parvane/common/info/info.h"
#include "parvane/link/link.h"

namespace parvane::runner::testing {

namespace base = quillora::base;

// A captured datagram that records its release and its answers.
class FakePacket final : public link::UDPPacket {
 public:
  // Remote is the sender of the datagram and local the address it was sent to, as seen from the
  // stack. Both texts must be valid addresses, since the parse results are used unchecked.
  FakePacket(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport, std::string data)
      : data_(std::move(data)) {
    id_.RemoteAddress = *link::ParseIP(src);
    id_.RemotePort = sport;
    id_.LocalAddress = *link::ParseIP(dst);
    id_.LocalPort = dport;
  }
  std::string_view Data() const override { return data_; }
  // Only counts, so a test can tell a missing release from a double one.
  void Drop() override { ++drops; }
  link::TransportEndpointID ID() const override { return id_; }
  base::Addr LocalAddr() const override {
    return {"udp", common::info::HostPortText(id_.LocalAddress, id_.LocalPort)};
  }
  base::Addr RemoteAddr() const override {
    return {"udp", common::info::HostPortText(id_.RemoteAddress, id_.RemotePort)};
  }
  // Keeps copies, since the view need not outlive the call, and reports the whole length as
  // written. The two lists grow together under the lock, so equal positions belong to one answer,
  // and an empty text means that no sender address was given.
  base::Result<size_t> WriteBack(std::string_view data, const std::optional<base::Addr>& from) override {
    std::lock_guard lk(mu);
    answers.emplace_back(data);
    froms.push_back(from ? from->address : "");
    return data.size();
  }
  std::atomic<int> drops{0};
  std::mutex mu;
  std::vector<std::string> answers;  // guarded by mu
  std::vector<std::string> froms;    // guarded by mu

 private:
  link::TransportEndpointID id_;
  std::string data_;
};

// A captured TCP flow over one end of an in-process pair.
class PairConn final : public link::TCPConn {
 public:
  // The addresses serve only the ID and the address texts; the bytes travel through the inner
  // pair, so no real network is needed.
  PairConn(base::ConnPtr inner, const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport)
      : c_(std::move(inner)) {
    id_.RemoteAddress = *link::ParseIP(src);
    id_.RemotePort = sport;
    id_.LocalAddress = *link::ParseIP(dst);
    id_.LocalPort = dport;
  }
  link::TransportEndpointID ID() const override { return id_; }
  base::Result<size_t> Read(std::span<char> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::string_view d) override { return c_->Write(d); }
  // Each call is counted before it is passed on, even when the inner connection then reports an
  // error.
  base::Status Close() override {
    ++closes;
    return c_->Close();
  }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Addr LocalAddr() const override { return {"tcp", common::info::HostPortText(id_.LocalAddress, id_.LocalPort)}; }
  base::Addr RemoteAddr() const override {
    return {"tcp", common::info::HostPortText(id_.RemoteAddress, id_.RemotePort)};
  }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  std::atomic<int> closes{0};

 private:
  base::ConnPtr c_;
  link::TransportEndpointID id_;
};

}  // namespace parvane::runner::testing
