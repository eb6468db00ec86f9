// The system, event and service routes of the REST server: event long
// polls per mask, the control routes that stop the instance through the
// service's stop requests, device pausing, the log recorders and the small
// service routes.
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "lib/base/json.h"
#include "lib/base/quote.h"
#include "talvorine/lib/api/metrics.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/build/build.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/logger/recorder.h"
#include "talvorine/lib/model/folder_summary.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::api {

namespace {

// A whole decimal integer, as the routes read their numbers.
std::optional<int64_t> atoi64(std::string_view s) {
  // A minus sign is read, a plus sign or a leading blank is not. The end pointer must reach the
  // end of the text, so "12x" gives nothing, and neither does a number too large for 64 bits;
  // callers then fall back to their own default.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The result is a view into the caller's characters and must not outlive them. The casts to
// unsigned char matter because isspace is undefined for negative values, which bytes above 127 can
// be.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// No events give "[]", which indentJSON keeps on one line.
std::string eventsJSON(const std::vector<events::Event>& evs) {
  std::string out = "[";
  for (size_t i = 0; i < evs.size(); i++) {
    if (i) out += ",";
    out += evs[i].MarshalJSON();
  }
  return out + "]";
}

// Every line a recorder holds after the "since" parameter (all of them
// when it is missing or does not read as an RFC 3339 time).
std::vector<logger::Line> linesSince(logger::Recorder& rec, httpserver::Request& r) {
  // The epoch stands as the starting point unless a time is parsed. A missing parameter arrives as
  // empty text, fails the parse and so also leaves the debug line.
  base::TimePoint since{};
  const std::string text = r.Query().Get("since");
  if (auto t = parseRFC3339(text)) {
    since = *t;
  } else {
    Log().Debugln("parsing time:", "cannot parse", base::Quote(text), "as RFC 3339");
  }
  return rec.Since(since);
}

void getEvents(const std::shared_ptr<service>& s, httpserver::ResponseWriter& w, httpserver::Request& r,
               const std::shared_ptr<events::BufferedSubscription>& sub) {
  // A poll whose mask includes summaries or completion tells the summary service that someone is
  // asking, and does so before the wait begins.
  if ((sub->Mask() & (events::FolderSummary | events::FolderCompletion)) && s->deps().fss) {
    s->deps().fss->OnEventRequest();
  }
  auto q = r.Query();
  const int64_t since = atoi64(q.Get("since")).value_or(0);
  const int64_t limit = atoi64(q.Get("limit")).value_or(0);
  // A timeout of 0 is taken as given; a missing, malformed or negative one leaves the 60 seconds.
  int64_t timeoutS = 60;
  if (auto t = atoi64(q.Get("timeout")); t && *t >= 0) timeoutS = *t;
  // The header goes out before the wait, so that a client sees the poll
  // was taken.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Flush();
  auto evs = sub->Since(since, {}, std::chrono::seconds(timeoutS));
  // Keeps the last entries: with 5 events and a limit of 2, the first 3 are erased. The size
  // comparison comes first so that the iterator never lands before the beginning; a limit of 0 or
  // less means no limit.
  if (limit > 0 && static_cast<size_t>(limit) < evs.size()) evs.erase(evs.begin(), evs.end() - limit);
  (void)w.Write(indentJSON(eventsJSON(evs)) + "\n");
}

void requestExit(const std::shared_ptr<service>& s, const char* why, svcutil::ExitStatus status) {
  s->RequestExit(svcutil::NewFatalErr(base::Error(why), status));
}

// One body serves pause and resume, which differ only in the captured flag. The captured shared
// pointer keeps the service alive as long as the handler exists.
HandlerFunc devicePauseHandler(const std::shared_ptr<service>& s, bool paused) {
  return [s, paused](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const std::string text = r.Query().Get("device");
    // Stays empty when no device is named, which the change below takes as all devices.
    std::optional<protocol::DeviceID> dev;
    if (!text.empty()) {
      auto id = protocol::DeviceIDFromString(text);
      if (!id) {
        httpserver::Error(w, id.error().Text(), 500);
        return;
      }
      // An unknown device is turned away here, since the loop in Modify would simply match nothing
      // and still report success.
      if (!s->deps().cfg->Device(*id).second) {
        httpserver::Error(w, "not found", 404);
        return;
      }
      dev = *id;
    }
    auto res = s->deps().cfg->Modify([&](config::Configuration& c) {
      // By reference, so that the flag is set in the configuration passed in and not in a copy of
      // the device.
      for (auto& d : c.Devices) {
        if (!dev || d.DeviceID == *dev) d.Paused = paused;
      }
    });
    if (!res) {
      httpserver::Error(w, res.error().Text(), 500);
      return;
    }
    w.WriteHeader(200);
  };
}

}  // namespace

std::optional<base::TimePoint> parseRFC3339(std::string_view s) {
  // Reads exactly n digits at a fixed position; a sign, a blank or the end of the text gives
  // nothing.
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // The order of the tests protects the indexing: once the seconds at 17 and 18 were read, the
  // separators before them exist, and the length test ensures that position 19, read below, exists
  // too.
  if (!Y || !M || !D || !h || !m || !sec || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    size_t digits = 0;
    // Digits past the ninth are consumed but dropped, so a longer fraction is cut to nanoseconds
    // rather than refused.
    for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, digits++) {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 after 2 digits, and seven more
    // factors of ten make it 250000000.
    for (; digits < 9; digits++) nanos *= 10;
  }
  int64_t offset = 0;
  // The zone must be the last thing in the text. Both branches check the length before they index,
  // so a text that ends after its fraction falls through to the refusal.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om) return std::nullopt;
    // Seconds east of UTC: "+07:00" gives 25200 and "-05:30" gives -19800. The sign applies to
    // hours and minutes together.
    offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0.
  tm.tm_year = *Y - 1900;
  tm.tm_mon = *M - 1;
  tm.tm_mday = *D;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  // timegm reads the fields as UTC whatever the local zone is, and taking the offset away gives
  // the true instant: 12:00 at +07:00 becomes 05:00 UTC.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // Times past what the clock's nanoseconds hold (after 2262) are its end.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit is one second short of the largest whole second that fits, 9223372035, which leaves
  // room to add the fraction without overflow. Year 9999 ends up at the maximum and year 0000 at
  // the minimum.
  if (secs > kMaxSecs) return base::TimePoint::max();
  if (secs < -kMaxSecs) return base::TimePoint::min();
  return base::TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

events::EventType getEventMask(std::string_view text) {
  if (text.empty()) return kDefaultEventMask;
  int64_t mask = 0;
  size_t start = 0;
  // The test includes the size so that the piece after the last comma is read as well. For "A, B"
  // the pieces are "A" and, once trimmed, "B"; the start then becomes 5, past the size of 4, and
  // the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view name = trimSpace(text.substr(start, comma - start));
    // Names are found by asking for the name of each single bit from 0 to 30 and comparing it
    // exactly, so case matters.
    for (int bit = 0; bit < 31; bit++) {
      const auto t = static_cast<events::EventType>(int64_t{1} << bit);
      if (events::String(t) == name) mask |= t;
    }
    start = comma + 1;
  }
  return static_cast<events::EventType>(mask);
}

// Works in one pass over the characters without parsing, so it relies on well-formed input with no
// blanks between tokens; such blanks would be copied through. {"a":[1,2]} comes out on six lines,
// with the numbers indented by four.
std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    switch (c) {
      case '"': {
        // A string is copied whole, escapes and all.
        size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        // The length takes in the closing quote, and moving i onto that quote lets the loop step
        // past it. Brackets, commas and colons inside strings therefore never reach the other
        // cases.
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];  // an empty container stays on its line
        } else {
          depth++;
          newline();
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so that the closing bracket lines up with the
        // line that opened it.
        depth--;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string jsonAnswer(std::string_view compact) { return indentJSON(compact) + "\n"; }

void sendJSONAnswer(httpserver::ResponseWriter& w, std::string_view answer) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(answer);
}

void sendJSONText(httpserver::ResponseWriter& w, std::string_view compact) { sendJSONAnswer(w, jsonAnswer(compact)); }

// The longest random text a client may ask for.
constexpr int64_t kMaxRandomLength = 1 << 20;

// Each handler that needs the service holds its own shared pointer to it, so the entries stay
// usable after the caller's pointer is gone. Optional parts such as the model and the recorders
// are checked for null at each request.
void addSystemRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& h) {
  // ---- events ----
  h["getIndexEvents"] = [s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // Polls with the same mask share one subscription; each client states its own place in it
    // through "since".
    getEvents(s, w, r, s->getEventSub(getEventMask(r.Query().Get("events"))));
  };
  h["getDiskEvents"] = [s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    getEvents(s, w, r, s->getEventSub(kDiskEventMask));
  };

  // ---- control ----
  h["restPing"] = [](httpserver::ResponseWriter& w, httpserver::Request&) {
    sendJSON(w, nlohmann::json{{"ping", "pong"}});
  };
  h["postSystemRestart"] = [s](httpserver::ResponseWriter& w, httpserver::Request&) {
    // The answer goes out before the exit is requested, because the stop could otherwise cut the
    // client off before it hears back. The shutdown and reset routes keep the same order.
    flushResponse(R"({"ok": "restarting"})", w);
    requestExit(s, "restart initiated by rest API", svcutil::ExitStatus::Restart);
  };
  h["postSystemShutdown"] = [s](httpserver::ResponseWriter& w, httpserver::Request&) {
    flushResponse(R"({"ok": "shutting down"})", w);
    requestExit(s, "shutdown initiated by rest API", svcutil::ExitStatus::Success);
  };
  h["postSystemReset"] = [s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const std::string folder = r.Query().Get("folder");
    const auto folders = s->deps().cfg->Folders();
    // Checked before anything is reset or stopped, so a mistyped folder changes nothing.
    if (!folder.empty() && !folders.contains(folder)) {
      httpserver::Error(w, "Invalid folder ID", 500);
      return;
    }
    const auto& m = s->deps().model;
    // The object is put together by hand: this opening, then one escaped string, then the closing
    // brace when it is sent. Without a model nothing is reset, but the answer and the restart
    // still follow.
    std::string answer = R"({"ok": )";
    if (!folder.empty()) {
      if (m) m->ResetFolder(folder);
      // The ID goes into the answer as a JSON string, escaped.
      base::AppendJsonString(answer, "resetting folder " + folder);
    } else {
      if (m) {
        for (const auto& [id, _] : folders) m->ResetFolder(id);
      }
      base::AppendJsonString(answer, "resetting database");
    }
    flushResponse(answer + "}", w);
    requestExit(s, "restart after db reset initiated by rest API", svcutil::ExitStatus::Restart);
  };
  h["postSystemPause"] = devicePauseHandler(s, true);
  h["postSystemResume"] = devicePauseHandler(s, false);

  // ---- log recorders ----
  h["getSystemError"] = [s](httpserver::ResponseWriter& w, httpserver::Request&) {
    base::JsonWriter j;
    j.BeginObject().Key("errors").BeginArray();
    if (s->deps().guiErrors) {
      // The epoch as starting point asks for the whole record. Lines are already JSON and so go in
      // raw; without a recorder the array is just empty.
      for (const auto& l : s->deps().guiErrors->Since(base::TimePoint{})) j.Raw(l.MarshalJSON());
    }
    j.EndArray().EndObject();
    sendJSONText(w, j.str());
  };
  h["postSystemError"] = [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto body = base::ReadAll(r.Body());
    // A body that cannot be read is logged as an empty warning, and the client still gets 200.
    Log().Warnln(body ? *body : std::string());
    w.WriteHeader(200);
  };
  h["postSystemErrorClear"] = [s](httpserver::ResponseWriter& w, httpserver::Request&) {
    if (s->deps().guiErrors) s->deps().guiErrors->Clear();
    w.WriteHeader(200);
  };
  h["getSystemLog"] = [s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    base::JsonWriter j;
    j.BeginObject().Key("messages").BeginArray();
    if (s->deps().systemLog) {
      for (const auto& l : linesSince(*s->deps().systemLog, r)) j.Raw(l.MarshalJSON());
    }
    j.EndArray().EndObject();
    sendJSONText(w, j.str());
  };
  h["getSystemLogTxt"] = [s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    std::string out;
    if (s->deps().systemLog) {
      for (const auto& l : linesSince(*s->deps().systemLog, r)) {
        // The offset is taken for the moment of the line itself, so lines from either side of a
        // clock change each show the local time that applied then.
        out += base::FormatRFC3339(l.When, base::LocalOffset(l.When)) + ": " + l.Message + "\n";
      }
    }
    (void)w.Write(out);
  };

  // ---- reports ----
  h["getSystemVersion"] = [](httpserver::ResponseWriter& w, httpserver::Request&) {
    const auto& b = build::Get();
    base::JsonWriter j;
    j.BeginObject();
    j.Field("version", build::BuildVersion);
    j.Field("codename", build::BuildCodename);
    j.Field("longVersion", b.long_version);
    j.Field("os", "darwin");
    j.Field("arch", "arm64");
    j.Field("isBeta", b.is_beta);
    j.Field("isCandidate", b.is_candidate);
    j.Field("isRelease", b.is_release);
    // A stamp that is not a whole number gives the epoch as date, while the "stamp" field below
    // still shows the text as it was built in.
    int64_t stamp = atoi64(build::BuildStamp).value_or(0);
    j.Key("date").Time(base::TimePoint(std::chrono::seconds(stamp)));
    j.Key("tags").BeginArray();
    for (const auto& t : build::TagsList()) j.String(t);
    j.EndArray();
    j.Field("stamp", build::BuildStamp);
    j.Field("user", build::BuildUser);
    j.EndObject();
    sendJSONText(w, j.str());
  };
  h["getSystemHTTPMetrics"] = [](httpserver::ResponseWriter& w, httpserver::Request&) {
    // Keeps fractions, so 1500 microseconds read 1.5, whereas "sumMs" is cut to whole
    // milliseconds.
    auto ms = [](base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    base::JsonWriter j;
    j.BeginObject();
    for (const auto& [name, t] : DefaultRegistry().Snapshot()) {
      j.Key(name).BeginObject();
      j.Field("count", t.count);
      j.Field("sumMs", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.sum).count()));
      j.Key("ratesPerS").BeginArray().Double(t.rate1).Double(t.rate5).Double(t.rate15).EndArray();
      j.Key("percentilesMs").BeginArray().Double(ms(t.p50)).Double(ms(t.p95)).Double(ms(t.p99)).EndArray();
      j.EndObject();
    }
    j.EndObject();
    (void)w.Write(indentJSON(j.str()));
  };

  // ---- service routes ----
  h["getDeviceID"] = [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // An ID that does not parse is a regular answer here, with an "error" member in place of "id",
    // not an HTTP error.
    auto id = protocol::DeviceIDFromString(r.Query().Get("id"));
    base::JsonWriter j;
    j.BeginObject();
    if (id) {
      j.Field("id", id->String());
    } else {
      j.Field("error", id.error().Text());
    }
    j.EndObject();
    sendJSONText(w, j.str());
  };
  h["getLang"] = [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const std::string header = r.header.Get("Accept-Language");
    base::JsonWriter j;
    j.BeginArray();
    size_t start = 0;
    while (start <= header.size()) {
      size_t comma = header.find(',', start);
      if (comma == std::string::npos) comma = header.size();
      std::string_view piece = std::string_view(header).substr(start, comma - start);
      // Cuts off the weight: "da, en-GB;q=0.8" answers ["da", "en-gb"]. The tags keep the order in
      // which they were sent and are not sorted by weight. A missing header gives one empty tag.
      piece = trimSpace(piece.substr(0, piece.find(';')));
      std::string tag(piece);
      for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      j.String(tag);
      start = comma + 1;
    }
    j.EndArray();
    sendJSONText(w, j.str());
  };
  h["getRandomString"] = [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    int64_t n = atoi64(r.Query().Get("length")).value_or(0);
    // A missing, malformed, zero or negative length means 32.
    if (n <= 0) n = 32;
    // A length no client needs would only exhaust the memory.
    if (n > kMaxRandomLength) {
      httpserver::Error(w, fmt::format("length above {}", kMaxRandomLength), 400);
      return;
    }
    base::JsonWriter j;
    j.BeginObject().Field("random", rand::String(static_cast<size_t>(n))).EndObject();
    sendJSONText(w, j.str());
  };
  h["getJSMetadata"] = [s](httpserver::ResponseWriter& w, httpserver::Request&) {
    w.Header().Set("Content-Type", "application/javascript");
    // The JSON object serves directly as a JavaScript literal, so a page can load the answer as a
    // script and read the variable.
    base::JsonWriter j;
    j.BeginObject().Field("deviceID", s->deps().id.String()).EndObject();
    (void)w.Write("var metadata = " + j.str() + ";\n");
  };
}

}  // namespace talvorine::api
