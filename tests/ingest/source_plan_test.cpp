/*
 * Checks plan_sources, which turns the configured collectors and facts about the host into a list
 * of files to follow, plus whether the journal serves auth. The table drives it with a hand-made
 * map from path to file identity. Two paths sharing an identity stand for a symlink, and a null
 * identity stands for a missing file. The last test builds that map from disk with look_up_files
 * instead.
 */
#include "ingest/source_plan.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quellis {
namespace {

// A file collector entry, labelled "auth" and enabled unless told otherwise.
CollectorConfig file(std::string path, std::string label = "auth", bool enabled = true) {
  CollectorConfig c;
  c.path = std::move(path);
  c.source_type = std::move(label);
  c.enabled = enabled;
  return c;
}

CollectorConfig journald(bool enabled) {
  CollectorConfig c;
  c.type = "journald";
  c.services = {"sshd"};
  c.enabled = enabled;
  return c;
}

TEST(PlanSourcesTest, OneReaderPerFileAndTheJournalOrFilesDecidedHere) {
  // Each constant is a distinct identity. /srv/link-to-app shares APP's, which is how the table
  // models a symlink to app.log.
  const FileId AUTH{1, 10}, SECURE{1, 11}, APP{1, 12}, ACCESS{1, 13};
  const std::map<std::string, std::optional<FileId>> host = {
      {"/var/log/auth.log", AUTH},  {"/var/log/secure", SECURE},        {"/var/log/app.log", APP},
      {"/srv/link-to-app", APP},    {"/var/log/nginx/access.log", ACCESS}, {"/var/log/gone.log", std::nullopt}};
  const std::map<std::string, std::optional<FileId>> bare = {{"/var/log/app.log", APP}};
  struct Case {
    std::string_view name;
    std::vector<CollectorConfig> collectors;
    bool journal;
    std::map<std::string, std::optional<FileId>> files;
    SourcePlan want;
  };
  // With no journal, the plan adds the first existing auth candidate and the nginx access log,
  // labelled "web", to the configured files. Duplicates by path or by identity keep the first
  // entry and its label. A configured file with a null identity is still planned, but a candidate
  // path absent from the map is not. In the last case only /var/log/secure is in the map, so
  // neither /var/log/auth.log nor the access log is planned.
  const Case cases[] = {
      {"no journal: configured file, first auth candidate, access log",
       {file("/var/log/app.log")},
       false,
       host,
       {false, {{"/var/log/app.log", "auth"}, {"/var/log/auth.log", "auth"}, {"/var/log/nginx/access.log", "web"}}}},
      {"journal serves auth: only web files remain",
       {file("/var/log/app.log"), file("/var/log/nginx/access.log", "web")},
       true,
       host,
       {true, {{"/var/log/nginx/access.log", "web"}}}},
      {"journal turned off in the configuration: files",
       {journald(false), file("/var/log/app.log")},
       true,
       bare,
       {false, {{"/var/log/app.log", "auth"}}}},
      {"journal missing: fallback to files",
       {journald(true), file("/var/log/app.log")},
       false,
       bare,
       {false, {{"/var/log/app.log", "auth"}}}},
      {"duplicate path read once",
       {file("/var/log/app.log"), file("/var/log/app.log", "web")},
       false,
       bare,
       {false, {{"/var/log/app.log", "auth"}}}},
      {"symlink to the same file read once",
       {file("/srv/link-to-app"), file("/var/log/app.log")},
       false,
       {{"/srv/link-to-app", APP}, {"/var/log/app.log", APP}},
       {false, {{"/srv/link-to-app", "auth"}}}},
      {"configured path equal to the candidate: one reader",
       {file("/var/log/auth.log")},
       false,
       host,
       {false, {{"/var/log/auth.log", "auth"}, {"/var/log/nginx/access.log", "web"}}}},
      {"disabled file not read, nor its candidate replacement",
       {file("/var/log/auth.log", "auth", false)},
       false,
       host,
       {false, {{"/var/log/nginx/access.log", "web"}}}},
      {"disabled through a symlink: the file itself not read",
       {file("/srv/link-to-app", "auth", false), file("/var/log/app.log")},
       false,
       host,
       {false, {{"/var/log/auth.log", "auth"}, {"/var/log/nginx/access.log", "web"}}}},
      {"configured file absent: planned, read when it appears",
       {file("/var/log/gone.log")},
       false,
       bare,
       {false, {{"/var/log/gone.log", "auth"}}}},
      {"no candidates and no collectors: nothing",
       {},
       false,
       {},
       {false, {}}},
      {"second candidate when the first is absent",
       {},
       false,
       {{"/var/log/secure", SECURE}},
       {false, {{"/var/log/secure", "auth"}}}},
  };
  // Disabling /var/log/auth.log leaves out /var/log/secure as well, although both exist on the
  // host. Disabling a symlink also blocks the file it shares an identity with.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_sources(c.collectors, HostFacts{c.journal, c.files}), c.want);
  }
}

TEST(PlanSourcesTest, LooksUpIdentitiesOnDiskSoASymlinkIsTheSameFile) {
  test::TempDir dir;
  const auto real = dir.path() / "var/log/app.log";
  std::filesystem::create_directories(real.parent_path());
  std::ofstream(real) << "x\n";
  const auto link = dir.path() / "link.log";
  std::filesystem::create_symlink(real, link);
  const std::vector<CollectorConfig> collectors = {file(link.string()), file(real.string())};
  const Root root(dir.path());
  // look_up_files reads identities under root, so the symlink and its target resolve to one file.
  // Only the first-listed path, the link, is kept.
  const SourcePlan plan = plan_sources(collectors, HostFacts{false, look_up_files(collectors, root)}, root);
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_EQ(plan.files[0].path, link.string());
}

}  // namespace
}  // namespace quellis
