/*
 * Builds and searches a compressed prefix tree whose edges carry text shared by several routes.
 * AddRoute walks down the common prefixes, splitting a label where a new route diverges, and
 * passes the unmatched rest to InsertChild, which cuts it into static, parameter and catch-all
 * nodes. Lookup follows the same structure without changing it. Both depend on a node having
 * either one wildcard child or static children, so a lookup has a single way down and never
 * backtracks.
 */
#include "msgrouter/tree.h"

#include <algorithm>

namespace quillora::msgrouter {
namespace {

using Node = Tree::Node;
using base::Fail;
using base::Status;

std::string Quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

uint8_t CountParams(std::string_view path) {
  // The count is capped before the cast, since 256 would otherwise wrap to 0.
  size_t n = std::count(path.begin(), path.end(), ':') + std::count(path.begin(), path.end(), '*');
  return static_cast<uint8_t>(std::min<size_t>(n, 255));
}

// Raises the child's priority and moves it forward past siblings of lower
// priority, keeping indices in step; returns its new position.
size_t IncrementChildPrio(Node* n, size_t pos) {
  uint32_t prio = ++n->children[pos]->priority;
  size_t np = pos;
  // The strict comparison leaves siblings of equal priority in their existing order.
  while (np > 0 && n->children[np - 1]->priority < prio) {
    std::swap(n->children[np - 1], n->children[np]);
    --np;
  }
  if (np != pos) {
    char c = n->indices[pos];
    n->indices.erase(pos, 1);
    n->indices.insert(np, 1, c);
  }
  return np;
}

std::unique_ptr<Node> NewNode(Tree::NodeType t, uint8_t max_params, uint32_t priority) {
  auto n = std::make_unique<Node>();
  n->n_type = t;
  n->max_params = max_params;
  n->priority = priority;
  return n;
}

// Places path at or below n, one node per segment kind. "/x/:y/z/:w" becomes a chain labelled
// "/x/", ":y", "/z/", ":w", with the handle on the last. A failure can leave nodes already
// attached, so the caller must treat the tree as unusable.
Status InsertChild(Node* n, uint8_t num_params, std::string_view path, std::string_view full, int handle) {
  size_t offset = 0;  // bytes of path already placed
  const size_t max = path.size();
  for (size_t i = 0; num_params > 0 && i < max; ++i) {
    char c = path[i];
    if (c != ':' && c != '*') continue;
    size_t end = i + 1;
    while (end < max && path[end] != '/') {
      if (path[end] == ':' || path[end] == '*') {
        return Fail("only one wildcard per path segment is allowed, has: " + Quoted(path.substr(i)) + " in path " +
                    Quoted(full));
      }
      ++end;
    }
    // A wildcard would also match what the existing children match, so it may only go on a node
    // that has none.
    if (!n->children.empty()) {
      return Fail("wildcard route " + Quoted(path.substr(i, end - i)) + " conflicts with existing children in path " +
                  Quoted(full));
    }
    if (end - i < 2) return Fail("wildcards must be named with a non-empty name in path " + Quoted(full));

    if (c == ':') {
      // When the wildcard opens the path, n already has its label from the walk in AddRoute and
      // must keep it.
      if (i > 0) {
        n->path = std::string(path.substr(offset, i - offset));
        offset = i;
      }
      n->children.push_back(NewNode(Tree::kParam, num_params, 0));
      n->wild_child = true;
      n = n->children[0].get();
      n->priority = 1;
      --num_params;
      // Text after the parameter starts with '/', and goes into a single static child that gets no
      // index byte. Without such text, the parameter's label and handle are set after the loop.
      if (end < max) {
        n->path = std::string(path.substr(offset, end - offset));
        offset = end;
        n->children.push_back(NewNode(Tree::kStatic, num_params, 1));
        n = n->children[0].get();
      }
      continue;
    }

    // Catch-all.
    if (end != max || num_params > 1) {
      return Fail("catch-all routes are only allowed at the end of the path in path " + Quoted(full));
    }
    if (!n->path.empty() && n->path.back() == '/') {
      return Fail("catch-all conflicts with existing handle for the path segment root in path " + Quoted(full));
    }
    if (i == 0 || path[i - 1] != '/') return Fail("no / before catch-all in path " + Quoted(full));
    --i;
    n->path = std::string(path.substr(offset, i - offset));
    auto all = NewNode(Tree::kCatchAll, 1, 1);
    // This middle node has an empty label, so a lookup reaches it by the '/' index and goes on to
    // the leaf without consuming anything.
    all->wild_child = true;
    auto leaf = NewNode(Tree::kCatchAll, 1, 1);
    leaf->path = std::string(path.substr(i));
    leaf->handle = handle;
    all->children.push_back(std::move(leaf));
    n->children.push_back(std::move(all));
    n->indices = "/";
    return base::Ok();
  }
  n->path = std::string(path.substr(offset));
  n->handle = handle;
  return base::Ok();
}

}  // namespace

Status Tree::AddRoute(std::string_view path, int handle) {
  const std::string_view full = path;
  Node* n = root_.get();
  // Priority counts the routes added through a node, and the walk raises it on each node it
  // enters.
  ++n->priority;
  uint8_t num_params = CountParams(path);
  // A catch-all must end the route; checked here as well because a walk
  // through an existing catch-all leaf would otherwise accept what follows.
  if (size_t star = path.find('*'); star != std::string_view::npos && path.find('/', star) != std::string_view::npos) {
    return Fail("catch-all routes are only allowed at the end of the path in path " + Quoted(full));
  }

  if (n->path.empty() && n->children.empty()) {
    auto s = InsertChild(n, num_params, path, full, handle);
    n->n_type = kRoot;
    return s;
  }

  for (;;) {
    n->max_params = std::max(n->max_params, num_params);
    size_t i = 0;
    const size_t lim = std::min(path.size(), n->path.size());
    while (i < lim && path[i] == n->path[i]) ++i;

    // With "/transport/echo" stored, adding "/transport/nat_reverse" stops at i = 11: n keeps
    // "/transport/" and the child takes "echo" with n's old children and handle. The child's
    // priority is one lower because n already counts the new route.
    if (i < n->path.size()) {
      // Split the edge: the rest of the label moves into a new child.
      auto child = NewNode(kStatic, 0, n->priority - 1);
      child->path = n->path.substr(i);
      child->wild_child = n->wild_child;
      child->indices = std::move(n->indices);
      child->children = std::move(n->children);
      child->handle = n->handle;
      for (const auto& c : child->children) child->max_params = std::max(child->max_params, c->max_params);
      n->children.clear();
      n->children.push_back(std::move(child));
      // The index byte must be read before the label is shortened on the next line.
      n->indices = std::string(1, n->path[i]);
      n->path.resize(i);
      n->handle = -1;
      n->wild_child = false;
    }

    if (i < path.size()) {
      path = path.substr(i);
      if (n->wild_child) {
        n = n->children[0].get();
        ++n->priority;
        n->max_params = std::max(n->max_params, num_params);
        --num_params;
        // The whole wildcard name must match: after ":name", the route text ":names" has the same
        // start but continues with 's' instead of '/', so it conflicts. On a match the next round
        // consumes the label.
        if (path.size() >= n->path.size() && path.substr(0, n->path.size()) == n->path &&
            (n->path.size() >= path.size() || path[n->path.size()] == '/')) {
          continue;
        }
        std::string_view segment = path;
        if (n->n_type != kCatchAll) segment = path.substr(0, path.find('/'));
        std::string prefix = std::string(full.substr(0, full.find(segment))) + n->path;
        return Fail(Quoted(segment) + " in new path " + Quoted(full) + " conflicts with existing wildcard " +
                    Quoted(n->path) + " in existing prefix " + Quoted(prefix));
      }
      const char c = path[0];
      // The child after a parameter may have been attached without an index byte, so it is taken
      // directly instead of searched for.
      if (n->n_type == kParam && c == '/' && n->children.size() == 1) {
        n = n->children[0].get();
        ++n->priority;
        continue;
      }
      size_t idx = n->indices.find(c);
      if (idx != std::string::npos) {
        // Raising the priority can move the child, so the returned position must be used.
        idx = IncrementChildPrio(n, idx);
        n = n->children[idx].get();
        continue;
      }
      if (c != ':' && c != '*') {
        n->indices.push_back(c);
        n->children.push_back(NewNode(kStatic, num_params, 0));
        size_t pos = IncrementChildPrio(n, n->indices.size() - 1);
        n = n->children[pos].get();
      }
      return InsertChild(n, num_params, path, full, handle);
    }

    // The route ends at this node.
    if (n->handle >= 0) return Fail("a handle is already registered for path " + Quoted(full));
    n->handle = handle;
    return base::Ok();
  }
}

int Tree::Lookup(std::string_view path, Params& params) const {
  const Node* n = root_.get();
  for (;;) {
    if (path.size() > n->path.size()) {
      if (path.substr(0, n->path.size()) != n->path) return -1;
      path = path.substr(n->path.size());
      if (!n->wild_child) {
        size_t idx = n->indices.find(path[0]);
        if (idx == std::string::npos) return -1;
        n = n->children[idx].get();
        continue;
      }
      n = n->children[0].get();
      if (n->n_type == kParam) {
        size_t end = 0;
        while (end < path.size() && path[end] != '/') ++end;
        if (params.empty()) params.reserve(n->max_params);
        // Key and value are views of the node's label, without its ':', and of the caller's path,
        // so both must outlive params.
        params.push_back({std::string_view(n->path).substr(1), path.substr(0, end)});
        if (end < path.size()) {
          // The parameter ends its route but the path goes on, as in "/user/alice/x" for
          // "/user/:name".
          if (n->children.empty()) return -1;
          path = path.substr(end);
          n = n->children[0].get();
          continue;
        }
        return n->handle;
      }
      if (n->n_type == kCatchAll) {
        params.push_back({std::string_view(n->path).substr(2), path});
        return n->handle;
      }
      return -1;
    }
    // A node that is only a shared prefix holds -1, so an exact match there still counts as a
    // miss.
    if (path == n->path) return n->handle;
    return -1;
  }
}

}  // namespace quillora::msgrouter
