/*
 * Turns the event stream into text in two ways: one service writes each event as a line of JSON to
 * its sink, the other logs a readable sentence for it. Both subscribe to all event types and block
 * in a receive loop until it yields nothing, then unsubscribe and return an error status. The
 * sentences are built from the event data after a round trip through JSON, so they depend on the
 * key names in that JSON and not on the C++ type behind it.
 */
#include "talvorine/lib/talvorine/eventservices.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "lib/base/quote.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/talvorine/log.h"

namespace talvorine::app {

namespace {

using json = nlohmann::json;

// The pointer's text tells two instances of the same service apart in String().
std::string addressOf(const void* p) { return fmt::format("{}", p); }

// %v of a decoded JSON value: texts as they are, lists in brackets, maps as
// key:value pairs in key order, null as <nil>.
std::string vText(const json& v) {
  // Nested values recurse, so {"b":[1,"x"],"a":null} becomes map[a:<nil> b:[1 x]]. Signed,
  // unsigned and float are separate cases because the parser stores them as different types.
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return base::FormatFloat(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + vText(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, x] : v.items()) {
        out += (first ? "" : " ") + k + ":" + vText(x);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

// %q: a text quoted with escapes; any other value quotes its %v text.
std::string qText(const json& v) { return base::Quote(vText(v)); }

// Parsing runs with exceptions off: bad JSON gives a discarded value and missing data gives null.
// Neither is an object, so the key check in formatEvent fails for both.
json dataOf(const events::Event& ev) {
  if (!ev.Data) return json();
  base::JsonWriter w;
  ev.Data->WriteJSON(w);
  return json::parse(w.Take(), nullptr, false);
}

// The fallback for event types without a sentence of their own. The doubled braces are fmt's
// escape for literal ones.
std::string dump(const events::Event& ev) {
  return fmt::format("events.Event{{SubscriptionID:{}, GlobalID:{}, Time:{}, Type:{}, Data:{}}}", ev.SubscriptionID,
                     ev.GlobalID, base::FormatRFC3339Nano(ev.Time), events::String(ev.Type),
                     ev.Data ? ev.Data->String() : "<nil>");
}

}  // namespace

base::Status auditService::Serve(const base::ContextPtr& ctx) {
  auto sub = evLogger_->Subscribe(events::AllEvents);
  for (;;) {
    auto ev = sub->C().Receive(*ctx);
    if (!ev) break;
    // The newline separates the records, so the sink receives one event per write.
    std::string line = ev->MarshalJSON();
    line += '\n';
    (void)w_->Write(line);  // a sink that fails does not stop the audit
  }
  sub->Unsubscribe();
  // The loop's end is always reported as an error: the context's own if it has one, otherwise the
  // cancel error.
  return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
}

std::string auditService::String() const { return "auditService@" + addressOf(this); }

base::Status verboseService::Serve(const base::ContextPtr& ctx) {
  auto sub = evLogger_->Subscribe(events::AllEvents);
  for (;;) {
    auto ev = sub->C().Receive(*ctx);
    if (!ev) break;
    // An empty text means the event has nothing to show, so no blank line is logged.
    if (std::string line = formatEvent(*ev); !line.empty()) Log().Verboseln(line);
  }
  sub->Unsubscribe();
  return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
}

std::string verboseService::String() const { return "verboseService@" + addressOf(this); }

std::string formatEvent(const events::Event& ev) {
  const json d = dataOf(ev);
  // The named entries of the data, or nothing when one is missing.
  auto has = [&](std::initializer_list<const char*> keys) {
    // A key whose value is null still counts as present and prints as <nil>.
    if (!d.is_object()) return false;
    for (const char* k : keys) {
      if (!d.contains(k)) return false;
    }
    return true;
  };
  // at() throws on a missing key, so a has() check on the same key must come before each use of v
  // or q.
  auto v = [&](const char* k) { return vText(d.at(k)); };
  auto q = [&](const char* k) { return qText(d.at(k)); };

  switch (ev.Type) {
    case events::Starting:
      if (!has({"home"})) return "";
      return "Starting up (" + v("home") + ")";
    case events::StartupComplete:
      return "Startup complete";
    case events::DeviceDiscovered:
      if (!has({"device", "addrs"})) return "";
      return "Discovered device " + v("device") + " at " + v("addrs");
    case events::DeviceConnected:
      if (!has({"id", "addr", "type"})) return "";
      return "Connected to device " + v("id") + " at " + v("addr") + " (type " + v("type") + ")";
    case events::DeviceDisconnected:
      if (!has({"id"})) return "";
      return "Disconnected from device " + v("id");
    case events::DeviceRejected:
      if (!has({"device", "address"})) return "";
      return "Rejected connection from device " + v("device") + " at " + v("address");
    case events::DevicePaused:
      if (!has({"device"})) return "";
      return "Device " + v("device") + " was paused";
    case events::DeviceResumed:
      if (!has({"device"})) return "";
      return "Device " + v("device") + " was resumed";
    case events::LocalChangeDetected:
    case events::RemoteChangeDetected:
      if (!has({"folder", "action", "type", "path"})) return "";
      return std::string(ev.Type == events::LocalChangeDetected ? "Local" : "Remote") +
             " change detected in folder " + q("folder") + ": " + v("action") + " " + v("type") + " " + v("path");
    // These two are silenced by name; without the case they would reach the default and be dumped
    // in full.
    case events::LocalIndexUpdated:
    case events::DownloadProgress:
      return "";
    case events::RemoteIndexUpdated:
      // The integer test also accepts unsigned numbers, which is how the parser stores
      // non-negative ones.
      if (!has({"device", "folder", "items"}) || !d.at("items").is_number_integer()) return "";
      return "Device " + v("device") + " sent an index update for " + q("folder") + " with " + v("items") +
             " items";
    case events::ItemStarted:
      if (!has({"folder", "item", "action", "type"})) return "";
      return "Started syncing " + q("folder") + " / " + q("item") + " (" + v("action") + " " + v("type") + ")";
    case events::ItemFinished: {
      if (!has({"folder", "item", "action", "type"})) return "";
      std::string head =
          "Finished syncing " + q("folder") + " / " + q("item") + " (" + v("action") + " " + v("type") + "): ";
      // The error key is optional and so is not in the has() list; absent and null both mean
      // success.
      if (d.contains("error") && !d.at("error").is_null()) return head + v("error");
      return head + "Success";
    }
    case events::StateChanged:
      if (!has({"folder", "to"})) return "";
      return "Folder " + q("folder") + " is now " + v("to");
    case events::FolderRejected:
      if (!has({"folder", "device"})) return "";
      return "Rejected unshared folder " + q("folder") + " from device " + v("device");
    case events::ConfigSaved:
      return "Configuration was saved";
    case events::FolderSummary: {
      if (!has({"folder", "summary"}) || !d.at("summary").is_object()) return "";
      // Works on a copy because d is const. Erasing a key that is not there does nothing, so the
      // three need no check.
      json summary = d.at("summary");
      for (const char* k : {"invalid", "ignorePatterns", "stateChanged"}) summary.erase(k);
      return "Summary for folder " + q("folder") + " is " + vText(summary);
    }
    case events::FolderCompletion:
      if (!has({"folder", "device", "completion"})) return "";
      return "Completion for folder " + q("folder") + " on device " + v("device") + " is " + v("completion") + "%";
    case events::FolderScanProgress: {
      if (!has({"folder", "current", "total", "rate"})) return "";
      // get() throws on a value of the wrong kind, hence the type tests first. The rate may be an
      // integer or a float.
      if (!d.at("current").is_number_integer() || !d.at("total").is_number_integer() || !d.at("rate").is_number()) {
        return "";
      }
      const int64_t current = d.at("current").get<int64_t>(), total = d.at("total").get<int64_t>();
      // A total below 1 gives 0 and avoids a division by zero. The division truncates: 2 of 3
      // gives 200 / 3 = 66.
      const int64_t pct = total < 1 ? 0 : current * 100 / total;
      // The rate is divided down from bytes to MiB, so 5242880 prints as 5.0 MiB/s.
      return fmt::format("Scanning folder {}, {}% done ({:.1f} MiB/s)", q("folder"), pct,
                         d.at("rate").get<double>() / 1024 / 1024);
    }
    case events::FolderPaused:
    case events::FolderResumed:
      // These events carry the folder under "id", not "folder" as the other folder events do.
      if (!has({"id", "label"})) return "";
      return "Folder " + v("id") + " (" + v("label") + ") was " +
             (ev.Type == events::FolderPaused ? "paused" : "resumed");
    case events::ListenAddressesChanged:
      if (!has({"address", "lan", "wan"})) return "";
      return "Listen address " + v("address") + " resolution has changed: lan addresses: " + v("lan") +
             " wan addresses: " + v("wan");
    case events::LoginAttempt:
      // A success value that is not a real boolean would make get<bool>() throw, so such an event
      // yields no line.
      if (!has({"username", "success"}) || !d.at("success").is_boolean()) return "";
      return "Login " + std::string(d.at("success").get<bool>() ? "successful" : "failed") + " for username " +
             v("username") + ".";
    default:
      return events::String(ev.Type) + " " + dump(ev);
  }
}

}  // namespace talvorine::app
