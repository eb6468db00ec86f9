// A TCP listener for tests only: the engine itself accepts no TCP
// connections, so the enginenode program brings this one to give other
// nodes' TCP dialers something to reach. It serves tcp://HOST:PORT, runs
// TLS as the server with the engine's settings (a handshake per task, 10 s
// each) and hands every connection to the service as "tcp-server" with
// priority 10. Its one address, LAN and WAN alike, is the listen URL with
// the port it got: "tcp://0.0.0.0:0" gives tcp://0.0.0.0:PORT, which
// local discovery rewrites to the sender's address.
#pragma once

#include "talvorine/lib/connections/transports.h"

namespace quillora::tests::enginenode {

class tcpTestListenerFactory final : public talvorine::connections::listenerFactory {
 public:
  talvorine::connections::genericListenerPtr New(const talvorine::util::URL& uri,
                                                 talvorine::config::WrapperPtr cfg,
                                                 talvorine::connections::TLSConfig tls,
                                                 talvorine::connections::IncomingQueue* conns,
                                                 talvorine::nat::Service* natService) const override;
  base::Status Valid(const talvorine::config::Configuration&) const override { return base::Ok(); }
};

// The process-wide listener table with "tcp" served by the factory above.
const talvorine::connections::listenerFactoryTable& TestListenerFactories();

}  // namespace quillora::tests::enginenode
