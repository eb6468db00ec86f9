// Process-wide KCP counters, updated with atomic adds from any task and read
// as a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quillora::kcp {

// Field order is the record's order (and the order of its JSON form).
#define QUILLORA_KCP_SNMP_FIELDS(X)                                                                   \
  X(BytesSent) X(BytesReceived) X(MaxConn) X(ActiveOpens) X(PassiveOpens) X(CurrEstab) X(InErrs)     \
  X(InCsumErrors) X(KCPInErrors) X(InPkts) X(OutPkts) X(InSegs) X(OutSegs) X(InBytes) X(OutBytes) \
  X(RetransSegs) X(FastRetransSegs) X(EarlyRetransSegs) X(LostSegs) X(RepeatSegs) X(FECRecovered)  \
  X(FECErrs) X(FECParityShards) X(FECShortShards)

struct Snmp {
#define QUILLORA_KCP_SNMP_DECLARE(name) std::atomic<uint64_t> name{0};
  QUILLORA_KCP_SNMP_FIELDS(QUILLORA_KCP_SNMP_DECLARE)
#undef QUILLORA_KCP_SNMP_DECLARE

  Snmp() = default;
  // Loads each field atomically (not one atomic snapshot of all of them).
  Snmp(const Snmp& o);
  Snmp& operator=(const Snmp&) = delete;

  Snmp Copy() const { return Snmp(*this); }
  void Reset();
  // Field names in report order: BytesSent … RepeatSegs, then FECParityShards,
  // FECErrs, FECRecovered, FECShortShards.
  static std::vector<std::string> Header();
  // The values of a Copy as decimal texts, in Header order.
  std::vector<std::string> ToSlice() const;
};

// The process's counters.
Snmp& DefaultSnmp();

}  // namespace quillora::kcp
