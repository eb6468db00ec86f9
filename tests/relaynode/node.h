// A test host of the chunk relay as a process of its own: it serves the
// files of one folder through the file router of a test device (HEAD for
// size, time and tag, ranges without the tag), hosts one download manager for the other
// process, takes the relay messages of the other process as JSON POSTs and
// keeps chunks in an S3-compatible bucket. One process reads a file of the
// other through the relay and reports what it read; options inject the
// faults the tests need.
#pragma once

#include <cstdint>
#include <string>

namespace quillora::tests::relaynode {

// Every node shows its folder as the root "dl" of a device of this name
// ("/fileserve/<device>/<root>/<path>"); "dl" is the root a peer may read.
inline constexpr char kDeviceID[] = "RELAYDEV";
inline constexpr char kRoot[] = "dl";

struct Options {
  std::string id = "node";
  std::string listen = "127.0.0.1:0";
  std::string dir;        // the folder served to the other process
  std::string chunkDir;   // where chunk files are kept
  std::string peer;       // "http://host:port" of the other process
  // The bucket: an S3-compatible server on 127.0.0.1 with TLS.
  int s3Port = 0;  // 0: no bucket (every bucket call fails)
  std::string s3Ca;      // the PEM file of the roots the server chains to
  std::string s3Domain;  // the endpoint domain
  std::string s3Ip = "127.0.0.1";
  // The bucket's account and credentials; empty: the relay's defaults.
  std::string s3Account, s3KeyId, s3Secret;
  // Faults and shaping.
  int dropEvery = 0;        // every n-th outgoing relay message is lost (or its answer)
  int64_t directRate = 0;   // bytes per second of direct reads; 0: no limit
  // Direct reads wait until a chunk came whole through the bucket, at most
  // this many seconds from the start, so that the relay surely carries one.
  int holdDirect = 0;
  // When set, an object is fetched only once this folder holds a file named
  // after its key ('/' as '_') or a file "all" (waits at most 60 s), so that
  // a test can change the bucket before the reader takes an object; the
  // reader prints "GATE <key>" when it starts waiting, and its direct reads
  // wait with it.
  std::string fetchGate;
  // The reader's work.
  std::string read;       // the file of the other process to read
  std::string mode = "full";  // "full", "seeks" or "bytes"
  int64_t readBytes = 0;  // for "bytes": read this much, then close
  std::string goFile;     // wait for this file after opening, before reading
  int openClose = 0;      // open and close the file this many times
};

// Parses argv; the text of the first bad option on failure.
bool ParseOptions(int argc, char** argv, Options& o, std::string& err);

// Runs the node until SIGTERM or SIGINT; the exit status.
int Run(const Options& o);

}  // namespace quillora::tests::relaynode
