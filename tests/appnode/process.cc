/*
 * Runs the program with the caller's arguments and waits for a line with the ready marker and a
 * JSON object, whose fields fill the handle. Lab exceptions and timeouts come back as errors, and
 * on those paths the handle's destructor stops whatever was started.
 */
#include "tests/appnode/process.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace quillora::tests::appnode {

NodeProcess::~NodeProcess() {
  // The program stops before its folders go, so that it does not write into them during the
  // removal. The error_code overloads below keep a failed removal from throwing out of the
  // destructor.
  if (program) (void)program->Stop();
  std::error_code ec;
  // A stopped program leaves the folder it made for itself.
  if (own_dir && !dir.empty()) std::filesystem::remove_all(dir, ec);
  if (!log_dir.empty()) std::filesystem::remove_all(log_dir, ec);
}

base::Result<std::unique_ptr<NodeProcess>> StartNodeProcess(const std::vector<std::string>& args,
                                                            netlab::Namespace* ns, base::Duration ready) {
  auto p = std::make_unique<NodeProcess>();
  std::vector<std::string> argv = {APPNODE_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    if (ns) {
      p->program = ns->Start(argv);
    } else {
      std::string t = "/tmp/appnode-log-XXXXXX";
      if (!mkdtemp(t.data())) return base::Fail("appnode: no log folder");
      p->log_dir = t;
      p->program = std::make_unique<netlab::Program>(argv, t + "/appnode.log");
    }
  } catch (const netlab::Error& e) {
    return base::Fail(std::string("appnode: ") + e.what());
  }
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ready);
  constexpr std::string_view kReady = "appnode ready ";
  if (!p->program->WaitOutput(kReady, limit)) {
    return base::Fail("appnode did not start: " + p->program->Output());
  }
  // The line is written at once; its end follows at once.
  std::string out = p->program->Output();
  // Waits up to 100 times 10 ms, about one second, for the newline after the marker; a half-read
  // line would not parse below.
  for (int i = 0; i < 100 && out.find('\n', out.find(kReady)) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = p->program->Output();
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(kReady);
    if (at == std::string::npos) continue;
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
    // line is skipped.
    nlohmann::json j = nlohmann::json::parse(line.substr(at + kReady.size()), nullptr, false);
    if (!j.is_object() || !j.contains("port")) continue;
    p->port = j.value("port", "");
    p->echo = j.value("echo", "");
    p->dir = j.value("dir", "");
    // The flag has to be an argument of its own to be found here; then the folder counts as the
    // caller's and is kept.
    p->own_dir = std::find(args.begin(), args.end(), "-dir") == args.end();
    return p;
  }
  return base::Fail("appnode printed no address: " + p->program->Output());
}

}  // namespace quillora::tests::appnode
