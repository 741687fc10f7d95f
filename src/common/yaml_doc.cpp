#include "common/yaml_doc.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "common/text.hpp"

namespace quellis {
namespace {

// Thrown by the builder from inside yaml-cpp's parser and caught in parse_yaml_document.
struct DocumentError {
  std::size_t line;
  std::string message;
};

std::size_t line_of(const YAML::Mark& mark) { return mark.is_null() ? 0 : static_cast<std::size_t>(mark.line) + 1; }

// yaml-cpp writes the escapes "\N" (U+0085) and "\_" (U+00A0) as the single bytes 0x85
// and 0xA0 instead of their UTF-8 form; every other escape comes out as UTF-8. Since the
// text itself was checked to be UTF-8, such a stray byte can only come from those two
// escapes, and is written back as the character it stands for.
std::string scalar_text(const std::string& raw, const YAML::Mark& mark) {
  if (is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t len = utf8_sequence_len(std::string_view(raw).substr(i));
    if (len > 0) {
      out.append(raw, i, len);
      i += len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte != 0x85 && byte != 0xA0) throw DocumentError{line_of(mark), "scalar is not valid UTF-8"};
    out.push_back(static_cast<char>(0xC2));
    out.push_back(static_cast<char>(byte));
    ++i;
  }
  return out;
}

// Builds the tree from the parser's events, one open collection per level. Aliases become
// copies of the anchored node, which exists only once that node is complete: an alias met
// while its anchor is still open is a cycle, refused. The stack never exceeds the depth
// bound, so nothing here (nor any later walk of the tree) recurses without limit.
class TreeBuilder final : public YAML::EventHandler {
 public:
  std::optional<YamlNode> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    charge(1, mark);
    finish(leaf(YamlNode::Kind::Null, mark, "?", {}), anchor, m_nodes - 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (m_open_anchors.count(anchor) != 0) {
      throw DocumentError{line_of(mark), "alias refers to an enclosing anchor (a cycle)"};
    }
    const auto it = m_anchors.find(anchor);
    if (it == m_anchors.end()) {
      throw DocumentError{line_of(mark), "alias to an unknown anchor"};
    }
    charge(it->second.size, mark);
    add(YamlNode(it->second.node));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    charge(1, mark);
    finish(leaf(YamlNode::Kind::Scalar, mark, tag, scalar_text(value, mark)), anchor, m_nodes - 1);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Map, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YamlNode node;
    YAML::anchor_t anchor;
    std::size_t first_node;           // m_nodes when it opened
    std::optional<YamlNode> pending_key;  // a mapping's key waiting for its value
  };
  struct Anchored {
    YamlNode node;
    std::size_t size;
  };

  static YamlNode leaf(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
                       std::string text) {
    YamlNode node;
    node.kind = kind;
    node.tag = tag;
    node.text = std::move(text);
    node.line = line_of(mark);
    node.column = mark.is_null() ? 0 : static_cast<std::size_t>(mark.column) + 1;
    return node;
  }

  void charge(std::size_t nodes, const YAML::Mark& mark) {
    if (nodes > YAML_MAX_NODES - m_nodes) {
      throw DocumentError{line_of(mark), fmt::format("document too large (more than {} nodes)", YAML_MAX_NODES)};
    }
    m_nodes += nodes;
  }

  void open(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    if (m_stack.size() >= YAML_MAX_DEPTH) {
      throw DocumentError{line_of(mark), fmt::format("nested deeper than {} levels", YAML_MAX_DEPTH)};
    }
    charge(1, mark);
    m_stack.push_back(Open{leaf(kind, mark, tag, {}), anchor, m_nodes - 1, std::nullopt});
    if (anchor != YAML::NullAnchor) m_open_anchors.insert(anchor);
  }

  void close() {
    Open done = std::move(m_stack.back());
    m_stack.pop_back();
    if (done.anchor != YAML::NullAnchor) m_open_anchors.erase(done.anchor);
    finish(std::move(done.node), done.anchor, done.first_node);
  }

