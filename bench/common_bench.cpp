// Per-line costs every collected log line pays before classification, and per-event costs
// of time texts and log lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace {

// A plain ASCII sshd line: the fast case, where every byte is already valid UTF-8.
const std::string AUTH_LINE =
    "Mar  1 14:02:07 web-1 sshd[41522]: Failed password for invalid user admin from "
    "203.0.113.7 port 52144 ssh2";
// Well-formed multi-byte UTF-8 sequences of two and three bytes, so the non-ASCII decoding path
// runs without any repair.
const std::string NON_ASCII_LINE =
    "Mar  1 14:02:07 web-1 sshd[41522]: Invalid user J\xC3\xBCrgen from 2001:db8::7 port 22 "
    "\xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC";
// Bytes that are not valid UTF-8, ending in a lead byte with no continuation, so every call has to
// repair the text.
const std::string BROKEN_LINE = "GET /index.php?q=\xFF\xFE%27%20OR%201=1-- HTTP/1.1\xC3";

void BM_Utf8LossyAscii(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quellis::utf8_lossy(AUTH_LINE));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * AUTH_LINE.size()));
}
BENCHMARK(BM_Utf8LossyAscii);

void BM_Utf8LossyNonAscii(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quellis::utf8_lossy(NON_ASCII_LINE));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * NON_ASCII_LINE.size()));
}
BENCHMARK(BM_Utf8LossyNonAscii);

void BM_Utf8LossyRepair(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quellis::utf8_lossy(BROKEN_LINE));
  }
}
BENCHMARK(BM_Utf8LossyRepair);

void BM_TrimUnicode(benchmark::State& state) {
  // The padding has ASCII whitespace in front and a multi-byte character plus CR LF behind, so
  // trimming has to handle both kinds at both ends.
  const std::string padded = " \t" + AUTH_LINE + "\xC2\xA0\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(quellis::trim_unicode(padded));
  }
}
BENCHMARK(BM_TrimUnicode);

void BM_FormatRfc3339Local(benchmark::State& state) {
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(quellis::format_rfc3339_local(t));
    // Advancing by one microsecond means no two calls format the same instant.
    t += std::chrono::microseconds(1);
  }
}
BENCHMARK(BM_FormatRfc3339Local);

void BM_ParseRfc3339(benchmark::State& state) {
  // Fractional seconds and a non-zero offset make the parse handle both the fraction and the
  // offset.
  const std::string text = "2025-03-01T14:02:07.123456+05:30";
  for (auto _ : state) {
    benchmark::DoNotOptimize(quellis::parse_rfc3339(text));
  }
}
BENCHMARK(BM_ParseRfc3339);

void BM_FormatLogLine(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quellis::log::format_line(t, spdlog::level::info, "BLOCKED 203.0.113.7 (rule ssh-brute)", true));
  }
}
BENCHMARK(BM_FormatLogLine);

}  // namespace
