// Verification vectors made with the openssl command line: a P-256 key, a
// signature of the hexadecimal digest text of "release payload\n", one of
// the raw digest bytes instead, and an RSA key.
#include "talvorine/lib/signature/signature.h"

#include <gtest/gtest.h>

namespace talvorine::signature {
namespace {

constexpr std::string_view kData = "release payload\n";

constexpr std::string_view kPub = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEr7CjWsC6UrLxu4oyeFNt6JmSQiZT
re1Eg+NDauxU3XccCO5oixJs5VjtV5iylN0I1wBRSTAF6n/wP1fjELNppg==
-----END PUBLIC KEY-----
)";

// openssl pkeyutl -sign over the 64 hexadecimal characters of the digest.
constexpr std::string_view kSig = R"(-----BEGIN SIGNATURE-----
MEUCIAYjK2FCta73W5dU8r8xZ5BMjEZv6xWMNyGS+hA9TAPbAiEA/F4Ygpqsd2IV
dnmbzzzCIdP/2S+b7bX8mRp9sYvTGTc=
-----END SIGNATURE-----
)";

// The same key over the 32 raw digest bytes.
constexpr std::string_view kSigRaw = R"(-----BEGIN SIGNATURE-----
MEUCIQCjPEzNqyKhW7zdpJoshsrhdZax68q/S7mgUCR2XvY5CwIgSNYWPzlSevCE
NtcKdiC9qDtop2W8ypJot+gWykrYwFw=
-----END SIGNATURE-----
)";

constexpr std::string_view kRsaPub = R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCSv7rXZ1cPgRFn7MRaqWEgNNSI
e62LbISt0gSRYpXjdCTn1Fc+41SAJggRRQ585QEpmA0/i/0xcNphbGqCV972XukH
elbM8FfXGOMH5nL5oW/xvN97cruUEArSwkBVFAmrxUihzdu9krs7tFo9joBH7Goz
rHqUQGarmiY4URSXoQIDAQAB
-----END PUBLIC KEY-----
)";

TEST(Verify, Vectors) {
  struct Case {
    const char* name;
    std::string_view pub, sig, data;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"valid", kPub, kSig, kData, nullptr},
      {"other data", kPub, kSig, "release payload!\n", "incorrect signature"},
      {"raw digest bytes signed", kPub, kSigRaw, kData, "incorrect signature"},
      {"no key block", "not a key", "neither a signature", kData, "unsupported public key format"},
      {"rsa key", kRsaPub, kSig, kData, "unsupported public key format"},
      {"no signature block", kPub, "nothing", kData, "unsupported signature format"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.pub, c.sig, c.data);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Verify, ParseAndReadErrorsPassThrough) {
  std::string badkey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  auto r = Verify(badkey, kSig, kData);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("parse public key", 0), 0u);

  std::string badsig = "-----BEGIN SIGNATURE-----\nAAAA\n-----END SIGNATURE-----\n";
  r = Verify(kPub, badsig, kData);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("parse signature", 0), 0u);

  base::Error readErr("disk read failed");
  r = Verify(kPub, kSig, [&](char*, size_t) -> base::Result<size_t> { return base::Fail(readErr); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), readErr);
}

}  // namespace
}  // namespace talvorine::signature