  // A complete node: kept for later aliases when anchored (the copies count against the
  // node budget too, so nested anchors cannot multiply memory), then placed in its parent.
  void finish(YamlNode node, YAML::anchor_t anchor, std::size_t first_node) {
    if (anchor != YAML::NullAnchor) {
      const std::size_t size = m_nodes - first_node;
      if (size > YAML_MAX_NODES - m_anchored_nodes) {
        throw DocumentError{node.line, "too many anchored nodes"};
      }
      m_anchored_nodes += size;
      m_anchors.insert_or_assign(anchor, Anchored{node, size});
    }
    add(std::move(node));
  }

  void add(YamlNode node) {
    if (m_stack.empty()) {
      root = std::move(node);
      return;
    }
    Open& parent = m_stack.back();
    if (parent.node.kind == YamlNode::Kind::Sequence) {
      parent.node.items.push_back(std::move(node));
    } else if (!parent.pending_key) {
      parent.pending_key = std::move(node);
    } else {
      parent.node.entries.push_back(YamlEntry{std::move(*parent.pending_key), std::move(node)});
      parent.pending_key.reset();
    }
  }

  std::vector<Open> m_stack;
  std::set<YAML::anchor_t> m_open_anchors;
  std::map<YAML::anchor_t, Anchored> m_anchors;
  std::size_t m_nodes = 0;
  std::size_t m_anchored_nodes = 0;
};

// Takes a second document's events without keeping them.
class Discard final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::string located(std::string_view name, std::size_t line, std::string_view message) {
  return line == 0 ? fmt::format("{}: {}", name, message) : fmt::format("{}:{}: {}", name, line, message);
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const YamlNode* YamlNode::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const YamlEntry& entry : entries) {
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

Result<std::optional<YamlNode>> parse_yaml_document(std::string_view text, std::string_view name) {
  if (!is_valid_utf8(text)) {
    return fail("{}: not valid UTF-8 text", name);
  }
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    if (!parser.HandleNextDocument(builder)) {
      return std::optional<YamlNode>();
    }
    // Asked once only: yaml-cpp makes endless empty documents of a stray "," at the top
    // level without consuming it, so "how many documents" is never counted to the end.
    Discard discard;
    if (parser.HandleNextDocument(discard)) {
      return fail("{}: holds more than one YAML document", name);
    }
    if (!builder.root) {
      return std::optional<YamlNode>();
    }
    return std::optional<YamlNode>(std::move(*builder.root));
  } catch (const DocumentError& e) {
    return tl::unexpected(Error{located(name, e.line, e.message)});
  } catch (const YAML::Exception& e) {
    return tl::unexpected(Error{located(name, line_of(e.mark), e.msg)});
  } catch (const std::exception& e) {
    return tl::unexpected(Error{located(name, 0, e.what())});
  }
}

std::string_view yaml_kind_name(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::Sequence: return "a sequence";
    case YamlNode::Kind::Map: return "a mapping";
    case YamlNode::Kind::Scalar: return "text";
    case YamlNode::Kind::Null: return "null";
  }
  return "null";
}

std::optional<bool> yaml_bool(const YamlNode& node) {
  if (!node.is_plain()) return std::nullopt;
  const std::string& s = node.text;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> yaml_u64(const YamlNode& node) {
  if (!node.is_plain()) return std::nullopt;
  std::string_view s = node.text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || !is_dec(s.front()) || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> yaml_u32(const YamlNode& node) {
  const auto v = yaml_u64(node);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> yaml_i64(const YamlNode& node) {
  if (!node.is_plain()) return std::nullopt;
  std::string_view s = node.text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> yaml_i32(const YamlNode& node) {
  const auto v = yaml_i64(node);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

std::optional<double> yaml_f64(const YamlNode& node) {
  if (!node.is_plain()) return std::nullopt;
  const std::string& s = node.text;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // strtod would also take "inf", "0x1p3" and friends; YAML does not.
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (!is_dec(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno != 0) return std::nullopt;
  return v;
}

}  // namespace quellis
