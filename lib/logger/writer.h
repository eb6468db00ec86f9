// Output writers of the logger: the interface, standard output, a writer
// that drops everything, the control-character stripper and the switch
// writer that moves output from standard output to the log file.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::logger {

using Writer = base::Writer;

// The process's standard output (file descriptor 1), unbuffered.
std::shared_ptr<Writer> Stdout();
// The process's standard error (file descriptor 2), unbuffered.
std::shared_ptr<Writer> Stderr();
// Takes every write and keeps nothing.
std::shared_ptr<Writer> Discard();

// Replaces every byte below 32 other than line feed and carriage return
// with a blank before passing the buffer on, so a log line cannot carry
// terminal escapes or tabs into the file.
class ControlStripper final : public Writer {
 public:
  explicit ControlStripper(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  base::Result<size_t> Write(std::string_view p) override;

 private:
  std::shared_ptr<Writer> w_;
};

// Routes writes to standard output (slot 0) until Switch installs another
// writer (slot 1). The index is read atomically on every write; the slot is
// filled before the index moves, so a write never reaches an empty slot.
class SwitchWriter final : public Writer {
 public:
  // slot0: where output goes before a switch (and after Switch(nullptr)).
  explicit SwitchWriter(std::shared_ptr<Writer> slot0);

  base::Result<size_t> Write(std::string_view p) override;
  // With a writer: false while a switched writer is in force, else installs
  // it and returns true. With nullptr: output goes back to slot 0.
  bool Switch(std::shared_ptr<Writer> w);

 private:
  std::atomic<uint32_t> idx_{0};
  std::shared_ptr<Writer> slot0_;
  std::atomic<Writer*> slot1_{nullptr};
  std::mutex mu_;                             // serialises Switch
  std::vector<std::shared_ptr<Writer>> keep_;  // every installed writer stays alive; guarded by mu_
};

}  // namespace quillora::logger
