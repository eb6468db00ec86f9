// SSDP on the IPv4 LAN: an advertiser that makes one service known (it
// answers searches of other hosts and multicasts alive and byebye notices
// on demand), and a search that collects the answers arriving within a
// waiting time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/http.h"

namespace quillora::ssdp {

// The group every notice and search goes to; also every "HOST" value.
inline constexpr std::string_view kMulticastAddr = "239.255.255.250:1900";

// One search answer.
struct Service {
  std::string Type;      // "ST"
  std::string USN;       // "USN"
  std::string Location;  // "LOCATION"
  std::string Server;    // "SERVER"
  // Every header of the answer, plus "SERVER_ADDR": the sender as host:port.
  base::Headers rawHeader;
  std::optional<int> maxAge;  // never filled
};

// The interfaces the module joins the group on, by name; when not empty it
// replaces the list computed from the system (up, multicast-capable, with
// an IPv4 address), which is computed once and then kept for the process.
// A call also forgets the kept list.
void SetInterfaces(std::vector<std::string> names);

// One advertised service: the receive task answers searches for its type
// (and for "ssdp:all" and "upnp:rootdevice"); Alive and Bye multicast
// notices. All sends go through one send task.
class Advertiser {
 public:
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // "already closed" after Close.
  base::Status Alive();
  base::Status Bye();
  // Stops both tasks and closes the socket; sends no byebye. Twice is
  // harmless.
  base::Status Close();
  // The socket's local address (tests).
  base::Addr LocalAddr() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Advertiser>> Advertise(std::string st, std::string usn,
                                                             std::string location, std::string server,
                                                             int max_age);
  explicit Advertiser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Opens the advertiser's socket on the group address, port 1900 (shared
// with other SSDP listeners of the host) and starts its tasks; sends
// nothing yet.
base::Result<std::unique_ptr<Advertiser>> Advertise(std::string st, std::string usn, std::string location,
                                                    std::string server, int max_age);

// Sends one search for `st` from `local_addr` (empty: any address, a port
// of the system's choice) and answers every readable answer that arrived
// within `wait_seconds` (at least 1), in arrival order, whatever its type.
base::Result<std::vector<Service>> Search(std::string_view st, int wait_seconds, std::string_view local_addr);

// --- the messages and their reading, exposed for the tests

struct Ad {
  std::string st, usn, location, server;
  int max_age = 0;
};
std::string AliveMessage(const Ad& ad);
std::string ByeMessage(const Ad& ad);
std::string ResponseMessage(const Ad& ad);
std::string SearchMessage(std::string_view st, int mx);

// What one received datagram asks of an advertiser: nothing (not a search,
// or a search for another type), or the answer to send back. Failures are
// requests that could not be read or carry another MAN.
base::Result<std::optional<std::string>> handleRaw(const Ad& ad, std::string_view data);
// Reads one search answer from `from` ("host:port").
base::Result<Service> parseService(std::string_view from, std::string_view data);

}  // namespace quillora::ssdp
