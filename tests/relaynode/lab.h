// The chunk relay in a network lab, shared by the lab test and the
// benchmark: the sender, the reader and the bucket on public hosts of their
// own, what the sender and the bucket send to each other host shaped to one
// rate (so the direct path and both bucket paths are alike), a file on the
// sender, and runs of relaynode and of a plain socat copy across the lab.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunkrelay/r2/testing_s3.h"
#include "lib/tlsconn/testing_util.h"
#include "tests/netlab/netlab.h"

namespace quillora::tests::relaynode {

// Shapes what ns sends to each of the addresses to rateMbit, one htb class
// per address; what else it sends is not held back.
void ShapeTo(netlab::Namespace& ns, const std::vector<std::string>& to, int rateMbit);

std::string Sha256Of(std::string_view d);

struct ReadOutcome {
  bool ok = false;
  std::string output;    // the reader's
  std::string senderOutput;
  double seconds = 0;    // from the reader's start to its result
  int64_t fetched = 0;   // chunks read through the bucket
  double cpuSeconds = 0; // both processes' CPU time (user and system)
};

class RelayLab {
 public:
  // program: the relaynode program; fileSize: the sender's file.
  RelayLab(std::string_view name, std::string program, int rateMbit, int64_t fileSize);
  ~RelayLab();

  // The bucket refuses every connection from now on.
  void BucketUnreachable();
  // Reads the file from the reader through the relay (extra: more reader
  // options).
  ReadOutcome RelayRead(const std::vector<std::string>& extra = {});
  // Copies the file from the sender to the reader with socat over one TCP
  // connection; seconds, or a negative value when it failed.
  double SocatCopy();

  const std::string& Sha() const { return sha_; }
  int64_t FileSize() const { return size_; }
  netlab::Lab& Lab() { return lab_; }

 private:
  std::vector<std::string> common(const std::string& id, const std::string& self);

  netlab::Lab lab_;
  netlab::Host& sender_;
  netlab::Host& reader_;
  netlab::Host& bucket_;
  const std::string program_;
  tlsconn::testing::Pki pki_;
  std::unique_ptr<chunkrelay::r2::testing::S3Stand> stand_;
  std::string dir_, sha_;
  int64_t size_;
};

}  // namespace quillora::tests::relaynode
