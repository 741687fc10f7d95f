/*
 * Checks the persisted breaker state in both directions: serialize_state must produce compact text
 * with every object's keys in byte order and match the JSON library's own dump byte for byte, and
 * parse_state must read that text back to an equal BreakerState. On reading, text that is not a
 * JSON object gives no state at all. A single malformed entry or address is dropped and the rest
 * is kept.
 */
#include <gtest/gtest.h>

#include "circuit_breaker/breaker_state.hpp"

#include <nlohmann/json.hpp>

namespace quellis {
namespace {

TEST(BreakerState, RoundTripsThroughItsCompactSortedText) {
  BreakerState state;
  // Inserted first but written second: the expected text orders pending keys by bytes, and "1"
  // sorts before "2".
  state.pending["2001:db8::7"] = {1700000000.25, 2, {"web-1", "web-2"}};
  state.pending["198.51.100.7"] = {1700000123.5, 1, {"web-1"}};
  state.propagated = {"203.0.113.9", "192.0.2.1"};
  state.imported = {"203.0.113.50"};
  state.imported_at = {{"203.0.113.50", "2025-03-01T14:02:07.500+00:00"}};
  state.imported_hosts = {{"203.0.113.50", "web-3"}};
  state.unbanned = {{"198.51.100.20", {"2025-03-01T13:00:00+00:00", "web-4"}}};

  const std::string text = serialize_state(state);
  // Inside each entry the members also come in key order (detections, first_seen, hosts), and
  // first_seen keeps its fraction, as in 1700000123.5.
  EXPECT_EQ(text,
            R"({"imported":["203.0.113.50"],"imported_at":{"203.0.113.50":"2025-03-01T14:02:07.500+00:00"},)"
            R"("imported_hosts":{"203.0.113.50":"web-3"},)"
            R"("pending":{"198.51.100.7":{"detections":1,"first_seen":1700000123.5,"hosts":["web-1"]},)"
            R"("2001:db8::7":{"detections":2,"first_seen":1700000000.25,"hosts":["web-1","web-2"]}},)"
            R"("propagated":["192.0.2.1","203.0.113.9"],)"
            R"("unbanned":{"198.51.100.20":{"host":"web-4","timestamp":"2025-03-01T13:00:00+00:00"}}})");
  const auto back = parse_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
}

// The file as the JSON library's compact dump of the whole document writes it: the writer
// must give the same bytes, so that files written before and after read alike.
std::string library_text(const BreakerState& state) {
  using nlohmann::json;
  // nlohmann::json objects keep their keys sorted, so this document fixes the order the writer has
  // to reproduce.
  json pending = json::object();
  for (const auto& [ip, entry] : state.pending) {
    pending[ip] = {{"detections", entry.detections}, {"first_seen", entry.first_seen}, {"hosts", entry.hosts}};
  }
  json unbanned = json::object();
  for (const auto& [ip, entry] : state.unbanned) {
    unbanned[ip] = {{"host", entry.host}, {"timestamp", entry.timestamp}};
  }
  const json doc = {{"imported", state.imported},
                    {"imported_at", json(state.imported_at)},
                    {"imported_hosts", json(state.imported_hosts)},
                    {"pending", pending},
                    {"propagated", state.propagated},
                    {"unbanned", unbanned}};
  // Indent -1 is the compact form and ensure_ascii false leaves UTF-8 bytes unescaped. The replace
  // handler writes invalid UTF-8 as U+FFFD instead of throwing, and the invalid UTF-8 case below
  // relies on it.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(BreakerState, WritesTheSameBytesAsTheLibrarysDump) {
  struct Case {
    std::string_view name;
    BreakerState state;
  };
  // Puts one string in every place a string can go, keys and values alike, so each escaping path
  // of the writer sees it.
  const auto with_text = [](std::string text) {
    BreakerState s;
    s.imported = {text};
    s.imported_at = {{text, text}};
    s.imported_hosts = {{"192.0.2.1", text}};
    s.pending[text] = {0.1, 0, {text, "web-1"}};
    s.propagated = {text};
    s.unbanned = {{text, {text, text}}};
    return s;
  };
  const Case cases[] = {
      {"empty", BreakerState{}},
      {"quote and backslash", with_text("a\"b\\c")},
      {"control characters", with_text(std::string("t\tn\nr\rb\bf\fz\x01\x1f") + std::string(1, '\0'))},
      {"delete and slash", with_text("a\x7f/b")},
      {"valid UTF-8", with_text("h\xc3\xa9te-\xe2\x82\xac")},
      {"invalid UTF-8", with_text("bad\xff\xc3")},
      {"numbers", [] {
         BreakerState s;
         // 4294967295 is the largest detections value the parser accepts in the test below. The
         // doubles check number text against the library's, including 1e21, the smallest subnormal
         // 5e-324 and 1/3.
         s.pending["a"] = {1700000000.123456, 4294967295u, {}};
         s.pending["b"] = {0, 0, {}};
         s.pending["c"] = {1e21, 1, {"x"}};
         s.pending["d"] = {5e-324, 2, {"x", "y"}};
         s.pending["e"] = {1.0 / 3.0, 3, {}};
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_state(c.state), library_text(c.state));
  }
}

TEST(BreakerState, SkipsWhatIsNotStateItemByItem) {
  struct Case {
    std::string_view name, text;
    bool parses;
    std::vector<std::string> pending, propagated;
  };
  // In "entry with a wrong type each" only g survives: a is negative, b has a string first_seen, c
  // a non-string host, d one past the 32-bit maximum and e a fraction, while f is not an object.
  const Case cases[] = {
      {"not JSON", "{\"pending\":", false, {}, {}},
      {"not an object", "[1,2]", false, {}, {}},
      {"empty object", "{}", true, {}, {}},
      {"entry without hosts",
       R"({"pending":{"192.0.2.1":{"detections":1,"first_seen":5},"192.0.2.2":{"detections":1,"first_seen":5,"hosts":["a"]}}})",
       true, {"192.0.2.2"}, {}},
      {"entry with a wrong type each",
       R"({"pending":{"a":{"detections":-1,"first_seen":5,"hosts":[]},"b":{"detections":1,"first_seen":"5","hosts":[]},)"
       R"("c":{"detections":1,"first_seen":5,"hosts":[1]},"d":{"detections":4294967296,"first_seen":5,"hosts":[]},)"
       R"("e":{"detections":1.5,"first_seen":5,"hosts":[]},"f":[],"g":{"detections":4294967295,"first_seen":5,"hosts":[]}}})",
       true, {"g"}, {}},
      {"non-string addresses", R"({"propagated":["192.0.2.1",7,null],"pending":[]})", true, {}, {"192.0.2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = parse_state(c.text);
    ASSERT_EQ(state.has_value(), c.parses);
    if (!state) {
      continue;
    }
    std::vector<std::string> pending;
    for (const auto& [ip, entry] : state->pending) {
      pending.push_back(ip);
    }
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(std::vector<std::string>(state->propagated.begin(), state->propagated.end()), c.propagated);
  }
}

}  // namespace
}  // namespace quellis
