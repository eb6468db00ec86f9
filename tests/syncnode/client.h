// The test side of `syncnode`: starts the program in a folder of its own,
// sends it command lines and reads its JSON lines.
//
//   SyncNode n(dir, {"StateChanged"});
//   ASSERT_TRUE(n.Ready());
//   n.Command({{"cmd", "folder"}, {"id", "f"}, {"path", p}});
//   auto st = n.Ask({{"cmd", "state"}, {"id", "f"}}, "state");
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/netlab/netlab.h"
#include "tests/netlab/process.h"

namespace quillora::tests::syncnode {

class SyncNode {
 public:
  // `extra` joins the program's configuration ("url", "listen"); with `ns`
  // the node runs inside that namespace of a network lab.
  SyncNode(const std::string& dir, std::vector<std::string> events, std::vector<std::string> env = {},
           const nlohmann::json& extra = nlohmann::json::object(), netlab::Namespace* ns = nullptr)
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    nlohmann::json args{{"dir", dir}, {"events", events}};
    args.update(extra);
    std::vector<std::string> argv;
    if (!env.empty()) {
      argv.push_back("/usr/bin/env");
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(SYNCNODE_PROGRAM);
    argv.push_back(args.dump());
    prog_ = ns ? ns->Start(argv) : std::make_unique<netlab::Program>(argv, dir + "/node.log." + std::to_string(++starts_));
  }
  // Waits for the ready line; its ID and address are kept.
  bool Ready(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    if (!prog_->WaitOutput("\"ready\"", bound)) return false;
    for (const auto& j : Lines("ready")) {
      id_ = j["ready"].value("id", "");
      addr_ = j["ready"].value("addr", "");
    }
    return true;
  }
  const std::string& ID() const { return id_; }
  // The host stand-in's TCP address of a linked node.
  const std::string& Addr() const { return addr_; }
  // Writes one command line into the node's FIFO.
  bool Command(const nlohmann::json& cmd) {
    int fd = ::open((dir_ + "/cmd").c_str(), O_WRONLY);
    if (fd < 0) return false;
    std::string line = cmd.dump() + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
  }
  std::vector<nlohmann::json> Lines(const std::string& key) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(prog_->Output());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.contains(key)) out.push_back(j);
    }
    return out;
  }
  // Waits until a line with the key matches pred; that line, or none.
  std::optional<nlohmann::json> WaitLine(const std::string& key, const std::function<bool(const nlohmann::json&)>& pred,
                                         std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (const auto& j : Lines(key)) {
        if (pred(j)) return j;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Sends the command and waits for the next line with the key; the whole
  // line.
  std::optional<nlohmann::json> Ask(const nlohmann::json& cmd, const std::string& key,
                                    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    size_t before = Lines(key).size();
    if (!Command(cmd)) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto l = Lines(key);
      if (l.size() > before) return l[before];
      if (std::chrono::steady_clock::now() > end || !prog_->Running()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Asks it to stop; its exit status (-2 when it did not exit in time).
  int Stop() {
    if (!Command({{"cmd", "stop"}})) return prog_->Stop();
    for (int i = 0; i < 1000 && prog_->Running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (prog_->Running()) {
      prog_->Stop();
      return -2;
    }
    return prog_->Stop();
  }
  void Kill() {
    ::kill(prog_->Pid(), SIGKILL);
    prog_->Stop();
  }
  netlab::Program& Program() { return *prog_; }

 private:
  std::string dir_, id_, addr_;
  std::unique_ptr<netlab::Program> prog_;
  static inline int starts_ = 0;
};

inline std::string URLOf(const std::string& name) { return "quil2://share.NODE" + name + ".0"; }

// A linked node named `name` in dir/<name> that prints the connection and
// remote index events and `events`; inside `host` it serves on the host's
// address. `extra` joins its configuration.
inline std::unique_ptr<SyncNode> LinkedNode(const std::string& dir, const std::string& name,
                                            std::vector<std::string> env = {}, netlab::Host* host = nullptr,
                                            std::vector<std::string> events = {},
                                            const nlohmann::json& extra = nlohmann::json::object()) {
  const std::string listen = (host ? host->Address() : std::string("127.0.0.1")) + ":0";
  events.insert(events.end(), {"DeviceConnected", "DeviceDisconnected", "RemoteIndexUpdated"});
  nlohmann::json args{{"url", URLOf(name)}, {"listen", listen}};
  args.update(extra);
  return std::make_unique<SyncNode>(dir + "/" + name, std::move(events), std::move(env), args, host);
}

// Each knows where the other serves and has it as a device; false when a
// command could not be given.
inline bool Introduce(SyncNode& a, const std::string& aName, SyncNode& b, const std::string& bName,
                      const nlohmann::json& aAsSeenByB = nlohmann::json::object(),
                      const nlohmann::json& bAsSeenByA = nlohmann::json::object()) {
  if (!a.Command({{"cmd", "peer"}, {"url", URLOf(bName)}, {"addr", b.Addr()}})) return false;
  if (!b.Command({{"cmd", "peer"}, {"url", URLOf(aName)}, {"addr", a.Addr()}})) return false;
  nlohmann::json da{{"cmd", "device"}, {"id", b.ID()}, {"addresses", {URLOf(bName)}}, {"name", bName}};
  da.update(bAsSeenByA);
  nlohmann::json db{{"cmd", "device"}, {"id", a.ID()}, {"addresses", {URLOf(aName)}}, {"name", aName}};
  db.update(aAsSeenByB);
  return a.Command(da) && b.Command(db);
}

// Waits (at most `bound`; zero looks once) for the node's DeviceConnected
// event of the device.
inline bool Connected(const SyncNode& n, const std::string& id,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  return n.WaitLine("event", [&](const nlohmann::json& j) {
           return j["event"] == "DeviceConnected" && j["data"].value("id", "") == id;
         }, bound).has_value();
}

}  // namespace quillora::tests::syncnode
