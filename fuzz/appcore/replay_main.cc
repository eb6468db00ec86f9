// A driver for a fuzz target where libFuzzer is not there (the test tree):
// every input file named (or found in a named folder) runs once, then a
// fixed number of seeded mutations of them (byte changes, insertions,
// removals, copies, splices and the tokens of the target's texts). A
// finding aborts or fails a sanitizer check, as under libFuzzer; the input
// that found it is left in the file "replay-crash" of the working folder.
//
//   replay [-runs N] [-seed S] FILE|DIR...
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* kTokens[] = {"\"",          "{",          "}",          "[",         "]",      ":",       ",",
                         "%",           "%00",        "\\u0000",    "_",         "/",      "\\\\",    "VIRTUAL_",
                         "deviceId",    "password",   "remoteId",   "relativeDeviceId",   "home",    "url",
                         "destination", "0",          "-1",         "9223372036854775807", "null",    "true",
                         "\r\n",        "\r\n\r\n",   "Content-Length: ", "SESSIONID: s\r\n", "DEVICETOKEN: dt\r\n",
                         "TARGETDEVICE: ", "SOURCEDEVICE: "};

std::string Mutate(std::string s, const std::vector<std::string>& all, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:  // change a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:  // insert a byte
        s.insert(pick(s.size() + 1), 1, static_cast<char>(rng()));
        break;
      case 2: {  // remove a stretch
        if (s.empty()) break;
        size_t at = pick(s.size());
        s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        break;
      }
      case 3: {  // copy a stretch elsewhere
        if (s.empty()) break;
        size_t at = pick(s.size());
        std::string part = s.substr(at, 1 + pick(std::min<size_t>(64, s.size() - at)));
        s.insert(pick(s.size() + 1), part);
        break;
      }
      case 4: {  // splice with another input
        const std::string& o = all[pick(all.size())];
        s = s.substr(0, pick(s.size() + 1)) + o.substr(pick(o.size() + 1));
        break;
      }
      default: {  // a token of the target's texts
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      }
    }
  }
  return s;
}

const std::string* current = nullptr;  // the input under way

// Leaves the input under way in "replay-crash"; async-signal-safe.
void SaveCurrent() {
  if (current == nullptr) return;
  int fd = ::open("replay-crash", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < current->size()) {
    ssize_t n = ::write(fd, current->data() + done, current->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void OnAbort(int) {
  SaveCurrent();
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

void Run(const std::string& in) {
  current = &in;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 2000;
  uint64_t seed = 1;
  std::vector<std::string> inputs;
  auto add = [&](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-runs" && i + 1 < argc) {
      runs = std::atol(argv[++i]);
      continue;
    }
    if (a == "-seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(a, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(a)) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) add(f);
    } else {
      add(a);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  ::signal(SIGABRT, OnAbort);
  __sanitizer_set_death_callback(SaveCurrent);
  for (const auto& in : inputs) Run(in);
  std::mt19937_64 rng(seed);
  for (long r = 0; r < runs; ++r) {
    std::string m = Mutate(inputs[static_cast<size_t>(rng() % inputs.size())], inputs, rng);
    Run(m);
  }
  std::printf("replay: %zu inputs and %ld mutations passed\n", inputs.size(), runs);
  return 0;
}
