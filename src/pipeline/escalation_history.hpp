#pragma once
// Where the pipeline reads and records an address's past offences when it plans a block:
// the daemon's ledger file, or a replay's memory (a past log is judged on its own offences
// and must never touch the daemon's history).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "escalation/escalation_ledger.hpp"

namespace quellis {

class EscalationHistory {
 public:
  virtual ~EscalationHistory() = default;
  /// What record() would return at `now`, recording nothing (a block the world refuses
  /// must not count as an offence).
  virtual EscalationResult preview(const std::string& ip, std::int64_t rule_ttl_seconds, TimePoint now) = 0;
  /// Records an offence of `ip` at `now` and returns its level.
  virtual EscalationResult record(const std::string& ip, std::int64_t rule_ttl_seconds, TimePoint now) = 0;
};

/// The daemon's history: the escalation ledger and its file.
class LedgerHistory final : public EscalationHistory {
 public:
  explicit LedgerHistory(EscalationLedger& ledger) : m_ledger(ledger) {}
  EscalationResult preview(const std::string& ip, std::int64_t ttl, TimePoint now) override {
    return m_ledger.preview_offense(ip, ttl, now);
  }
  EscalationResult record(const std::string& ip, std::int64_t ttl, TimePoint now) override {
    return m_ledger.record_offense(ip, ttl, now);
  }

 private:
  EscalationLedger& m_ledger;
};

/// The ledger's levels on a history that starts empty and lives only in memory. Holds one
/// list per address ever blocked; the rate limit bounds how many that can be.
class MemoryHistory final : public EscalationHistory {
 public:
  EscalationResult preview(const std::string& ip, std::int64_t ttl, TimePoint now) override;
  EscalationResult record(const std::string& ip, std::int64_t ttl, TimePoint now) override;

 private:
  std::unordered_map<std::string, std::vector<std::int64_t>> m_offenses;
};

}  // namespace quellis
