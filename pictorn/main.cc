// Pictorn: converts one HEIF image into a JPEG of a requested size, into a
// file or onto standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pictorn/converter.h"
#include "pictorn/flags.h"
#include "pictorn/ormvale/ormvale.h"

namespace {

void eprint(const std::string& s) { std::fputs(s.c_str(), stderr); }

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is reported as a write failure.
  std::signal(SIGPIPE, SIG_IGN);
  pictorn::Flags f;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = pictorn::ParseFlags(args, f, stderr)) return *code;

  if (f.mode == "file" && f.out.empty()) {
    eprint(
        "Convert Hiec to Jpeg: decodes a HEIF image and writes it as a JPEG filled to -width by -height\n"
        "Usage: Pictorn -in <input file> -out <out file> \n");
    return 1;
  }
  // PICTORN_THREADS: threads that decode one picture (unset, empty or 0:
  // one per processor); a value that is not a whole number is ignored.
  if (const char* t = std::getenv("PICTORN_THREADS"); t != nullptr && *t != '\0') {
    int n = 0;
    auto [end, ec] = std::from_chars(t, t + std::strlen(t), n);
    if (ec == std::errc() && *end == '\0') pictorn::ormvale::SetWorkers(n);
  }
  const char* tmpdir = std::getenv("TMPDIR");
  auto pic = pictorn::ImageFromHeif(f.in, f.width, f.height, {tmpdir != nullptr ? tmpdir : ""});
  if (!pic) {
    eprint("convert failed:" + pic.error().Text() + "\n");
    return 1;
  }
  if (f.mode == "mem") {
    auto jpeg = pictorn::image::EncodeJPEG(*pic);
    if (!jpeg) {
      eprint("encode failed:" + jpeg.error().Text() + "\n");
      return 2;
    }
    pictorn::FdWriter out(STDOUT_FILENO);
    auto n = out.Write(*jpeg);
    if (!n) {
      eprint("WriteTo failed:" + n.error().Text() + "\n");
      return 2;
    }
    eprint("OK " + std::to_string(*n) + "\n");
    return 0;
  }
  int fd = ::open(f.out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) {
    eprint("open failed:" + quillora::base::ErrnoError("open " + f.out, errno).Text() + "\n");
    return 1;
  }
  auto jpeg = pictorn::image::EncodeJPEG(*pic);
  if (!jpeg) {
    eprint("encode failed:" + jpeg.error().Text() + "\n");
    ::close(fd);
    return 2;
  }
  pictorn::FdWriter out(fd);
  if (auto n = out.Write(*jpeg); !n) {
    eprint("encode failed:" + n.error().Text() + "\n");
    ::close(fd);
    return 2;
  }
  std::fputs("OK", stdout);
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
