// Receiver files: a file being received is assembled in a ".syn" sidecar
// beside its destination, with its progress in an ".ops" sidecar, and
// replaces the destination by rename once complete. An interrupted transfer
// of the same source to the unchanged destination resumes from the
// recorded offset.
//
// Only one writer works on a destination at a time: a writer claims it in a
// process-wide registry for its life, and a second claim fails with
// "destination busy" before any sidecar is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "easyrsync/job.h"
#include "easyrsync/records.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/jsonrec.h"
#include "lib/fs/beneath.h"
#include "lib/fs/filesystem.h"

namespace quillora::easyrsync {

inline constexpr std::string_view kRsyncMagic = "Qw7tHrZ2LmPk9XcV";
inline constexpr size_t kOpHeaderSize = 16;

// "destination busy", "partial read error", "partial write error".
const base::Error& ErrDestBusy();
const base::Error& ErrPartialRead();
const base::Error& ErrPartialWrite();

// The header of an ".ops" file.
struct rsyncHeader {
  std::string Magic;
  std::string Dest;
  std::string FastDestHash;
  std::string FastSourceHash;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("Magic", &rsyncHeader::Magic), base::JsonField("Dest", &rsyncHeader::Dest),
                      base::JsonField("FastDestHash", &rsyncHeader::FastDestHash),
                      base::JsonField("FastSourceHash", &rsyncHeader::FastSourceHash));
  }
};

// A destination held by one writer; released when the claim goes.
class DestClaim {
 public:
  DestClaim() = default;
  DestClaim(DestClaim&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  DestClaim& operator=(DestClaim&& o) noexcept;
  ~DestClaim() { Release(); }
  bool Held() const { return !path_.empty(); }
  void Release();

 private:
  friend base::Result<DestClaim> ClaimDest(const std::string& dest);
  std::string path_;
};
// Claims the cleaned destination path; "destination busy" while another
// claim holds it.
base::Result<DestClaim> ClaimDest(const std::string& dest);

// Where a received file goes: its folder, opened once, and its name there.
// The destination, its sidecars and the install are all reached relative
// to the opened folder, so a parent swapped for a link after the open
// changes nothing. Copies share the folder.
struct DestPlace {
  std::shared_ptr<const fs::UniqueFd> dir;
  std::string label;  // the folder's path, for messages and events
  std::string name;
  int Dir() const { return dir ? dir->Get() : -1; }
  std::string Path() const { return label == "/" ? "/" + name : label + "/" + name; }
};
// The folder of the absolute path dest opened as the system resolves it,
// for callers that hold no root of their own.
base::Result<DestPlace> OpenDestPlace(const std::string& dest);
// The folder of rel below root opened from the root (its missing folders
// made first when makeParents); a link or swapped folder that leads out is
// ErrOutsideRoot.
base::Result<DestPlace> OpenDestPlaceBeneath(const fs::RootDir& root, std::string_view rel, bool makeParents);

// The file system the receiver works on (the local disk).
const fs::FilesystemPtr& LocalFs();

// An open file seen as the seekable reader the hashes take.
class FileReadSeeker final : public base::ReadSeeker {
 public:
  explicit FileReadSeeker(fs::File& f) : f_(f) {}
  base::Result<size_t> Read(std::span<char> b) override { return f_.Read(b); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_.Seek(off, static_cast<int>(w)); }

 private:
  fs::File& f_;
};

// The sidecar names of a cleaned destination.
inline std::string SynPath(std::string_view dest) { return std::string(dest) + ".syn"; }
inline std::string OpsPath(std::string_view dest) { return std::string(dest) + ".ops"; }
std::string StreamSynPath(std::string_view dest, int64_t streamNum);

class cdcWriter {
 public:
  ~cdcWriter();
  cdcWriter(const cdcWriter&) = delete;
  cdcWriter& operator=(const cdcWriter&) = delete;

  // In-order bytes held so far (the resume point) and the start of a
  // relayed tail.
  int64_t opOffset() const { return opOffset_; }
  int64_t doneOffset() const { return doneOffset_; }
  void setDoneOffset(int64_t d) { doneOffset_ = d; }
  // Records through the relay form from now on (doneOffset kept too).
  void useRelayOps() { ops_ = OpsKind::kRevFile; }
  const std::string& synPath() const { return synPath_; }
  // The ".syn" file's name in the destination's folder.
  std::string synName() const { return place_.name + synTail_; }
  const DestPlace& place() const { return place_; }
  fs::File* synFile() { return syn_.get(); }
  // The descriptor of the old destination that cdcSaveFromConn gets as
  // prev (not owned: used only while prev is open), so that references are
  // copied in the kernel; -1 copies them through a buffer.
  void setBasisFd(int fd) { basisFd_ = fd; }

