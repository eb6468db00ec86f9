// Parvane: the link service and the tool that installs and controls it.
#include "parvane/program.h"

int main(int argc, char** argv) { return parvane::Main(argc, argv); }
