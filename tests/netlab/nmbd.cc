/*
 * Runs samba's nmbd on a namespace of the lab and polls it until a name shows up. The starter
 * writes a complete smb.conf into a folder named after the role, inside the lab's folder, and
 * hands back the running program. The waiter shares no state with it and learns that the server is
 * ready only by asking over the network, so a caller starts first and waits second.
 */
#include "tests/netlab/nmbd.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace quillora::tests::netlab {

namespace fs = std::filesystem;

std::unique_ptr<Program> StartNmbd(Lab& lab, Namespace& ns, const NmbdOptions& o) {
  const std::string dir = lab.Folder() + "/nmbd-" + ns.Role();
  for (const char* d : {"lock", "state", "cache", "pid", "private", "ncalrpc", "run"}) {
    fs::create_directories(dir + "/" + d);
  }
  const std::string conf = dir + "/smb.conf";
  std::ofstream(conf) << "[global]\n"
                      << "netbios name = " << o.name << "\n"
                      << "workgroup = " << o.workgroup << "\n"
                      << "interfaces = " << o.interface << "\n"
                      << "bind interfaces only = yes\n"
                      << "local master = no\n"
                      << "domain master = no\n"
                      << "preferred master = no\n"
                      << "lock directory = " << dir << "/lock\n"
                      << "state directory = " << dir << "/state\n"
                      << "cache directory = " << dir << "/cache\n"
                      << "pid directory = " << dir << "/pid\n"
                      << "private dir = " << dir << "/private\n"
                      << "ncalrpc dir = " << dir << "/ncalrpc\n"
                      << "log file = " << dir << "/log\n";
  // A bind mount needs an existing target, and this call accepts a folder that is already there.
  fs::create_directories("/run/samba");
  // With exec, nmbd takes the place of the shell, so a signal sent to that process reaches nmbd
  // itself.
  const std::string script = "mount --bind " + dir + "/run /run/samba && exec nmbd --foreground "
                             "--no-process-group --debug-stdout -d 1 -s " + conf;
  return ns.Start({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
}

bool WaitNetbiosName(Namespace& from, const std::string& server, const std::string& name,
                     std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A limit of zero answers false without asking once.
  while (std::chrono::steady_clock::now() < end) {
    auto o = RunCommand({FindTool("ip"), "netns", "exec", from.Name(), FindTool("nmblookup"), "-A", server},
                        std::chrono::seconds(20));
    if (o.output.find(name) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return false;
}

}  // namespace quillora::tests::netlab
