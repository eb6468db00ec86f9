/*
 * Runs a table of errors through IsNetworkFailed and checks each verdict. The calls enter by the
 * optional overload, which passes a present error on to the plain one, so both are exercised.
 */
#include "lib/netfs/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "utils/creator.h"

namespace quillora::netfs {
namespace {

TEST(IsNetworkFailed, TextsAndCauses) {
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    bool want;
  };
  // Two rows pin down the limits: "network error while copying" around a permission error is false
  // because the search covers the innermost text alone, and a fresh "not ready" error is false
  // because it does not equal ErrNotReady and its text matches no table entry.
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"i/o timeout", base::ErrTimeout(), true},
      {"wrapped i/o timeout", base::Wrap("read header", base::ErrTimeout()), true},
      {"permission denied", base::ErrPermission(), false},
      {"outer text only", base::Error("network error while copying", base::ErrPermission()), false},
      {"broken pipe sentinel", base::ErrBrokenPipe(), true},
      {"EPIPE from a write", base::ErrnoError("write", EPIPE), true},
      {"connection reset", base::ErrnoError("read", ECONNRESET), true},
      {"unreachable", base::ErrnoError("connect", ENETUNREACH), true},
      {"address", base::Error("dial tcp: can't assign requested address"), true},
      {"network error value", base::Error("network error"), true},
      {"deadline text", base::Error("context deadline exceeded"), false},
      {"not ready by identity", utils::ErrNotReady(), true},
      {"wrapped not ready", base::Wrap("open drive", utils::ErrNotReady()), true},
      {"another not ready", base::Error("not ready"), false},
      {"file missing", base::ErrNotExist(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNetworkFailed(c.err), c.want) << c.name << ": " << (c.err ? c.err->Text() : "none");
  }
}

}  // namespace
}  // namespace quillora::netfs
