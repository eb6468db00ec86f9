// Encoding and decoding of the envelope Message and of NetInfo: our
// generated records side by side with libprotobuf's for the same schemas.
#include <benchmark/benchmark.h>

#include <string>

#include "msg.pb.h"
#include "transport.pb.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/transport.qpb.h"

namespace {

namespace q = quillora::sdkbase::message;

// Both message builders use this one text, so the field has the same length and content on either
// side.
const char* kToken = "6f1c2a9e-41b7-4c1d-9a3e-0b7d5c2f8e11";

// Sets the same fields to the same values as TheirMessage. A change to one builder has to be made
// in the other too, or the paired rows measure different payloads.
q::Message OurMessage() {
  q::Message m;
  m.RequestId = 123456789;
  m.Path = "/transport/echo";
  m.Action = "POST";
  m.Version = "1.7.5";
  m.FromUser = kToken;
  m.Extra["targetDevice"] = "1A2B3C4D";
  m.Extra["deviceId"] = "5E6F7A8B";
  return m;
}

// Feeds only the encode and marshal rows; the decode rows of both libraries start from bytes made
// by OurMessage.
protocol::Message TheirMessage() {
  protocol::Message m;
  m.set_requestid(123456789);
  m.set_path("/transport/echo");
  m.set_action("POST");
  m.set_version("1.7.5");
  m.set_fromuser(kToken);
  (*m.mutable_extra())["targetDevice"] = "1A2B3C4D";
  (*m.mutable_extra())["deviceId"] = "5E6F7A8B";
  return m;
}

// Has to stay field for field equal to TheirNetInfo, as with the two message builders.
q::NetInfo OurNetInfo() {
  q::NetInfo n;
  n.LocalIpv4 = "192.168.1.23";
  n.ExternalIpv4 = "203.0.113.7";
  n.ExternalIpv6 = "[2001:db8::1234:5678]";
  n.UdpIp = "203.0.113.7";
  n.LocalPort = 8896;
  n.ExternalIpv4Port = 8896;
  n.ExternalIpv6Port = 8896;
  n.UdpNatType = 4;
  n.UdpPort = 8896;
  n.Version = "1.7.5";
  n.MemoryTotal = -1;
  return n;
}

// Used for encoding only, like TheirMessage; a field added here without its twin in OurNetInfo
// would skew the pair.
protocol::NetInfo TheirNetInfo() {
  protocol::NetInfo n;
  n.set_localipv4("192.168.1.23");
  n.set_externalipv4("203.0.113.7");
  n.set_externalipv6("[2001:db8::1234:5678]");
  n.set_udpip("203.0.113.7");
  n.set_localport(8896);
  n.set_externalipv4port(8896);
  n.set_externalipv6port(8896);
  n.set_udpnattype(4);
  n.set_udpport(8896);
  n.set_version("1.7.5");
  n.set_memorytotal(-1);
  return n;
}

// The buffer is allocated once, before the loop, and fits for the whole run because the record is
// const. Size is called again in each pass since a real caller needs it before writing, so the row
// covers sizing plus writing but no allocation.
template <typename T>
void OursEncode(benchmark::State& state, const T& rec) {
  std::string buf(rec.Size(), '\0');
  for (auto _ : state) {
    size_t n = rec.Size();
    benchmark::DoNotOptimize(rec.MarshalToSizedBuffer(buf.data(), n));
    // Makes the compiler assume the buffer's memory is read here, so it can't drop the writes of a
    // pass as dead.
    benchmark::ClobberMemory();
  }
}

// Matches OursEncode step for step: one buffer made up front, then a sizing pass and a writing
// pass in each iteration.
template <typename T>
void TheirsEncode(benchmark::State& state, const T& rec) {
  std::string buf(rec.ByteSizeLong(), '\0');
  for (auto _ : state) {
    // The result is ignored, but the call is needed: it stores the sizes of nested parts in the
    // message, and SerializeWithCachedSizesToArray relies on them. It also keeps the sizing cost
    // in the row, as Size does on our side.
    rec.ByteSizeLong();
    benchmark::DoNotOptimize(rec.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.data())));
    benchmark::ClobberMemory();
  }
}

// Unlike OursEncode, every pass also pays for creating and freeing the output string.
template <typename T>
void OursMarshal(benchmark::State& state, const T& rec) {
  for (auto _ : state) benchmark::DoNotOptimize(rec.Marshal());
}

// The counterpart of OursMarshal: SerializeAsString likewise returns a new string each time.
template <typename T>
void TheirsMarshal(benchmark::State& state, const T& rec) {
  for (auto _ : state) benchmark::DoNotOptimize(rec.SerializeAsString());
}

// The record is built and destroyed inside the loop, so the row includes allocating its strings
// and map entries. The reuse variant below keeps one record instead.
template <typename T>
void OursDecode(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    T rec;
    benchmark::DoNotOptimize(rec.Unmarshal(data).has_value());
  }
}

