// The `bepserve` program for tests: a second process of ours at the far end
// of a block exchange connection. It listens on loopback, takes one
// connection, exchanges hellos, answers with a FakeModel over root/<folder>,
// sends its cluster configuration and the folder's index, and prints one
// JSON line per event: {"addr": ...} once it listens, {"closed": reason}
// when the connection ends (then it exits). It dies with its parent.
//
//   auto s = BepServe::Start({{"root", dir}, {"folder", "f"}, {"id", A}, {"peer", B}}, logdir);
//   ASSERT_TRUE(s) << s.error().Text();
//   auto conn = base::Dial("tcp", (*s)->Addr());
//
// Optional keys: "password" (the folder is encrypted for the peer), "name"
// (the device name of its hello).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tests/netlab/process.h"

namespace quillora::tests::fakemodel {

class BepServe {
 public:
  static base::Result<std::unique_ptr<BepServe>> Start(const nlohmann::json& config, const std::string& logdir);
  const std::string& Addr() const { return addr_; }
  // Waits at most `bound` for text in its output.
  bool WaitOutput(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return prog_->WaitOutput(text, bound);
  }
  std::string Output() const { return prog_->Output(); }
  // False once it has exited.
  bool Running() { return prog_->Running(); }
  int Stop() { return prog_->Stop(); }

 private:
  std::unique_ptr<netlab::Program> prog_;
  std::string addr_;
};

}  // namespace quillora::tests::fakemodel
