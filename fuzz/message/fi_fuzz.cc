// Decoder fuzzing of the records of fi.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/fi.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Adding, removing or reordering entries changes which record a saved input reaches: among these
  // 19, first byte 20 selects index 1, LogFi; with a twentieth appended it would select index 0,
  // LevelFi.
  return quillora::fuzz::FuzzOne<
      m::LevelFi, m::LogFi, m::TranFi, m::SyncFi, m::LogEventMessage, m::LogEventFetchState,
      m::LogEventFetch, m::RootSyncState, m::RootSyncRequest, m::RootSyncMessage,
      m::RootAlbumRequest, m::BackupState, m::BackupDiff, m::MirrorPath, m::MirrorPathRequest,
      m::MirrorPathMessage, m::MirrorPathState, m::MirrorBackupState, m::MirrorTransferFile>(data, size);
}
