// Classification throughput on generated auth and access logs, and the cost of the worst
// lines an attacker can craft (8 KB or less).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "engine/classify.hpp"

namespace quellis {
namespace {

// Each corpus generator builds this many lines once and keeps them for the rest of the process, so
// a million strings per corpus stay in memory.
constexpr std::size_t CORPUS_LINES = 1'000'000;

// The first octet falls in 1..223, the last in 1..254 and the middle two in 0..255. C++ leaves the
// order of the four rng() calls unspecified, so which draw lands in which octet can differ between
// compilers, though each range holds.
std::string ip(std::mt19937& rng) {
  return fmt::format("{}.{}.{}.{}", 1 + rng() % 223, rng() % 256, rng() % 256, 1 + rng() % 254);
}

// Produces a syslog header: day 1..28 padded to width 2, a time, host web-00..web-19 and a pid in
// 1000..60999.
std::string syslog_prefix(std::mt19937& rng, std::string_view program) {
  return fmt::format("Mar {:2} {:02}:{:02}:{:02} web-{:02} {}[{}]: ", 1 + rng() % 28, rng() % 24,
                     rng() % 60, rng() % 60, rng() % 20, program, 1000 + rng() % 60000);
}

// 40% failed password/publickey, 10% invalid user, 5% accepted, 5% sudo PAM failures,
// 5% session opened, 35% unrelated sshd, cron and systemd lines.
const std::vector<std::string>& auth_corpus() {
  // The static lambda runs on the first call only, so repeated benchmark setup reuses one corpus.
  // The fixed seed gives the same line sequence on each run.
  static const std::vector<std::string> lines = [] {
    std::mt19937 rng(1);
    const char* users[] = {"root", "admin", "oracle", "test", "ubuntu", "git", "deploy", "pi"};
    std::vector<std::string> out;
    out.reserve(CORPUS_LINES);
    for (std::size_t i = 0; i < CORPUS_LINES; ++i) {
      // r picks the category, and its thresholds set the shares: 0..29 failed password, 30..39
      // failed publickey, and so on up to 65..99 for the unrelated lines.
      const unsigned r = rng() % 100;
      // The user is drawn for every line, even where the chosen template ignores it, so each line
      // consumes the same leading draws whatever its category.
      const char* user = users[rng() % 8];
      std::string line;
      // About one in three failed-password lines gets the "invalid user " prefix, from the rng() %
      // 3 == 0 test.
      if (r < 30) {
        line = syslog_prefix(rng, "sshd") +
               fmt::format("Failed password for {}{} from {} port {} ssh2",
                           rng() % 3 == 0 ? "invalid user " : "", user, ip(rng), rng() % 65536);
      } else if (r < 40) {
        line = syslog_prefix(rng, "sshd") +
               fmt::format("Failed publickey for {} from {} port {} ssh2: RSA SHA256:"
                           "Yw3NR8k7mGJ0bqHRTnwzEOvsgyAVWMHpyX8rlpy0Kc4",
                           user, ip(rng), rng() % 65536);
      } else if (r < 50) {
        line = syslog_prefix(rng, "sshd") +
               fmt::format("Invalid user {} from {} port {}", user, ip(rng), rng() % 65536);
      } else if (r < 55) {
        line = syslog_prefix(rng, "sshd") +
               fmt::format("Accepted {} for {} from {} port {} ssh2",
                           rng() % 2 ? "password" : "publickey", user, ip(rng), rng() % 65536);
      } else if (r < 60) {
        line = syslog_prefix(rng, "sudo") +
               fmt::format("pam_unix(sudo:auth): authentication failure; logname={} uid=1000 "
                           "euid=0 tty=/dev/pts/{} ruser={} rhost=  user={}",
                           user, rng() % 8, user, user);
      } else if (r < 65) {
        line = syslog_prefix(rng, "sshd") +
               fmt::format("pam_unix(sshd:session): session opened for user {} by (uid=0)", user);
      } else {
        // The unrelated share of 35% is split evenly over seven templates, 5% each.
        switch (rng() % 7) {
          case 0:
            line = syslog_prefix(rng, "sshd") +
                   fmt::format("Received disconnect from {} port {}:11: Bye Bye [preauth]",
                               ip(rng), rng() % 65536);
            break;
          case 1:
            line = syslog_prefix(rng, "sshd") +
                   fmt::format("Disconnected from authenticating user {} {} port {} [preauth]",
                               user, ip(rng), rng() % 65536);
            break;
          case 2:
            line = syslog_prefix(rng, "CRON") +
                   "pam_unix(cron:session): session closed for user root";
            break;
          case 3:
            line = syslog_prefix(rng, "CRON") +
                   "(root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)";
            break;
          case 4:
            line = syslog_prefix(rng, "systemd") +
                   fmt::format("Started Session {} of User {}.", rng() % 100000, user);
            break;
          case 5:
            line = syslog_prefix(rng, "systemd-logind") +
                   fmt::format("Removed session {}.", rng() % 100000);
            break;
          default:
            line = syslog_prefix(rng, "sshd") +
                   fmt::format("Connection closed by {} port {} [preauth]", ip(rng),
                               rng() % 65536);
            break;
        }
      }
      // Moving avoids copying the string into the reserved vector.
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

// 90% ordinary requests, 10% attacks spread over the five families.
const std::vector<std::string>& web_corpus() {
  // A different seed from the auth corpus keeps the two streams independent while staying
  // reproducible.
  static const std::vector<std::string> lines = [] {
    std::mt19937 rng(2);
    const char* ordinary[] = {"/",
                              "/index.html",
                              "/static/css/site.3f2a1b.css",
                              "/static/js/app.91c2e4.js",
                              "/images/logo.png",
                              "/blog/2024/03/how-we-ship-updates",
                              "/products?page=2&sort=price",
                              "/search?q=winter+boots",
                              "/favicon.ico",
                              "/about/team"};
    const char* attacks[] = {"/../../etc/passwd",
                             "/download?file=%2e%2e%2f%2e%2e%2fetc%2fpasswd",
                             "/item?id=1%20UNION%20SELECT%20username,password%20FROM%20users",
                             "/login?user=admin'%20or%20'1'='1",
                             "/search?q=<script>alert(document.cookie)</script>",
                             "/page?x=%3Cimg%20src=x%20onerror=alert(1)%3E",
                             "/wp-login.php",
                             "/.env",
                             "/phpmyadmin/",
                             "/api/v1/users",
                             "/graphql"};
    const char* agents[] = {
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/17.2 Safari/605.1.15",
        "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
        "curl/8.5.0"};
    std::vector<std::string> out;
    out.reserve(CORPUS_LINES);
    for (std::size_t i = 0; i < CORPUS_LINES; ++i) {
      // One line in ten becomes an attack, matching the 10% in the comment above.
      const bool attack = rng() % 10 == 0;
      // Attacks are indexed with std::size, while ordinary paths use the literal 10, which equals
      // the size of that array.
      const char* target = attack ? attacks[rng() % std::size(attacks)] : ordinary[rng() % 10];
      // Attack lines get status 404 and ordinary ones 200. rng() % 5 is nonzero four times in
      // five, so about 80% of requests are GET and 20% POST.
      out.push_back(fmt::format(
          "{} - - [{:02}/Mar/2024:{:02}:{:02}:{:02} +0000] \"{} {} HTTP/1.1\" {} {} "
          "\"https://www.example.com/\" \"{}\"",
          ip(rng), 1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60,
          rng() % 5 ? "GET" : "POST", target, attack ? 404 : 200, rng() % 50000,
          agents[rng() % 4]));
    }
    return out;
  }();
  return lines;
}

// Classifies every corpus line in each timed iteration. Only the time of the loop is measured,
// because the corpora are already built when this is called.
void run_corpus(benchmark::State& state, const std::vector<std::string>& lines,
                std::string_view source) {
  std::size_t events = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto c = classify_line(line, source);
      // An event is a line for which classify_line returned a value, so the count sums matches
      // over all passes.
      events += c.has_value();
      // Keeps the compiler from discarding the classification result, which would otherwise leave
      // nothing to measure.
      benchmark::DoNotOptimize(c);
    }
  }
  // Reports throughput in lines per second: for example, 5 iterations over 1,000,000 lines count
  // as 5,000,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  // Dividing by iterations gives events found in one pass over the corpus, which stays the same
  // from run to run because the corpus is fixed.
  state.counters["events_per_pass"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_ClassifyAuthCorpus(benchmark::State& state) { run_corpus(state, auth_corpus(), "auth"); }
void BM_ClassifyWebCorpus(benchmark::State& state) { run_corpus(state, web_corpus(), "nginx"); }
// Each corpus benchmark runs for at least 3 seconds and reports in milliseconds, because one pass
// covers a million lines.
BENCHMARK(BM_ClassifyAuthCorpus)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ClassifyWebCorpus)->Unit(benchmark::kMillisecond)->MinTime(3);

// Lines built to be as costly as possible, each at most 8 KB.
std::string fill(std::string head, std::string_view unit, std::string_view tail = "") {
  while (head.size() + unit.size() + tail.size() <= 8192) head += unit;
  // The loop stops when one more unit would push the total past 8192 bytes with the tail counted,
  // so the result stays at most 8192. For example, the 27-byte head "message repeated 1 times: ["
  // with a one-byte unit grows to exactly 8192. If head and tail alone exceed 8192, no unit is
  // added.
  head += tail;
  return head;
}

// Pairs a crafted line with the source tag passed to classify_line and a name for the benchmark
// label.
struct Crafted {
  const char* name;
  const char* source;
  // Holds its own string, built by fill, so the entry does not depend on any temporary.
  std::string line;
};

const std::vector<Crafted>& crafted() {
  // Built once on first use. The BENCHMARK registration below calls crafted() during static
  // initialization, so all 22 lines exist before main runs.
  static const std::vector<Crafted> lines = {
      {"repeated_no_bracket", "auth", fill("message repeated 1 times: [", " ")},
      {"repeated_nested", "auth", fill("", "message repeated 1 times: [ ")},
      {"sudo_rhost_repeated", "auth",
       fill("sudo: pam_unix(sudo:auth): authentication failure;", " rhost=")},
      {"sudo_user_repeated", "auth",
       fill("sudo: pam_unix(sudo:auth): authentication failure; rhost=x", " user=")},
      {"failed_many_froms", "auth",
       fill("Failed password for invalid user ", "x from 1.1.1.1 port 1 ", "ssh2")},
      {"failed_no_port", "auth", fill("Failed password for invalid user ", " from 1.1.1.1")},
      {"failed_repeated_prefix", "auth", fill("", "Failed password for ")},
      {"closed_many_addresses", "auth",
       fill("Connection closed by invalid user ", "1.1.1.1 port ")},
      {"max_attempts_froms", "auth",
       fill("maximum authentication attempts exceeded for ", " from ")},
      // Non-ASCII text and a newline (which sends the message to the RE2 patterns).
      {"failed_many_froms_unicode", "auth",
       fill("Failed password for invalid user ", "x\u00a0from \u0661.1.1.1 port\u2003\u0661 ")},
      {"failed_many_froms_newline", "auth",
       fill("Failed password for invalid user ", "x from 1.1.1.1 port 1 ", "\nssh2")},
      {"closed_many_addresses_newline", "auth",
       fill("Connection closed by invalid user ", "1.1.1.1 port ", "\n")},
      {"sudo_user_repeated_newline", "auth",
       fill("sudo: pam_unix(sudo:auth): authentication failure; rhost=x", " user=", "\n")},
      {"all_literals", "auth",
       fill("", "Failed p Invalid user Accepted password for session opened for user ")},
      {"access_no_status", "nginx",
       fill("1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] \"GET /", "a", "\"")},
      {"access_no_status_quotes", "nginx",
       fill("1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] \"GET /", "a\" ", "")},
      {"access_brackets", "nginx", fill("1.2.3.4 - - [", "] ", "\"GET / HTTP/1.1\" x")},
      {"access_select_from", "nginx",
       fill("1.2.3.4 - - [x] \"GET /?q=", "select%20", "x HTTP/1.1\" 200 1")},
      {"access_percent_heavy", "nginx",
       fill("1.2.3.4 - - [x] \"GET /", "%2e%2e%2F", " HTTP/1.1\" 200 1")},
      {"access_all_families", "nginx",
       fill("1.2.3.4 - - [x] \"GET /", "' or 1=1 <script sleep( ../ ", " HTTP/1.1\" 200 1")},
      {"access_unicode_spaces", "nginx",
       fill("1.2.3.4 - - [x] \"GET /", "a\u2003\"\u00a0", "")},
      {"access_many_requests", "nginx",
       fill("1.2.3.4 - - [x", "] \"GET /a HTTP/1.1\"x", "")},
  };
  return lines;
}

void BM_WorstCase(benchmark::State& state) {
  // range(0) runs over 0..21 through DenseRange, giving one benchmark instance for each crafted
  // entry in list order.
  const Crafted& c = crafted()[static_cast<std::size_t>(state.range(0))];
  // The label shows the entry's name and real byte length, since fill can stop short of 8192 when
  // the unit does not divide the remaining space evenly.
  state.SetLabel(fmt::format("{} ({} bytes)", c.name, c.line.size()));
  for (auto _ : state) {
    // The loop times one classify_line call per iteration with no item count, so the reported
    // figure is the cost of a single crafted line.
    auto r = classify_line(c.line, c.source);
    benchmark::DoNotOptimize(r);
  }
}
// The upper bound comes from the vector size, so adding or removing a crafted entry changes the
// range on its own, with no index to edit.
BENCHMARK(BM_WorstCase)
    ->DenseRange(0, static_cast<int>(crafted().size()) - 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quellis
