// Quillora: the desktop shell and its client instance.
#include "cmd/morvidmac/shell.h"

int main(int argc, char** argv) { return quillora::cmd::morvidmac::Main(argc, argv); }
