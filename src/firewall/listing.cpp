#include "firewall/listing.hpp"

#include "common/text.hpp"

namespace quellis {

std::vector<std::string> listing_lines(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line(text.data() + start, end - start);
    if (!last && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      const std::size_t n = unicode_space_len(line.substr(i));
      if (n == 0) {
        break;
      }
      i += n;
    }
    const std::size_t start = i;
    while (i < line.size() && unicode_space_len(line.substr(i)) == 0) {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

std::vector<std::string> parse_nft_blocked(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& line : listing_lines(output)) {
    if (line.find("saddr") == std::string::npos || line.find("drop") == std::string::npos) {
      continue;
    }
    const auto fields = split_fields(line);
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "saddr") {
        out.emplace_back(fields[i + 1]);
      }
    }
  }
  return out;
}

std::vector<std::string> parse_nft_handles(std::string_view output, std::string_view address) {
  std::vector<std::string> handles;
  for (const auto& line : listing_lines(output)) {
    const auto fields = split_fields(line);
    bool names_address = false;
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "saddr" && fields[i + 1] == address) {
        names_address = true;
        break;
      }
    }
    const std::size_t at = line.rfind("handle");
    if (!names_address || at == std::string::npos) {
      continue;
    }
    handles.emplace_back(trim_unicode(std::string_view(line).substr(at + 6)));
  }
  return handles;
}

std::vector<std::string> parse_iptables_blocked(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& line : listing_lines(output)) {
    if (line.find("DROP") == std::string::npos) {
      continue;
    }
    const auto fields = split_fields(line);
    if (fields.size() >= 4) {
      out.emplace_back(fields[3]);
    }
  }
  return out;
}

}  // namespace quellis
