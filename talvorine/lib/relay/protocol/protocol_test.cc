/*
 * Checks the relay messages against exact bytes in both directions, with in-memory readers and
 * writers in place of a connection. Cases spell bytes as spaced hex, which Unhex turns into raw
 * strings. Messages that can be written go through WriteMessage and back through ReadMessage;
 * hand-built bytes go to ReadMessage alone, to reach headers and lengths the writer does not
 * produce. Each test sets up its own reader or writer, so none depends on another.
 */
#include "talvorine/lib/relay/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::relay::protocol {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned keeps c >> 4 within 0 to 15; a signed 0x9e would give a negative
  // index.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  // Writing the bound as i + 1 < size avoids an underflow on empty input. It also drops a lone
  // last digit without complaint, so cases need an even number of digits.
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
  return out;
}

// A writer that records each call.
struct CallWriter : base::Writer {
  // One entry per Write, which lets a test check the number of calls as well as the bytes. Each is
  // a copy, because the buffer behind the view is gone once WriteMessage returns.
  std::vector<std::string> calls;
  base::Result<size_t> Write(std::string_view d) override {
    calls.emplace_back(d);
    return d.size();
  }
};

struct FailWriter : base::Writer {
  // Kept as a member so that a test can compare the returned error with this one.
  base::Error err{"disk on fire"};
  base::Result<size_t> Write(std::string_view) override { return base::Fail(err); }
};