// ParseFromArray takes its length as an int, hence the cast; the inputs here are single small
// records.
template <typename T>
void TheirsDecode(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    T rec;
    benchmark::DoNotOptimize(rec.ParseFromArray(data.data(), static_cast<int>(data.size())));
  }
}

// One record lives through all passes, which shows what decoding costs when the caller holds on to
// its object.
template <typename T>
void OursDecodeReuse(benchmark::State& state, const std::string& data) {
  T rec;
  for (auto _ : state) {
    // Reset is part of the measured time. The libprotobuf row needs no such line because
    // ParseFromArray clears the message itself before parsing.
    rec.Reset();
    benchmark::DoNotOptimize(rec.Unmarshal(data).has_value());
  }
}

// Clearing the old content happens inside ParseFromArray, so both reuse rows pay for clear plus
// decode.
template <typename T>
void TheirsDecodeReuse(benchmark::State& state, const std::string& data) {
  T rec;
  for (auto _ : state) benchmark::DoNotOptimize(rec.ParseFromArray(data.data(), static_cast<int>(data.size())));
}

// The record is a temporary bound to a const reference and lives until the call returns, so it is
// built once, outside the timed loop. The wrappers below work the same way.
void BM_Message_Encode_Ours(benchmark::State& s) { OursEncode(s, OurMessage()); }
void BM_Message_Encode_Libprotobuf(benchmark::State& s) { TheirsEncode(s, TheirMessage()); }
void BM_Message_Marshal_Ours(benchmark::State& s) { OursMarshal(s, OurMessage()); }
void BM_Message_Marshal_Libprotobuf(benchmark::State& s) { TheirsMarshal(s, TheirMessage()); }
void BM_Message_Decode_Ours(benchmark::State& s) { OursDecode<q::Message>(s, OurMessage().Marshal()); }
// libprotobuf gets the bytes our own Marshal produced, so both decoders read identical input. It
// also means this row depends on our output being valid for the shared schema.
void BM_Message_Decode_Libprotobuf(benchmark::State& s) { TheirsDecode<protocol::Message>(s, OurMessage().Marshal()); }
void BM_Message_DecodeReuse_Ours(benchmark::State& s) { OursDecodeReuse<q::Message>(s, OurMessage().Marshal()); }
void BM_Message_DecodeReuse_Libprotobuf(benchmark::State& s) {
  TheirsDecodeReuse<protocol::Message>(s, OurMessage().Marshal());
}
void BM_NetInfo_Encode_Ours(benchmark::State& s) { OursEncode(s, OurNetInfo()); }
void BM_NetInfo_Encode_Libprotobuf(benchmark::State& s) { TheirsEncode(s, TheirNetInfo()); }
void BM_NetInfo_Marshal_Ours(benchmark::State& s) { OursMarshal(s, OurNetInfo()); }
void BM_NetInfo_Marshal_Libprotobuf(benchmark::State& s) { TheirsMarshal(s, TheirNetInfo()); }
void BM_NetInfo_Decode_Ours(benchmark::State& s) { OursDecode<q::NetInfo>(s, OurNetInfo().Marshal()); }
void BM_NetInfo_Decode_Libprotobuf(benchmark::State& s) { TheirsDecode<protocol::NetInfo>(s, OurNetInfo().Marshal()); }
void BM_NetInfo_DecodeReuse_Ours(benchmark::State& s) { OursDecodeReuse<q::NetInfo>(s, OurNetInfo().Marshal()); }
void BM_NetInfo_DecodeReuse_Libprotobuf(benchmark::State& s) {
  TheirsDecodeReuse<protocol::NetInfo>(s, OurNetInfo().Marshal());
}

// Rows are registered in pairs, ours first, so the two results to compare are printed next to each
// other.
BENCHMARK(BM_Message_Encode_Ours);
BENCHMARK(BM_Message_Encode_Libprotobuf);
BENCHMARK(BM_Message_Marshal_Ours);
BENCHMARK(BM_Message_Marshal_Libprotobuf);
BENCHMARK(BM_Message_Decode_Ours);
BENCHMARK(BM_Message_Decode_Libprotobuf);
BENCHMARK(BM_Message_DecodeReuse_Ours);
BENCHMARK(BM_Message_DecodeReuse_Libprotobuf);
BENCHMARK(BM_NetInfo_Encode_Ours);
BENCHMARK(BM_NetInfo_Encode_Libprotobuf);
BENCHMARK(BM_NetInfo_Marshal_Ours);
BENCHMARK(BM_NetInfo_Marshal_Libprotobuf);
BENCHMARK(BM_NetInfo_Decode_Ours);
BENCHMARK(BM_NetInfo_Decode_Libprotobuf);
BENCHMARK(BM_NetInfo_DecodeReuse_Ours);
BENCHMARK(BM_NetInfo_DecodeReuse_Libprotobuf);

}  // namespace

BENCHMARK_MAIN();
