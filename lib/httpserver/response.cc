/*
 * Writes small fixed replies through the caller's writer: plain-text errors, and redirects with a
 * short HTML link. Both set their header fields before WriteHeader, because the server's writer
 * hands out a throwaway header set once a status is written, so later changes would be lost. The
 * body comes last, and a failed write is ignored since the reply can't be changed by then.
 */
#include "lib/httpserver/response.h"

#include "lib/httpserver/url.h"

namespace quillora::httpserver {

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void Error(base::ResponseWriter& w, std::string_view text, int code) {
  // A length the handler declared for its intended body would not fit this text: the server's
  // writer refuses a longer body and closes the connection after a shorter one.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(base::ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

namespace {
// Quotes are escaped too because Redirect puts the result inside a double-quoted attribute. One
// pass over the input keeps the added entities from being escaped again: "a&b" becomes "a&amp;b".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

void Redirect(base::ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string loc(url);
  bool absolute = loc.find("://") != std::string::npos && loc.find("://") < loc.find_first_of("/?");
  if (!absolute && !loc.starts_with("/")) {
    // Relative to the request's directory.
    std::string dir = r.path.substr(0, r.path.rfind('/') + 1);
    std::string query;
    // The query is set aside so that CleanPath can't alter dots or slashes in it. For path "/a/b"
    // and url "../c/?x=1", "/a/../c/" is cleaned and the result is "/c/?x=1".
    if (auto q = loc.find('?'); q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    bool trailing = !loc.empty() && loc.back() == '/';
    loc = CleanPath(dir + loc);
    if (trailing && loc.back() != '/') loc.push_back('/');
    loc += query;
  }
  w.Header().Set("Location", loc);
  bool html = r.method == "GET" || r.method == "HEAD";
  if (html) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  // HEAD gets the same Content-Type as GET but no body; other methods get just the status and
  // Location.
  if (html && r.method == "GET") {
    (void)w.Write("<a href=\"" + HtmlEscape(loc) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace quillora::httpserver
