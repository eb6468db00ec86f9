/*
 * Packs, writes and reads the control frames of group streams and supplies the settings of their
 * member connections. Writing goes through PackGroupFrame and reading through ReadGroupFrame, so
 * both directions share one length limit and one error. On the option side, GroupConnEntryFor
 * gives an index into GroupConnTable, whose types and write buckets have the form that
 * SenderOptionFor and ReceiverOptionFor take. GroupConnPathSet stands apart and turns a connection
 * type into the links it may use.
 */
#include "sdkbase/message/groupframe.h"

#include "lib/base/conn.h"

namespace quillora::sdkbase::message {

const base::Error& ErrInvalidProtocolVersion() {
  static const base::Error e("invalid protocol version");
  return e;
}

base::Result<std::string> PackGroupFrame(uint16_t type, const protowire::Record& m) {
  size_t n = m.Size();
  if (n > kGroupFrameMaxMessage) return base::Fail(ErrInvalidProtocolVersion());
  std::string frame(4 + n, '\0');
  frame[0] = static_cast<char>(n & 0xFF);
  frame[1] = static_cast<char>(n >> 8);
  frame[2] = static_cast<char>(type & 0xFF);
  frame[3] = static_cast<char>(type >> 8);
  m.MarshalTo(frame.data() + 4);
  return frame;
}

base::Status WriteGroupFrame(base::Writer& w, uint16_t type, const protowire::Record& m) {
  auto frame = PackGroupFrame(type, m);
  if (!frame) return base::Fail(frame.error());
  return base::WriteAll(w, *frame);
}

base::Result<GroupFrame> ReadGroupFrame(base::Reader& r) {
  char head[4];
  if (auto st = base::ReadFull(r, head); !st) return base::Fail(st.error());
  size_t n = static_cast<uint8_t>(head[0]) | (static_cast<size_t>(static_cast<uint8_t>(head[1])) << 8);
  // Checked before the body is allocated. The body stays unread, so after this error the stream is
  // no longer at a frame boundary.
  if (n > kGroupFrameMaxMessage) return base::Fail(ErrInvalidProtocolVersion());
  GroupFrame f;
  f.type = static_cast<uint16_t>(static_cast<uint8_t>(head[2]) | (static_cast<uint8_t>(head[3]) << 8));
  f.body.resize(n);
  if (n > 0) {
    if (auto st = base::ReadFull(r, f.body); !st) {
      // The header has already been read, so a plain end of stream here means a frame cut short
      // and is reported as such.
      if (st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(st.error());
    }
  }
  return f;
}

base::Result<uint16_t> ReadGroupFrameInto(base::Reader& r, protowire::Record& m) {
  auto f = ReadGroupFrame(r);
  if (!f) return base::Fail(f.error());
  if (auto st = m.Unmarshal(f->body); !st) return base::Fail(st.error());
  return f->type;
}

const std::array<GroupConnEntry, 8>& GroupConnTable() {
  static const std::array<GroupConnEntry, 8> t = {{
      {{1}, {1}, 4 << 20},
      {{1}, {1}, 4 << 20},
      {{2}, {0}, 3 << 20},
      {{0}, {2}, 3 << 20},
      {{3}, {0}, 2 << 20},
      {{0}, {3}, 2 << 20},
      {{4, 4}, {0}, 2 << 20},
      {{0}, {4, 4}, 2 << 20},
  }};
  return t;
}

int GroupConnEntryFor(int direction) {
  if (direction == 0) return 6;
  if (direction == 1) return 7;
  return -1;
}

GroupConnSenderOption SenderOptionFor(int32_t write_bucket, const std::vector<int32_t>& types) {
  GroupConnSenderOption o;
  o.WriteBucket = write_bucket;
  o.FastResentCount = 64;
  o.FastResentTimeout = 1500;
  for (int32_t t : types) o.Props.emplace_back().ConnType = t;
  return o;
}

GroupConnReceiverOption ReceiverOptionFor(int32_t write_bucket, const std::vector<int32_t>& types) {
  GroupConnReceiverOption o;
  // A quarter more than the write bucket, in units of 8192 bytes: a bucket of 2 << 20 gives
  // (2097152 + 524288) / 8192 = 320.
  o.SeqFeatureMax = (write_bucket + write_bucket / 4) / 8192;
  o.SeqMustRecv = 32;
  for (int32_t t : types) o.Props.emplace_back().ConnType = t;
  return o;
}

uint32_t GroupConnPathSet(int32_t conn_type, bool main_connection, GroupMainLink main_link) {
  // The nine link bits without kPathOpenOnly, so a main connection of type 3 or 4 is not held to
  // links that are open already.
  constexpr uint32_t kAny = 0x1FF;
  switch (conn_type) {
    case 0: return kAny;
    case 1: return kPathOpenOnly | kPathLanDial | kPathLanReverse;  // 0x403
    case 2: return kPathOpenOnly | 0x3F;                             // 0x43F
    case 3:
      if (main_connection) return kAny;
      // The other type 3 connections complement the main one: if it runs over UDP they avoid UDP,
      // otherwise they use UDP alone.
      return main_link == GroupMainLink::kUdp ? kPathOpenOnly | (kAny & ~kPathUdp)  // 0x5BF
                                              : kPathOpenOnly | kPathUdp;        // 0x440
    case 4:
      if (main_connection) return kAny;
      return main_link == GroupMainLink::kRelay0 ? kPathOpenOnly | (kAny & ~kPathRelay0)  // 0x57F
                                                 : kPathOpenOnly | (kAny & ~kPathRelay1);  // 0x4FF
    default: return 0;
  }
}

}  // namespace quillora::sdkbase::message
