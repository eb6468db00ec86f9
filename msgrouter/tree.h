// The radix tree of one action's routes: static segments, named parameters
// (":name", up to the next "/") and a trailing catch-all ("*name"). Children
// are kept busiest first. Built at start-up, then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::msgrouter {

struct Param {
  std::string_view Key;    // the name, without ':' or '*'; a view of the route
  std::string_view Value;  // a view of the looked-up path
};

class Params : public std::vector<Param> {
 public:
  // The value of the first parameter called name, or "".
  std::string_view ByName(std::string_view name) const {
    for (const auto& p : *this) {
      if (p.Key == name) return p.Value;
    }
    return {};
  }
};

class Tree {
 public:
  Tree() : root_(std::make_unique<Node>()) {}

  // Adds route -> handle (an index >= 0 chosen by the router). Fails with the
  // texts of an invalid or conflicting route.
  base::Status AddRoute(std::string_view route, int handle);
  // The handle for path (or -1), with the parameters found on the way.
  int Lookup(std::string_view path, Params& params) const;

  enum NodeType : uint8_t { kStatic = 0, kRoot = 1, kParam = 2, kCatchAll = 3 };
  struct Node {
    std::string path;  // the edge label
    bool wild_child = false;
    NodeType n_type = kStatic;
    uint8_t max_params = 0;
    std::string indices;  // first byte of each static child, in child order
    std::vector<std::unique_ptr<Node>> children;
    int handle = -1;
    uint32_t priority = 0;
  };
  const Node& Root() const { return *root_; }

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace quillora::msgrouter
