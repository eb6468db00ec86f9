/*
 * Copies, clears and lists a set of atomic counters. The copy constructor and Reset expand the
 * shared field macro, so a field added there reaches both, while Header and ToSlice are written
 * out by hand and must be extended together.
 */
#include "kcp/snmp.h"

namespace quillora::kcp {

// Written out because std::atomic cannot be copied.
Snmp::Snmp(const Snmp& o) {
#define QUILLORA_KCP_SNMP_COPY(name) name.store(o.name.load(std::memory_order_relaxed), std::memory_order_relaxed);
  QUILLORA_KCP_SNMP_FIELDS(QUILLORA_KCP_SNMP_COPY)
#undef QUILLORA_KCP_SNMP_COPY
}

// An add that lands during the pass survives in a field already zeroed.
void Snmp::Reset() {
#define QUILLORA_KCP_SNMP_RESET(name) name.store(0, std::memory_order_relaxed);
  QUILLORA_KCP_SNMP_FIELDS(QUILLORA_KCP_SNMP_RESET)
#undef QUILLORA_KCP_SNMP_RESET
}

std::vector<std::string> Snmp::Header() {
  // Pairs with ToSlice by position alone: index 20 is FECParityShards in both, whereas the field
  // macro has FECRecovered there.
  return {"BytesSent",   "BytesReceived",    "MaxConn",         "ActiveOpens",      "PassiveOpens", "CurrEstab",
          "InErrs",      "InCsumErrors",     "KCPInErrors",     "InPkts",           "OutPkts",      "InSegs",
          "OutSegs",     "InBytes",          "OutBytes",        "RetransSegs",      "FastRetransSegs",
          "EarlyRetransSegs", "LostSegs",    "RepeatSegs",      "FECParityShards",  "FECErrs",      "FECRecovered",
          "FECShortShards"};
}

std::vector<std::string> Snmp::ToSlice() const {
  Snmp s = Copy();
  auto v = [](const std::atomic<uint64_t>& a) { return std::to_string(a.load(std::memory_order_relaxed)); };
  return {v(s.BytesSent),   v(s.BytesReceived),   v(s.MaxConn),      v(s.ActiveOpens),      v(s.PassiveOpens),
          v(s.CurrEstab),   v(s.InErrs),          v(s.InCsumErrors), v(s.KCPInErrors),      v(s.InPkts),
          v(s.OutPkts),     v(s.InSegs),          v(s.OutSegs),      v(s.InBytes),          v(s.OutBytes),
          v(s.RetransSegs), v(s.FastRetransSegs), v(s.EarlyRetransSegs), v(s.LostSegs),     v(s.RepeatSegs),
          v(s.FECParityShards), v(s.FECErrs),     v(s.FECRecovered), v(s.FECShortShards)};
}

Snmp& DefaultSnmp() {
  // Never destroyed: tasks still running at exit may count.
  static Snmp* s = new Snmp;
  return *s;
}

}  // namespace quillora::kcp
