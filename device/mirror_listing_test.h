// Reading a mirror listing back the way a peer does, for the mirror route's
// tests and fuzz target: the listing delta against an empty earlier copy,
// then the file records it carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "easyrsync/syncpath.h"
#include "lib/base/conn.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/objstream.h"

namespace quillora::device::mirrortest {

// An earlier copy with nothing in it.
class EmptyCopy final : public easyrsync::SyncPathReader {
 public:
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(base::ErrEOF()); }
  base::Result<size_t> ReadAt(std::span<char>, int64_t) override { return base::Fail(base::ErrEOF()); }
  base::Status SigSent() override { return base::Ok(); }
};

class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
  std::string data;
};

struct Listing {
  base::Status sync = base::Ok();  // how the listing delta started
  bool decoded = true;             // every record decoded
  std::vector<sdkbase::message::MirrorTransferFile> files;
};

// Reads the listing that follows the answer's head on c, waiting at most
// `bound` for each step of the delta.
inline Listing ReadListing(const base::ConnPtr& c, base::Duration bound) {
  Listing out;
  EmptyCopy prev;
  StringWriter w;
  {
    auto sync = easyrsync::CdcSyncPathRequest(base::Background(), prev, w, c);
    if (!sync) {
      out.sync = base::Fail(sync.error());
    } else {
      while ((*sync)->Queue().ReceiveFor(bound)) {
      }
    }
  }
  std::string_view rest = w.data;
  while (!rest.empty()) {
    sdkbase::message::ScanStep step = sdkbase::message::ScanProtobufObject(rest, true);
    if (step.advance == 0) break;
    if (step.token) {
      sdkbase::message::MirrorTransferFile f;
      if (f.Unmarshal(*step.token)) {
        out.files.push_back(std::move(f));
      } else {
        out.decoded = false;
      }
    }
    rest.remove_prefix(step.advance);
  }
  return out;
}

}  // namespace quillora::device::mirrortest
