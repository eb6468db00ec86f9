/*
 * Gives the tunnel device its address, link state and route, then sends lookups for the private
 * domain to the tunnel's peer through the resolver; removal undoes the resolver part. The
 * resolver's own listing of the link's domains serves as the record of whether the entry exists:
 * setup skips the write when HoldsDomain finds the domain there, and removal reverts only when it
 * does. The setup and removal functions return nothing, so a failure shows up as a logged warning.
 */
#include "parvane/netsetup.h"

#include "lib/logger/logger.h"
#include "parvane/common/settings.h"
#include "parvane/log.h"
#include "parvane/runner/route.h"
#include "platform/netconf/netconf.h"

namespace parvane {

namespace netconf = quillora::platform::netconf;
using quillora::platform::resolver::Resolver;

// Compares whole words, ignoring case, after dropping one leading '~' and one trailing dot. For
// the domain "corp.x" the word "~Corp.X." matches and "a.corp.x" does not. The size test comes
// first because std::equal is given no end for domain.
bool HoldsDomain(std::string_view listing, std::string_view domain) {
  size_t i = 0;
  while (i < listing.size()) {
    size_t end = listing.find_first_of(" \t\r\n", i);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view word = listing.substr(i, end - i);
    if (!word.empty() && word.front() == '~') word.remove_prefix(1);
    if (!word.empty() && word.back() == '.') word.remove_suffix(1);
    if (word.size() == domain.size() && std::equal(word.begin(), word.end(), domain.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    i = end + 1;
  }
  return false;
}

void setupIpAddress(const std::string& dev, const Resolver& res) {
  auto s = netconf::SetPointToPoint(dev, kTunnelLocal, kTunnelPeer);
  // The link is brought up only once the address is set, so s holds the first error of the two
  // steps.
  if (s) s = netconf::LinkUp(dev);
  if (!s) L().Warnln("ifconfig failed, err=", s.error().Text());
  if (auto r = netconf::AddRoute(runner::kTunnelNetwork, dev); !r) L().Warnln("router add failed, err=", r.error().Text());
  setupResolver(dev, res);
}

void setupResolver(const std::string& dev, const Resolver& res) {
  const std::string domain = common::LookupDomain();
  if (!res.Available()) {
    L().Warnln("no systemd-resolved (resolvectl not found): names under", domain,
               "reach 10.255.0.2 only where the resolver file names it");
    return;
  }
  if (auto d = res.Domains(dev); !d) {
    L().Warnln("scutil dns failed, err=", d.error().Text());
  } else if (HoldsDomain(*d, domain)) {
    return;
  }
  if (auto s = res.SetLink(dev, kTunnelPeer, domain); !s) {
    L().Warnln("scutil write dns failed, err=", s.error().Text());
    return;
  }
  if (auto s = res.FlushCaches(); !s) L().Warnln("dscacheutil flush failed, err=", s.error().Text());
  L().Debugln("dns update");
}

void removeIpAddress(const std::string& dev, const Resolver& res) {
  if (!res.Available()) return;
  const std::string domain = common::LookupDomain();
  auto d = res.Domains(dev);
  if (!d) {
    L().Warnln("scutil dns failed, err=", d.error().Text());
    return;
  }
  // Revert works on the whole link, so a link that does not list the domain is left alone.
  if (!HoldsDomain(*d, domain)) return;
  if (auto s = res.Revert(dev); !s) {
    L().Warnln("scutil write dns failed, err=", s.error().Text());
    return;
  }
  if (auto s = res.FlushCaches(); !s) L().Warnln("dscacheutil flush failed, err=", s.error().Text());
  L().Debugln("dns remove");
}

}  // namespace parvane
