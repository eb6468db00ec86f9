// The DNS responder of the private lookup domain. It serves a packet
// connection (the runner's captured datagrams to 10.255.0.2:53) with a
// small pool of workers: every datagram is screened, answered from the host
// table (A, AAAA, ANY and reverse names), a few CHAOS identification names,
// and a server failure for everything else. Messages are read and written
// with ldns; the serving layer is ours.
//
// Hostile input: a datagram under 12 bytes, or one with the response bit
// set, gets no answer; one that cannot be decoded gets a format error; a
// query gets at most one reply, never over its size limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

struct ldns_struct_pkt;
struct ldns_struct_rr;
struct ldns_struct_rr_list;

namespace parvane::dnsserver {

// "die": the captured-DNS connection was closed.
const quillora::base::Error& ErrDie();

// The host table as the responder reads it.
class Hostfile {
 public:
  virtual ~Hostfile() = default;
  // The addresses (4 or 16 raw bytes) of a name (a trailing dot allowed).
  virtual quillora::base::Result<std::vector<std::string>> FindHosts(std::string_view name) = 0;
  // The host name (ending in ".") of a reverse-lookup name.
  virtual quillora::base::Result<std::string> FindReverse(std::string_view name) = 0;
};

struct DnsConfig {
  std::string DnsAddr = "10.255.0.2:53";
  uint32_t HostsTtl = 30;
};

struct PktFree {
  void operator()(ldns_struct_pkt* p) const;
};
using Msg = std::unique_ptr<ldns_struct_pkt, PktFree>;
struct RRListFree {
  void operator()(ldns_struct_rr_list* l) const;
};
using RRList = std::unique_ptr<ldns_struct_rr_list, RRListFree>;

// A packet connection that can hand each datagram to the responder on the
// task that received it, instead of queueing it for a worker's ReadFrom:
// one task switch less per query.
class InlineServedConn {
 public:
  // The reply to a datagram from `from`, if any.
  using Handler = std::function<std::optional<std::string>(std::string_view datagram, const quillora::base::Addr& from)>;
  virtual ~InlineServedConn() = default;
  // Serves every later datagram with `h` on its receiving task; nullptr
  // goes back to queueing and returns once no call of the old handler is
  // running.
  virtual void ServeInline(Handler h) = 0;
};

// Where a handler writes its reply.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual quillora::base::Status WriteMsg(const ldns_struct_pkt* m) = 0;
  // WriteMsg of a message whose encoding (Pack) the handler has already:
  // a writer that sends bytes may take them instead of encoding again.
  virtual quillora::base::Status WritePacked(const ldns_struct_pkt* m, std::string wire) {
    (void)wire;
    return WriteMsg(m);
  }
  virtual quillora::base::Addr RemoteAddr() const = 0;
};

// Encodes a message (names compressed); empty on failure.
std::string Pack(const ldns_struct_pkt* m);
// Cuts a reply to `size`: drops the additional section when the message is
// longer than size; when it is still not shorter than size, sets the
// truncated bit (unless tcp) and keeps the longest run of leading answers
// that stays below size, at least one. Answers true when it cut answers.
// When it answers false and `wire` is given, *wire holds the message's
// encoding (what Pack gives), so that it need not be encoded again.
bool Fit(ldns_struct_pkt* m, size_t size, bool tcp, std::string* wire = nullptr);

class DnsServer {
 public:
  // `conn` is served as the responder's socket; `hosts` must outlive the
  // server. `workers` answer queries (0: the processors, at least 2).
  DnsServer(DnsConfig config, std::string version, quillora::base::PacketConnPtr conn, Hostfile* hosts,
            int workers = 0);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Serves until the connection is closed; a read that fails for one
  // datagram skips it. A connection that can serve inline gets the
  // handler too, and the workers take only what was queued. Always
  // success.
  quillora::base::Status Run();
  // Closes the connection and waits for Run's workers to end.
  quillora::base::Status Close();

  // One datagram from `from` through screening and the handler: the reply
  // to send, if any (the serving loop and the fuzz target).
  std::optional<std::string> Handle(std::string_view datagram, const quillora::base::Addr& from);

  // The handler of a screened query (exactly one question).
  void ServeDNS(ResponseWriter& w, const ldns_struct_pkt* query);
  Msg ServeDNSReverse(ResponseWriter& w, const ldns_struct_pkt* query);
  quillora::base::Result<RRList> AddressRecords(const ldns_struct_rr* question, std::string_view lname);
  quillora::base::Result<RRList> PTRRecords(const ldns_struct_rr* question);

 private:
  void Serve();
  void StopInline();

  const DnsConfig config_;
  const std::string version_;
  const quillora::base::PacketConnPtr conn_;
  Hostfile* const hosts_;
  const int workers_;
  std::mutex mu_;
  bool running_ = false;  // guarded by mu_
  std::once_flag ended_;   // the end of serving is logged once
  quillora::base::StopSignal served_;
  quillora::base::TaskGroup tasks_;
};

}  // namespace parvane::dnsserver
