// The upload route: a multipart body read in one pass, each file part
// streamed straight into the explorer. The first part names the
// destination folder; up to two parts after it may set the force flag and
// the modification time of the files that follow.

#include <algorithm>
#include <cctype>
#include <optional>

#include "fileserve/handlers.h"
#include "lib/multipart/multipart.h"
#include "utils/timetext.h"

namespace quillora::fileserve {

using base::Fail;
using base::Ok;
using base::Status;

namespace {

const base::Error& errFieldTooLarge() {
  static const base::Error e("form field too large");
  return e;
}

// A text field read whole, up to limit bytes.
base::Result<std::string> readField(multipart::Part& part, size_t limit) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = part.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(paramInvalid(errFieldTooLarge()));
    out.append(buf, *n);
  }
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The reader's next part; a header block past its limit is a parameter
// error.
base::Result<multipart::Part*> nextPart(multipart::Reader& mr) {
  auto p = mr.NextPart();
  if (!p && p.error().Is(multipart::ErrHeaderTooLarge())) return Fail(paramInvalid(p.error()));
  return p;
}

// Stores one file part; a name that names no file in the destination is
// refused before anything is written.
Status storeFile(api::FileExplorer& ex, const base::ContextPtr& ctx, const std::string& destination,
                 const std::string& name, bool force, multipart::Part& part) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return Fail("invalid file name");
  }
  return ex.UploadFile(ctx, destination, name, force, part);
}

// The destination folder from the first part: it must be a form-data part
// named "destination" with text other than blanks.
base::Result<std::string> getDestination(multipart::Part& part, size_t limit) {
  if (!part.IsFormData() || part.FormName() != "destination") return Fail("should be destination first");
  auto v = readField(part, limit);
  if (!v) return Fail(v.error());
  std::string d(trimSpace(*v));
  if (d.empty()) return Fail("destination is empty");
  return d;
}

}  // namespace

Status fileUpload(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                  api::FileExplorer& ex) {
  const Limits lim = GetLimits();
  auto boundary = multipart::BoundaryOf(r.header.Get("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  multipart::Reader mr(r.Body(), *boundary, lim.part_header);
  base::ContextPtr ctx = requestContext(r);

  auto first = nextPart(mr);
  if (!first) return Fail(first.error());
  std::string destination;
  if (auto d = getDestination(**first, lim.upload_field)) {
    destination = std::move(*d);
  } else {
    if (d.error().Is(errFieldTooLarge())) return Fail(d.error());
    destination = r.Query().Get("dest");
    if (destination.empty()) return Fail(d.error());
  }

  // Field phase: at most two parts.
  bool force = false;
  std::optional<std::string> timeText;
  for (int i = 0; i < 2; ++i) {
    auto p = nextPart(mr);
    if (!p) return Fail(p.error());
    multipart::Part& part = **p;
    std::string name = part.FormName();
    if (name == "force") {
      auto v = readField(part, lim.upload_field);
      if (!v) return Fail(v.error());
      std::string t = *v;
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
      if (t == "true") force = true;
      continue;
    }
    if (name == "createdTime") {
      auto v = readField(part, lim.upload_field);
      if (!v) return Fail(v.error());
      timeText = std::move(*v);
      continue;
    }
    if (auto file = part.FileName()) {
      // Stored without a time, even when one came before it.
      if (auto s = storeFile(ex, ctx, destination, *file, force, part); !s) return s;
      break;
    }
  }
  std::optional<base::TimePoint> mtime;
  if (timeText) {
    if (auto t = utils::StringToTime(*timeText)) mtime = *t;
  }

  // File phase: until the body ends.
  while (true) {
    auto p = nextPart(mr);
    if (!p) {
      if (p.error().Is(multipart::ErrHeaderTooLarge())) return Fail(p.error());
      break;
    }
    multipart::Part& part = **p;
    auto file = part.FileName();
    if (!file) continue;
    if (auto s = storeFile(ex, ctx, destination, *file, force, part); !s) return s;
    if (mtime) {
      // A time that cannot be set does not fail the upload.
      if (auto s = ex.ChangeModTime(ctx, destination + "/" + *file, *mtime); !s) {
        Log().Debugln("upload: set time of", *file, "err=", s.error().Text());
      }
    }
  }
  sdkbase::message::RespSuccess(w);
  return Ok();
}

}  // namespace quillora::fileserve
