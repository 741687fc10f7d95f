#pragma once
// A recording runner that also keeps the batch files the firewall hands to "nft -f" and
// "ipset restore -file": the files are gone once the call returns, so their text is read
// at call time and the path in the argv is replaced by "<batch>".

#include <filesystem>
#include <string>
#include <vector>

#include "common/command_runner.hpp"
#include "common/fs.hpp"

namespace quellis::test {

class BatchRecorder final : public CommandRunner {
 public:
  explicit BatchRecorder(std::filesystem::path batch_dir) : m_dir(std::move(batch_dir)) {}

  tl::expected<CommandOutput, SpawnError> run(
      const std::vector<std::string>& argv,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override {
    std::vector<std::string> shown = argv;
    for (auto& arg : shown) {
      if (arg.rfind(m_dir.string() + "/", 0) == 0) {
        auto text = read_file(arg);
        batches.push_back(text ? *text : "<unreadable>");
        arg = "<batch>";
      }
    }
    return inner.run(shown, timeout);
  }

  RecordingCommandRunner inner;
  std::vector<std::string> batches;

 private:
  std::filesystem::path m_dir;
};

}  // namespace quellis::test
