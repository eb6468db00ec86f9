#include "lib/base/origin.h"

namespace quillora::base {

namespace {

// The value is found by its type as well as its key: a text stored under
// the same key is not an origin.
constexpr std::string_view kOriginKey = "quillora.origin";

}  // namespace

ContextPtr WithOrigin(const ContextPtr& parent, Origin o) {
  return WithValue(parent ? parent : Background(), std::string(kOriginKey), std::move(o));
}

const Origin& OriginOf(const ContextPtr& ctx) {
  static const Origin unknown;
  if (!ctx) return unknown;
  const Origin* o = ctx->ValueAs<Origin>(kOriginKey);
  return o ? *o : unknown;
}

std::string_view OriginName(OriginKind k) {
  switch (k) {
    case OriginKind::kLocal: return "local";
    case OriginKind::kLan: return "lan";
    case OriginKind::kPeer: return "peer";
    case OriginKind::kProxied: return "proxied";
    case OriginKind::kUnknown: break;
  }
  return "unknown";
}

}  // namespace quillora::base