// The code's own PutUint32 is in an unnamed namespace and out of reach here. The braces pick the
// initializer-list constructor, so zero bytes are kept and the result has four bytes for any
// value.
std::string Word(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Bytes(size_t n, char c) { return std::string(n, c); }

struct Golden {
  const char* name;
  Message msg;
  const char* hex;  // header and payload
};

// A round trip alone would miss a mistake made alike in Encode and Decode, such as two swapped
// fields; the fixed hex catches it.
TEST(RelayProtocol, GoldenEncodingRoundTrips) {
  // The third header word is the padded payload size. For the IPv4 invitation it is 36 + 36 for
  // From and Key, 8 for the address and 4 + 4 for port and boolean: 88, or 0x58.
  const Golden cases[] = {
      {"ping", Ping{}, "9e79bc40 00000000 00000000"},
      {"pong", Pong{}, "9e79bc40 00000001 00000000"},
      {"join relay", JoinRelayRequest{}, "9e79bc40 00000002 00000000"},
      {"relay full", RelayFull{}, "9e79bc40 00000007 00000000"},
      {"join session, 3-byte key padded", JoinSessionRequest{"abc"}, "9e79bc40 00000003 00000008 00000003 61626300"},
      {"join session, empty key", JoinSessionRequest{""}, "9e79bc40 00000003 00000004 00000000"},
      {"response, negative code", Response{-1, "hello"},
       "9e79bc40 00000004 00000010 ffffffff 00000005 68656c6c 6f000000"},
      {"response, empty text", Response{0, ""}, "9e79bc40 00000004 00000008 00000000 00000000"},
      {"connect request", ConnectRequest{Bytes(32, '\x01')},
       "9e79bc40 00000005 00000024 00000020 0101010101010101010101010101010101010101010101010101010101010101"},
      {"invitation, IPv4, server socket",
       SessionInvitation{Bytes(32, '\x02'), Bytes(32, '\x03'), std::string("\x0a\x00\x00\x01", 4), 22067, true},
       "9e79bc40 00000006 00000058"
       " 00000020 0202020202020202020202020202020202020202020202020202020202020202"
       " 00000020 0303030303030303030303030303030303030303030303030303030303030303"
       " 00000004 0a000001 00005633 00000001"},
      {"invitation, empty address", SessionInvitation{"", "k", "", 1, false},
       "9e79bc40 00000006 00000018 00000000 00000001 6b000000 00000000 00000001 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallWriter w;
    ASSERT_TRUE(WriteMessage(w, c.msg));
    ASSERT_EQ(w.calls.size(), 1u) << "header and payload go in one write";
    // Passing the expected text through Unhex and Hex removes its spaces, so both sides have the
    // same form.
    EXPECT_EQ(Hex(w.calls[0]), Hex(Unhex(c.hex)));
    base::StringReader r(w.calls[0]);
    auto back = ReadMessage(r);
    ASSERT_TRUE(back) << back.error().Text();
    // The variant's equality compares the kind first and then the fields.
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(RelayProtocol, WriteRefusesOversizedFieldsInFieldOrder) {
  struct Case {
    const char* name;
    Message msg;
    const char* want;
  };
  // Where two fields are too long their sizes differ, 33 and 34, so the text shows which was
  // checked first. The long response comes to 4 + 4 + 1017 and 3 bytes of padding, 1028.
  const Case cases[] = {
      {"ID", ConnectRequest{Bytes(33, 'x')}, "ID exceeds size limit; 33 > 32"},
      {"Key", JoinSessionRequest{Bytes(40, 'x')}, "Key exceeds size limit; 40 > 32"},
      {"From before Key", SessionInvitation{Bytes(33, 'x'), Bytes(34, 'x'), "", 0, false},
       "From exceeds size limit; 33 > 32"},
      {"Address", SessionInvitation{Bytes(32, 'x'), Bytes(32, 'x'), Bytes(33, 'x'), 0, false},
       "Address exceeds size limit; 33 > 32"},
      // Nobody could read it: the reader stops at 1024 bytes.
      {"long response", Response{1, Bytes(1017, 'x')}, "payload exceeds size limit; 1028 > 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallWriter w;
    auto s = WriteMessage(w, c.msg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    // The checks run before any output, so a refused message leaves no partial header on the
    // stream.
    EXPECT_TRUE(w.calls.empty());
  }
  // The largest response that fits is written and read back.
  CallWriter w;
  // 1016 is a multiple of 4 and needs no padding, so the payload is 4 + 4 + 1016, exactly 1024.
  ASSERT_TRUE(WriteMessage(w, Response{1, Bytes(1016, 'x')}));
  base::StringReader r(w.calls.at(0));
  auto back = ReadMessage(r);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(std::get<Response>(*back).Message.size(), 1016u);
}

TEST(RelayProtocol, WriteErrorComesBackUnchanged) {
  FailWriter w;
  auto s = WriteMessage(w, Ping{});
  ASSERT_FALSE(s);
  // Compares the error itself and not just its text.
  EXPECT_TRUE(s.error() == w.err);
}

TEST(RelayProtocol, HostileAndTruncatedInput) {
  struct Case {
    const char* name;
    const char* hex;
    const char* want;  // error text
  };
  // Several cases pin which check comes first. "ID declares 33" has no bytes behind its length,
  // yet the limit is reported. The long response text declares 0x3ff, 1023 bytes, and has no limit
  // of its own, so it fails because 1024 bytes with padding are wanted and 4 are left. The key
  // without padding has its 3 bytes but needs 4.
  const Case cases[] = {
      {"nothing", "", "EOF"},
      {"short header", "9e79bc40 0000", "unexpected EOF"},
      {"bad magic", "9e79bc41 00000000 00000000", "magic mismatch"},
      {"length 1025", "9e79bc40 00000000 00000401", "bad length (1025)"},
      {"length with the top bit", "9e79bc40 00000000 80000000", "bad length (-2147483648)"},
      {"payload cut short", "9e79bc40 00000000 00000004 0000", "unexpected EOF"},
      {"type 8", "9e79bc40 00000008 00000004 00000000", "unknown message type"},
      {"negative type", "9e79bc40 ffffffff 00000000", "unknown message type"},
      {"ID declares 33", "9e79bc40 00000005 00000004 00000021", "bytes field exceeds size limit; 33 > 32"},
      {"huge declared length", "9e79bc40 00000005 00000004 ffffffff",
       "bytes field exceeds size limit; 4294967295 > 32"},
      {"key without its padding", "9e79bc40 00000003 00000007 00000003 616263", "unexpected EOF"},
      {"key length word cut", "9e79bc40 00000003 00000002 0000", "unexpected EOF"},
      {"response without text", "9e79bc40 00000004 00000004 00000000", "unexpected EOF"},
      {"invitation without boolean", "9e79bc40 00000006 00000010 00000000 00000000 00000000 00005633",
       "unexpected EOF"},
      {"response text longer than payload", "9e79bc40 00000004 0000000c 00000000 000003ff 41414141",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringReader r(Unhex(c.hex));
    auto m = ReadMessage(r);
    // The streamed text is evaluated only if the assertion fails, which is when m does hold a
    // message to print.
    ASSERT_FALSE(m) << MessageString(*m);
    EXPECT_EQ(m.error().Text(), c.want);
  }
}

// The cases above compare texts; callers that test with Is need the sentinel errors themselves.
TEST(RelayProtocol, ReaderErrorsAreTheSentinels) {
  base::StringReader empty("");
  auto m = ReadMessage(empty);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrEOF()));
  // One of the four declared payload bytes is present, so the stream ends inside the payload.
  base::StringReader part(Unhex("9e79bc40 00000000 00000004 00"));
  m = ReadMessage(part);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrUnexpectedEOF()));
}

TEST(RelayProtocol, LenientReadingRules) {
  // Length 1024 is taken; a Ping's payload is skipped and the next message
  // follows it; type 8 consumes its payload before it fails.
  std::string stream = Unhex("9e79bc40 00000000 00000400") + std::string(1024, '\xee') +
                       Unhex("9e79bc40 00000000 0000000a") + std::string(10, 'z') +
                       Unhex("9e79bc40 00000008 00000004 01020304") + Unhex("9e79bc40 00000001 00000000");
  // One reader serves all four messages, so each result also shows that the call before it
  // consumed exactly its own bytes. 0x400 is 1024, the largest length taken.
  base::StringReader r(stream);
  auto m = ReadMessage(r);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(std::holds_alternative<Ping>(*m));
  m = ReadMessage(r);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(std::holds_alternative<Ping>(*m));
  m = ReadMessage(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "unknown message type");
  // The Pong is found only because the failed type 8 message had its 4 payload bytes read first.
  m = ReadMessage(r);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(std::holds_alternative<Pong>(*m));

  // Port from the last two bytes of its word, boolean from the last byte;
  // bytes after the last field are ignored.
  struct Case {
    const char* words;
    uint16_t port;
    bool server;
  };
  // 0x5633 is 22067; the 1234 in front of it must not change the port.
  const Case cases[] = {
      {"12345633 00000002", 22067, true},
      {"00005633 01000000", 22067, false},
      {"0000ffff 00000001 deadbeef", 65535, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // The three zero words are an empty From, Key and Address, so the words of each case start at
    // the port.
    std::string payload = Unhex("00000000 00000000 00000000") + Unhex(c.words);
    // The length is computed because the last case is longer: 12 + 12 = 24 bytes against 20 for
    // the others.
    std::string msg = Unhex("9e79bc40 00000006") + Word(static_cast<uint32_t>(payload.size())) + payload;
    base::StringReader rr(msg);
    auto inv = ReadMessage(rr);
    ASSERT_TRUE(inv) << inv.error().Text();
    auto& si = std::get<SessionInvitation>(*inv);
    EXPECT_EQ(si.Port, c.port);
    EXPECT_EQ(si.ServerSocket, c.server);
    EXPECT_TRUE(si.Address.empty());
  }
}

TEST(RelayProtocol, InvitationTexts) {
  // Asserted because the cases below dereference id. Taking the expected text from id->String()
  // leaves the format of device IDs to their own code.
  auto id = talvorine::protocol::DeviceIDFromBytes(Bytes(32, '\x07'));
  ASSERT_TRUE(id);
  struct Case {
    SessionInvitation inv;
    std::string want;
  };
  const Case cases[] = {
      {{Bytes(31, 'a'), "", std::string("\x0a\x00\x00\x01", 4), 22067, false}, "<invalid>@10.0.0.1:22067"},
      {{Bytes(32, '\x07'), "", "", 1, false}, id->String() + "@<nil>:1"},
      {{"", "", std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01", 16), 5, false}, "<invalid>@192.0.2.1:5"},
      {{"", "", std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 22067, false}, "<invalid>@fe80::1:22067"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.inv.String(), c.want);
    // The invitation converts to a Message here, so this also covers the variant lookup that ends
    // in String.
    EXPECT_EQ(MessageString(c.inv), c.want);
  }
  EXPECT_EQ(MessageString(Response{3, "no"}), "{3 no}");
  EXPECT_EQ(MessageString(Ping{}), "{}");
  // RelayFull is the last alternative, index 7, where a name added or lost earlier in the table
  // would show.
  EXPECT_EQ(KindName(RelayFull{}), "RelayFull");
}

}  // namespace
}  // namespace talvorine::relay::protocol
