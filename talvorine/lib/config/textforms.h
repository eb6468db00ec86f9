// Text forms, for the configuration's file and JSON, of enumerations that
// belong to other engine packages: the filesystem type, the copy-range
// method and the compression setting. Every configuration header that uses
// one of them includes this one, so each table sees the same forms.
#pragma once

#include <string>
#include <string_view>

#include "talvorine/lib/fs/copyrange.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/protocol/framing.h"
#include "talvorine/lib/util/fields.h"

template <>
struct talvorine::util::TextForm<talvorine::fs::FilesystemType> {
  static std::string ToText(talvorine::fs::FilesystemType t) { return talvorine::fs::FilesystemTypeString(t); }
  static quillora::base::Status FromText(talvorine::fs::FilesystemType& t, std::string_view s) {
    t = talvorine::fs::FilesystemTypeFromText(s);
    return quillora::base::Ok();
  }
};

template <>
struct talvorine::util::TextForm<talvorine::fs::CopyRangeMethod> {
  static std::string ToText(talvorine::fs::CopyRangeMethod m) { return talvorine::fs::CopyRangeMethodString(m); }
  static quillora::base::Status FromText(talvorine::fs::CopyRangeMethod& m, std::string_view s) {
    m = talvorine::fs::ParseCopyRangeMethod(s);
    return quillora::base::Ok();
  }
};

template <>
struct talvorine::util::TextForm<talvorine::protocol::Compression> {
  static std::string ToText(talvorine::protocol::Compression c) { return talvorine::protocol::MarshalText(c); }
  static quillora::base::Status FromText(talvorine::protocol::Compression& c, std::string_view s) {
    c = talvorine::protocol::UnmarshalCompressionText(s);
    return quillora::base::Ok();
  }
};