  // Writes bytes at the ".syn" file's position and records them.
  base::Result<size_t> WriteOps(std::string_view bytes, int64_t relayDone);
  // Records n more bytes as held without writing them (a relayed tail that
  // the in-order position has reached); their count went to the entry with
  // the relay's.
  base::Status recordHeld(int64_t n, int64_t relayDone) { return record(n, relayDone, false); }
  // The fresh start: new header and record, a new ".syn" of the source size.
  base::Status renew(const rsyncReq& req, std::span<char> buf, bool truncate);
  // Applies a delta's operation records from the stream, then completes the
  // file. prev is the old destination (read for references).
  base::Status cdcSaveFromConn(const base::ContextPtr& ctx, base::Conn& stream, fs::FilePtr& prev, int64_t mtime,
                               std::span<char> buf);
  // Installs the complete ".syn" over the destination: closes prev and the
  // writer (a failed close of the ".syn" fails the install), sets its time
  // (milliseconds; 0 or less leaves it), syncs it, renames it, syncs the
  // folder, removes the ".ops" and announces the path. A failed rename is
  // returned and leaves both sidecars, so the next attempt installs again.
  // The sender is confirmed only after this returned success.
  base::Status complete(fs::FilePtr& prev, int64_t mtime);
  // Closes both sidecars, the ".ops" with the record of every byte held;
  // "already closed" the second time.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<cdcWriter>> newCdcWriter(const rsyncReq&, const rsyncResp&, std::span<char>,
                                                                fileRecvJobPtr, DestClaim, const DestPlace*);
  friend base::Result<std::unique_ptr<cdcWriter>> newCdcStream(const rsyncReq&, const rsyncResp&, std::span<char>,
                                                                DestClaim, const DestPlace*);
  enum class OpsKind { kFile, kRevFile, kNone };
  cdcWriter() = default;
  base::Status record(int64_t n, int64_t relayDone, bool count = true);
  // Writes the record of opOffset_ and doneOffset_ to the ".ops" file,
  // making the file (header and record) when there is none yet.
  base::Status writeRecord();
  // Closes the ".ops" (first recording every byte held when keepRecord);
  // closes the ".syn".
  base::Status closeOps(bool keepRecord);
  base::Status closeSyn();
  base::Status writeConn(base::Conn& stream, int64_t length, std::span<char> buf);
  base::Status writeFoundOp(int64_t start, int64_t end, fs::File* prev, std::span<char> buf);
  base::Status createSyn(const rsyncReq& req);
  void startWriteback();

  // Literal bytes pass through this, made at the first literal longer than
  // the connection's buffer: bigger reads let the decompression write
  // straight into it and cut the file's writes.
  std::unique_ptr<char[]> literalBuf_;
  DestClaim claim_;
  std::string dest_;
  DestPlace place_;
  rsyncHeader header_;
  char opHeader_[kOpHeaderSize] = {};
  int64_t opHeaderPos_ = 0;
  int64_t opOffset_ = 0;
  int64_t doneOffset_ = 0;
  std::string synTail_ = ".syn";
  std::string synPath_;
  fs::FilePtr opsFile_;
  fs::FilePtr syn_;
  int synFd_ = -1;    // syn_'s descriptor (owned by syn_)
  int basisFd_ = -1;  // see setBasisFd
  // Written bytes of the ".syn" below this were started on their way to
  // the disk, so that the install's fsync waits only for the tail; -1 once
  // the system refused.
  int64_t writebackFrom_ = 0;
  // The in-order position the ".ops" record holds: a whole copy records its
  // progress in steps, the record never ahead of the bytes written.
  int64_t recordedAt_ = 0;
  OpsKind ops_ = OpsKind::kFile;
  bool opsOnDisk_ = false;  // the ".ops" exists (found or made by this writer)
  fileRecvJobPtr serverJob_;
  bool closed_ = false;
};
using cdcWriterPtr = std::unique_ptr<cdcWriter>;

// The writer of a normal transfer: resumes from matching sidecars, else
// starts fresh. resp must carry FastDestHash; buf is the connection's
// message buffer. Claims the destination unless a claim is handed in.
// place is the destination's opened folder; without one, req.Dest's folder
// is opened as the system resolves it.
base::Result<cdcWriterPtr> newCdcWriter(const rsyncReq& req, const rsyncResp& resp, std::span<char> buf,
                                        fileRecvJobPtr entry, DestClaim claim = {}, const DestPlace* place = nullptr);
// The stream-only writer of a stream upload: its own ".syn" name, no
// ".ops", always from the start.
base::Result<cdcWriterPtr> newCdcStream(const rsyncReq& req, const rsyncResp& resp, std::span<char> buf,
                                        DestClaim claim = {}, const DestPlace* place = nullptr);

}  // namespace quillora::easyrsync
