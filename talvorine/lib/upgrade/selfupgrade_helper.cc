// A small program that upgrades itself, for the upgrade test: it takes the
// release archive at URL (asset NAME of release TAG), checked against the
// key in KEYFILE, and prints the outcome of two upgrades in a row, one line
// each ("ok" or the error).
//
//   selfupgrade_helper KEYFILE TAG NAME URL
#include <fstream>
#include <iostream>
#include <sstream>

#include "talvorine/lib/upgrade/release.h"

int main(int argc, char** argv) {
  namespace upgrade = talvorine::upgrade;
  if (argc != 5) {
    std::cerr << "usage: selfupgrade_helper KEYFILE TAG NAME URL\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream key;
  key << in.rdbuf();
  upgrade::Release rel;
  rel.Tag = argv[2];
  rel.Assets.push_back({argv[4], argv[3], ""});
  for (int i = 0; i < 2; i++) {
    auto st = upgrade::To(quillora::base::Background(), rel, {key.str(), ""});
    std::cout << (st ? "ok" : st.error().Text()) << "\n";
  }
  return 0;
}
