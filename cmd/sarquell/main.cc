// sarquell_bin: the SMB server executable of the application, over the
// system's smbd (see standin.h).
#include <string>
#include <vector>

#include "cmd/sarquell/standin.h"

int main(int argc, char** argv) {
  return quillora::sarquell::Main(std::vector<std::string>(argv + 1, argv + argc));
}
