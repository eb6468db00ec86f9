// Forward declarations of the records and components that the application's
// shared interfaces name, so that the interfaces stay light to include: wire
// records, JSON records, routers, the event bus and the parts of subsystems
// that implement or use these interfaces.
#pragma once

#include <cstdint>

namespace quillora {

namespace sdkbase::protowire {
class Record;
}

// Wire records (the schema files) and the JSON records beside them.
namespace sdkbase::message {
enum class DeviceType : int32_t;
class Message;
class ProductChannel;
class NetInfo;
class DeviceRoot;
class DeviceUser;
class DeviceRepo;
class DeviceRegistResponse;
class MirrorPathRequest;
class MirrorPathMessage;
class FetchForwarderRequest;
class FetchForwarderResponse;
struct UserDevice;
struct UserVersionDevice;
struct User;
struct LoginResult;
struct UserPhoneLoginResponse;
struct TransportClientInfo;
// The request bodies of the cloud tunnel API's logins.
struct RegistAndLoginViaSmsRequest;
struct RegistAndLoginViaEmailRequest;
struct ThirdPartRegistRequest;
}  // namespace sdkbase::message

// JSON records of the local HTTP API and the cloud API.
namespace sdkbase::models {
struct FileBasicEntry;
struct FileBasicListRequest;
struct FileJobKey;
struct RootSearchStatus;
struct Facet;
struct ZIdovCluster;
}  // namespace sdkbase::models

namespace msgrouter {
template <typename Msg>
class BasicMuxRouter;
template <typename Msg>
class BasicMsgRouter;
using MuxRouter = BasicMuxRouter<sdkbase::message::Message>;
using MsgRouter = BasicMsgRouter<sdkbase::message::Message>;
}  // namespace msgrouter

namespace events {
class Logger;
}

namespace httpclient {
class Client;
}

namespace httpserver {
class Router;
class ResponseWriter;
struct Request;
struct Response;
}  // namespace httpserver

namespace smux {
struct Config;
}

namespace fs {
class FileInfo;
}

namespace auto_close_db {
class KVDB;
class KVValue;
}  // namespace auto_close_db

namespace actionlvdb {
class UserActionDB;
}

// The hole-punching engine's tuning (peer transport).
namespace peer {
struct Config;
}

// Port mappings on the LAN gateway.
namespace nat {
class Mapping;
struct Address;
class IP;
}  // namespace nat

// The browsable file systems of every root, drive and device.
namespace netfs {
class NetFileSystem;
class NetFileInfo;
}  // namespace netfs

}  // namespace quillora
