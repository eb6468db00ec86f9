// Socket control for every outgoing connection and listener of the link
// service: an ordered list of functions run on each new socket before it
// connects or binds (binding to an interface, marking).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"

namespace parvane::dialer {

using ControlFunc = quillora::base::SocketControl;

class Control {
 public:
  // Appends a function to the list.
  void Add(ControlFunc fn) { fns_.push_back(std::move(fn)); }
  // One function that calls every function of the list in order with the
  // same arguments and stops at the first error.
  ControlFunc Combined() const;
  // Installs the combined function as the socket hook of a dialer or a
  // listen configuration.
  void SetControl(quillora::base::Dialer& d) const { d.control = Combined(); }
  void SetControl(quillora::base::ListenConfig& lc) const { lc.control = Combined(); }

  // Binds sockets to the named interface (SO_BINDTODEVICE) unless the
  // address dialled or bound is an IP that is not global unicast (loopback,
  // link-local, multicast, unspecified). An unknown interface fails here,
  // before any socket is made, and adds nothing.
  quillora::base::Status BindToInterface(const std::string& name);
  // Marks every socket with `mark` (SO_MARK).
  void SetMark(uint32_t mark);

  size_t size() const { return fns_.size(); }

 private:
  std::vector<ControlFunc> fns_;  // filled at start-up, only read afterwards
};

// An empty list with room for two.
Control NewControl();

// True when the host of "host:port" (or a bare host) is an IP address that
// is not global unicast; names and unparsable texts are false.
bool IsNonGlobalIP(std::string_view address);

}  // namespace parvane::dialer
