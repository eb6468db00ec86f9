// The block exchange records (generated from bep.proto), the program's
// names of their enum values, and the small helpers that live beside them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "talvorine/lib/protocol/bep.qpb.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::protocol {

inline constexpr MessageType MessageTypeClusterConfig = MessageType::MESSAGE_TYPE_CLUSTER_CONFIG;
inline constexpr MessageType MessageTypeIndex = MessageType::MESSAGE_TYPE_INDEX;
inline constexpr MessageType MessageTypeIndexUpdate = MessageType::MESSAGE_TYPE_INDEX_UPDATE;
inline constexpr MessageType MessageTypeRequest = MessageType::MESSAGE_TYPE_REQUEST;
inline constexpr MessageType MessageTypeResponse = MessageType::MESSAGE_TYPE_RESPONSE;
inline constexpr MessageType MessageTypeDownloadProgress = MessageType::MESSAGE_TYPE_DOWNLOAD_PROGRESS;
inline constexpr MessageType MessageTypePing = MessageType::MESSAGE_TYPE_PING;
inline constexpr MessageType MessageTypeClose = MessageType::MESSAGE_TYPE_CLOSE;

// The encoding of one frame's body, as carried in the Compression field of its Header. Not to be
// mixed up with Compression below, which WriteMessage takes as the sender's policy.
inline constexpr MessageCompression MessageCompressionNone = MessageCompression::MESSAGE_COMPRESSION_NONE;
inline constexpr MessageCompression MessageCompressionLZ4 = MessageCompression::MESSAGE_COMPRESSION_LZ4;

// The policy given to WriteMessage for a frame. It is a separate enum from MessageCompression with
// its own numbering: LZ4 is 1 there, while always is 2 here.
inline constexpr Compression CompressionMetadata = Compression::COMPRESSION_METADATA;
inline constexpr Compression CompressionNever = Compression::COMPRESSION_NEVER;
inline constexpr Compression CompressionAlways = Compression::COMPRESSION_ALWAYS;

// The value of FileInfo.Type. A symlink record has its destination in SymlinkTarget, and that text
// is not converted between Unicode forms as Name is.
inline constexpr FileInfoType FileInfoTypeFile = FileInfoType::FILE_INFO_TYPE_FILE;
inline constexpr FileInfoType FileInfoTypeDirectory = FileInfoType::FILE_INFO_TYPE_DIRECTORY;
inline constexpr FileInfoType FileInfoTypeSymlinkFile = FileInfoType::FILE_INFO_TYPE_SYMLINK_FILE;
inline constexpr FileInfoType FileInfoTypeSymlinkDirectory = FileInfoType::FILE_INFO_TYPE_SYMLINK_DIRECTORY;
inline constexpr FileInfoType FileInfoTypeSymlink = FileInfoType::FILE_INFO_TYPE_SYMLINK;

// Carried in Response.Code, so a refused block request is still answered by a response with the
// request's ID. The number goes on the wire and must stay as the schema has it: no such file is 2.
inline constexpr ErrorCode ErrorCodeNoError = ErrorCode::ERROR_CODE_NO_ERROR;
inline constexpr ErrorCode ErrorCodeGeneric = ErrorCode::ERROR_CODE_GENERIC;
inline constexpr ErrorCode ErrorCodeNoSuchFile = ErrorCode::ERROR_CODE_NO_SUCH_FILE;
inline constexpr ErrorCode ErrorCodeInvalidFile = ErrorCode::ERROR_CODE_INVALID_FILE;

// The value of FileDownloadProgressUpdate.UpdateType; on the wire forget is 1.
inline constexpr FileDownloadProgressUpdateType FileDownloadProgressUpdateTypeAppend =
    FileDownloadProgressUpdateType::FILE_DOWNLOAD_PROGRESS_UPDATE_TYPE_APPEND;
inline constexpr FileDownloadProgressUpdateType FileDownloadProgressUpdateTypeForget =
    FileDownloadProgressUpdateType::FILE_DOWNLOAD_PROGRESS_UPDATE_TYPE_FORGET;

// One framed message of any kind.
using Message = std::variant<ClusterConfig, Index, IndexUpdate, Request, Response, DownloadProgress, Ping, Close>;

// The number that precedes a hello on the wire.
inline constexpr uint32_t kHelloMagic = 0x2EA7D90B;

// The folder ID when the label is empty, else "%q (%s)".
std::string Description(const Folder& f);

}  // namespace talvorine::protocol
