#include "glimmerbox/core/pipes/sync_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/core/pipes/pipe_config.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using base::Timestamp;
using glimmerbox::test::read_file;
using glimmerbox::test::TempDir;
using Kind = PipeSyncAction::Kind;
using namespace std::chrono_literals;

using glimmerbox::test::at;

const Timestamp kNow = at("2026-06-01T12:00:00Z");

SyncedPipe pipe_at(std::string_view modified, std::string_view by, std::string_view text = "---\nschedule: daily\n---\nx\n") {
  return SyncedPipe{std::string(text), std::string(modified), std::string(by)};
}

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(MergePipeManifests, DecidesEachName) {
  struct Case {
    std::string what;
    std::optional<SyncedPipe> local;
    std::optional<std::string> local_tombstone;
    std::optional<SyncedPipe> remote;
    std::optional<std::string> remote_tombstone;
    Kind kind;
    std::optional<std::string> result_by;         // last_modified_by of the pipe kept, if one is
    std::optional<std::string> result_tombstone;  // the tombstone kept, if one is
  };
  const std::string t = "2026-05-01T10:00:00+00:00";
  const std::vector<Case> cases = {
      {"equal times keep local", pipe_at(t, "L"), {}, pipe_at(t, "R"), {}, Kind::kSkipped, "L", {}},
      {"later by a nanosecond", pipe_at(t, "L"), {}, pipe_at("2026-05-01T10:00:00.000000001Z", "R"), {},
       Kind::kUpdated, "R", {}},
      {"other offset, same instant", pipe_at(t, "L"), {}, pipe_at("2026-05-01T12:00:00+02:00", "R"), {},
       Kind::kSkipped, "L", {}},
      {"remote time unreadable", pipe_at(t, "L"), {}, pipe_at("yesterday", "R"), {}, Kind::kSkipped, "L", {}},
      {"local time unreadable", pipe_at("junk", "L"), {}, pipe_at(t, "R"), {}, Kind::kUpdated, "R", {}},
      {"only local", pipe_at(t, "L"), {}, {}, {}, Kind::kSkipped, "L", {}},
      {"only remote", {}, {}, pipe_at(t, "R"), {}, Kind::kImported, "R", {}},
      {"remote tombstone later", pipe_at(t, "L"), {}, pipe_at(t, "R"), "2026-05-02T00:00:00Z", Kind::kDeleted, {},
       "2026-05-02T00:00:00Z"},
      {"remote tombstone equal", pipe_at(t, "L"), {}, {}, t, Kind::kSkipped, "L", {}},
      {"local tombstone later", {}, "2026-05-02T00:00:00Z", pipe_at(t, "R"), {}, Kind::kSkipped, {},
       "2026-05-02T00:00:00Z"},
      {"local tombstone equal", {}, t, pipe_at(t, "R"), {}, Kind::kImported, "R", {}},
      {"remote tombstone and pipe, none here", {}, {}, pipe_at(t, "R"), "2026-05-09T00:00:00Z", Kind::kImported, "R",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeSyncManifest local = PipeSyncManifest::make("L", kNow);
    PipeSyncManifest remote = PipeSyncManifest::make("R", kNow);
    if (c.local) local.pipes["p"] = *c.local;
    if (c.local_tombstone) local.tombstones["p"] = *c.local_tombstone;
    if (c.remote) remote.pipes["p"] = *c.remote;
    if (c.remote_tombstone) remote.tombstones["p"] = *c.remote_tombstone;
    const PipeSyncMerge merge = merge_pipe_manifests(local, remote, "L", kNow);
    ASSERT_EQ(merge.actions.size(), 1u);
    EXPECT_EQ(merge.actions[0], (PipeSyncAction{c.kind, "p"}));
    if (c.result_by) {
      ASSERT_TRUE(merge.manifest.pipes.contains("p"));
      EXPECT_EQ(merge.manifest.pipes.at("p").last_modified_by, *c.result_by);
    } else {
      EXPECT_FALSE(merge.manifest.pipes.contains("p"));
    }
    if (c.result_tombstone) {
      EXPECT_EQ(merge.manifest.tombstones.at("p"), *c.result_tombstone);
    } else {
      EXPECT_FALSE(merge.manifest.tombstones.contains("p"));
    }
    EXPECT_EQ(merge.manifest.last_updated_by, "L");
    EXPECT_EQ(merge.manifest.last_updated_at, base::format_rfc3339(kNow));
  }
}

TEST(MergePipeManifests, CarriesTombstonesForThirtyDays) {
  PipeSyncManifest local = PipeSyncManifest::make("L", kNow);
  PipeSyncManifest remote = PipeSyncManifest::make("R", kNow);
  remote.tombstones["young"] = base::format_rfc3339(kNow - 2591999s);
  remote.tombstones["old"] = base::format_rfc3339(kNow - 2592000s);
  remote.tombstones["future"] = "2027-01-01T00:00:00Z";
  remote.tombstones["unreadable"] = "soon";
  remote.tombstones["both"] = "2026-05-30T00:00:00Z";
  local.tombstones["both"] = "2026-05-20T00:00:00Z";
  remote.tombstones["kept"] = "2026-05-30T00:00:00Z";  // a pipe of this name outranks it
  local.pipes["kept"] = pipe_at("2026-05-31T00:00:00Z", "L");
  const PipeSyncMerge merge = merge_pipe_manifests(local, remote, "L", kNow);
  const std::map<std::string, std::string> expected = {
      {"young", base::format_rfc3339(kNow - 2591999s)},
      {"future", "2027-01-01T00:00:00Z"},
      {"both", "2026-05-20T00:00:00Z"},
  };
  EXPECT_EQ(merge.manifest.tombstones, expected);
  EXPECT_TRUE(merge.manifest.pipes.contains("kept"));
}

TEST(PipeSyncManifestJson, RoundTripAndReading) {
  PipeSyncManifest m = PipeSyncManifest::make("machine \"1\"", kNow);
  m.schema_version = 7;
  m.pipes["a b"] = pipe_at("2026-01-01T00:00:00.5+00:00", "x", "---\nschedule: \"é\\n\"\n---\n\tbody\n");
  m.tombstones["gone"] = "2026-01-02T00:00:00+00:00";
  const std::string text = m.serialize();
  EXPECT_TRUE(text.starts_with(R"({"schema_version":7,"last_updated_by":"machine \"1\"","last_updated_at":)")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(PipeSyncManifest::deserialize(text).value(), m);

  struct Case {
    std::string json;
    std::string error;  // substring; empty when it reads
  };
  const std::string head = R"("schema_version":1,"last_updated_by":"m","last_updated_at":"t")";
  const std::string pipe = R"({"raw_content":"c","last_modified":"t","last_modified_by":"m"})";
  const std::vector<Case> cases = {
      {"{" + head + R"(,"pipes":{}})", ""},
      {"{" + head + R"(,"pipes":{},"extra":[{"x":1,"x":2}]})", ""},
      {"{" + head + R"(,"pipes":{"p":)" + pipe + R"(,"p":)" + pipe + "}}", ""},
      {"{" + head + "}", "missing field `pipes`"},
      {"{" + head + R"(,"pipes":{},"schema_version":2})", "duplicate field `schema_version`"},
      {"{" + head + R"(,"pipes":{"p":{"raw_content":"c","raw_content":"d","last_modified":"t","last_modified_by":"m"}}})",
       "duplicate field `raw_content`"},
      {"{" + head + R"(,"pipes":{"p":{"raw_content":"c","last_modified":"t"}}})", "missing field `last_modified_by`"},
      {R"({"schema_version":-1,"last_updated_by":"m","last_updated_at":"t","pipes":{}})", "expected u32"},
      {R"({"schema_version":4294967296,"last_updated_by":"m","last_updated_at":"t","pipes":{}})", "expected u32"},
      {R"({"schema_version":1.0,"last_updated_by":"m","last_updated_at":"t","pipes":{}})", "expected u32"},
      {"{" + head + R"(,"pipes":{}} x)", "parse error"},
      {"{" + head + R"(,"pipes":{},"tombstones":{"g":5}})", "tombstones.g"},
      {"[]", "expected struct PipeSyncManifest"},
      {"{" + head + R"(,"pipes":{},"extra":)" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = PipeSyncManifest::deserialize(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(r->tombstones.empty());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

TEST(BuildLocalPipeManifest, TakesValidPipesWithTheirFileTimes) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pipes";
  const std::string good = "---\nschedule: daily\n---\nGood.\n";
  write_file(dir / "good" / "pipe.md", good);
  write_file(dir / "no-md" / "notes.txt", "x");
  write_file(dir / "plain-file", "x");
  write_file(dir / "bad-front" / "pipe.md", "no front matter");
  write_file(dir / "bad-utf8" / "pipe.md", "---\nschedule: daily\n---\n\xff\n");
  const Timestamp modified = at("2026-05-20T08:00:00.123456789Z");
  ASSERT_TRUE(record_pipe_tombstone(dir, "gone", at("2026-05-25T00:00:00Z")).has_value());
  ASSERT_TRUE(record_pipe_tombstone(dir, "good", at("2026-05-25T00:00:00Z")).has_value());  // recreated since
  // Written after the tombstones so the file's time is the one set here.
  const std::vector<std::string> applied_errors = apply_pipe_manifest(
      [&] {
        PipeSyncManifest m = PipeSyncManifest::make("x", kNow);
        m.pipes["good"] = SyncedPipe{good, base::format_rfc3339(modified), "x"};
        return m;
      }(),
      {PipeSyncAction{Kind::kUpdated, "good"}}, dir);
  ASSERT_TRUE(applied_errors.empty());

  const PipeSyncManifest m = build_local_pipe_manifest(dir, "me", kNow);
  ASSERT_EQ(m.pipes.size(), 1u);
  EXPECT_EQ(m.pipes.at("good"), (SyncedPipe{good, "2026-05-20T08:00:00.123456789+00:00", "me"}));
  EXPECT_EQ(m.tombstones, (std::map<std::string, std::string>{{"gone", "2026-05-25T00:00:00+00:00"}}));
  EXPECT_EQ(m.last_updated_by, "me");

  EXPECT_TRUE(build_local_pipe_manifest(tmp.path() / "missing", "me", kNow).pipes.empty());
  // Tombstones older than 30 days are no longer carried.
  EXPECT_TRUE(build_local_pipe_manifest(dir, "me", at("2026-06-30T00:00:00Z")).tombstones.empty());
}

TEST(ApplyPipeManifest, WritesDeletesAndRefusesForeignNamesAndTextsThatDoNotRead) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pipes";
  write_file(dir / "doomed" / "pipe.md", "x");
  write_file(dir / "doomed" / "logs" / "1.json", "{}");
  write_file(dir / "updated" / "pipe.md", "---\nschedule: daily\nenabled: false\n---\nold\n");
  write_file(dir / "updated" / "output" / "keep.md", "kept");
  PipeSyncManifest merged = PipeSyncManifest::make("me", kNow);
  const std::string loose = "---\nschedule:   'every 1h'\nenabled: false\n---\n  Prompt.  \n";
  // Imported pipes arrive switched off, whatever the other device had.
  merged.pipes["imported"] = pipe_at("2026-05-01T00:00:00Z", "R", "---\nschedule:   'every 1h'\nenabled: true\n---\n  Prompt.  \n");
  merged.pipes["broken"] = pipe_at("2026-05-01T00:00:00Z", "R", "not a pipe");
  merged.pipes["updated"] = pipe_at("2026-05-03T00:00:00Z", "R", loose);
  merged.pipes["../escape"] = pipe_at("2026-05-01T00:00:00Z", "R", loose);
  merged.pipes["a/b"] = pipe_at("2026-05-01T00:00:00Z", "R", loose);
  // Written, these would be listed and never run, or end the reader.
  merged.pipes["noon"] = pipe_at("2026-05-01T00:00:00Z", "R", "---\ntime_range: noon\n---\nx\n");
  merged.pipes["loop"] = pipe_at("2026-05-01T00:00:00Z", "R", "---\na: &a [*a]\n---\nx\n");
  const std::vector<PipeSyncAction> actions = {
      {Kind::kDeleted, "doomed"},   {Kind::kDeleted, "never-here"}, {Kind::kImported, "imported"},
      {Kind::kImported, "broken"},  {Kind::kUpdated, "updated"},    {Kind::kImported, "../escape"},
      {Kind::kDeleted, ".."},       {Kind::kImported, "a/b"},       {Kind::kSkipped, "whatever"},
      {Kind::kImported, "missing-from-manifest"}, {Kind::kImported, "noon"}, {Kind::kImported, "loop"},
  };
  const std::vector<std::string> errors = apply_pipe_manifest(merged, actions, dir);

  EXPECT_FALSE(fs::exists(dir / "doomed"));
  EXPECT_EQ(read_file(dir / "imported" / "pipe.md"), "---\nschedule: every 1h\nenabled: false\n---\n\nPrompt.\n");
  // An update that leaves this device's settings as they were is written as it was sent.
  EXPECT_EQ(read_file(dir / "updated" / "pipe.md"), loose);
  EXPECT_EQ(read_file(dir / "updated" / "output" / "keep.md"), "kept");
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(tmp.path() / "pipes"));
  EXPECT_FALSE(fs::exists(dir / "missing-from-manifest"));
  for (const char* refused : {"broken", "noon", "loop"}) EXPECT_FALSE(fs::exists(dir / refused)) << refused;
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "pipe 'broken' not taken from sync: pipe.md must start with --- (YAML front-matter)",
                        "refused pipe name '../escape': not a single folder name",
                        "refused pipe name '..': not a single folder name",
                        "refused pipe name 'a/b': not a single folder name",
                        "pipe 'noon' not taken from sync: invalid time_range 'noon' (expected HH:MM-HH:MM)",
                        "pipe 'loop' not taken from sync: front matter holds an alias inside the very node it names, "
                        "which would repeat for ever at line 2 column 8",
                    }));

  // Written files carry the manifest's time, not the time of the write.
  const PipeSyncManifest rebuilt = build_local_pipe_manifest(dir, "me", kNow);
  EXPECT_EQ(rebuilt.pipes.at("updated").last_modified, "2026-05-03T00:00:00+00:00");
  EXPECT_EQ(rebuilt.pipes.at("imported").last_modified, "2026-05-01T00:00:00+00:00");
}

// Another device's edit of a pipe this device has replaces its settings and prompt, but not
// whether it runs here nor what it may read here; the limits checked are the ones kept.
TEST(ApplyPipeManifest, AnUpdateKeepsThisDevicesEnabledStateAndLimits) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pipes";
  write_file(dir / "alpha" / "pipe.md",
             "---\nschedule: manual\nenabled: false\nallow_apps: [Slack]\ntime_range: 09:00-17:00\n"
             "days: mon,tue\nallow_raw_sql: false\nconnections: [email]\n---\nold prompt\n");
  write_file(dir / "beta" / "pipe.md", "---\nschedule: manual\nenabled: true\n---\nold\n");
  PipeSyncManifest merged = PipeSyncManifest::make("me", kNow);
  merged.pipes["alpha"] = pipe_at("2026-05-03T00:00:00Z", "A",
                                  "---\nschedule: every 2h\nenabled: true\ndeny_apps: [Mail]\ntime_range: noon\n"
                                  "connections: [email, slack]\nmodel: other-model\n---\nnew prompt\n");
  merged.pipes["beta"] = pipe_at("2026-05-03T00:00:00Z", "A", "---\nschedule: daily\nenabled: false\n---\nnew\n");
  const std::vector<std::string> errors =
      apply_pipe_manifest(merged, {{Kind::kUpdated, "alpha"}, {Kind::kUpdated, "beta"}}, dir);
  ASSERT_TRUE(errors.empty()) << errors[0];

  const auto alpha = parse_frontmatter(read_file(dir / "alpha" / "pipe.md"));
  ASSERT_TRUE(alpha.has_value()) << alpha.error().message;
  EXPECT_EQ(alpha->body, "new prompt");
  EXPECT_EQ(alpha->config.schedule, "every 2h");
  EXPECT_EQ(alpha->config.model, "other-model");
  EXPECT_FALSE(alpha->config.enabled);
  EXPECT_EQ(alpha->config.allow_apps, std::vector<std::string>{"Slack"});
  EXPECT_TRUE(alpha->config.deny_apps.empty());
  EXPECT_EQ(alpha->config.time_range, "09:00-17:00");
  EXPECT_EQ(alpha->config.days, "mon,tue");
  EXPECT_FALSE(alpha->config.allow_raw_sql);
  EXPECT_EQ(alpha->config.connections, std::vector<std::string>{"email"});
  // Switched off elsewhere, a pipe stays on here.
  const auto beta = parse_frontmatter(read_file(dir / "beta" / "pipe.md"));
  ASSERT_TRUE(beta.has_value());
  EXPECT_TRUE(beta->config.enabled);
  EXPECT_EQ(beta->config.schedule, "daily");
}

// Two devices and the cloud copy: a pipe deleted on one device is deleted on the other, and
// a pipe a sync wrote does not outrank a later edit made elsewhere.
TEST(PipeSync, DevicesConverge) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  const std::string v1 = "---\nschedule: daily\n---\nv1\n";
  const std::string v2 = "---\nschedule: daily\n---\nv2\n";

  auto sync = [&](const fs::path& device, const std::string& id, PipeSyncManifest& cloud_copy) {
    PipeSyncMerge m = merge_pipe_manifests(build_local_pipe_manifest(device, id, kNow), cloud_copy, id, kNow);
    EXPECT_TRUE(apply_pipe_manifest(m.manifest, m.actions, device).empty());
    cloud_copy = m.manifest;
    return m.actions;
  };

  // The cloud holds p and q at v1. A takes them over and edits q; only then does B take them
  // over, so B's files are written after A's edit.
  PipeSyncManifest cloud = PipeSyncManifest::make("A", at("2026-05-01T00:00:00Z"));
  cloud.pipes["p"] = pipe_at("2026-05-01T00:00:00Z", "A", v1);
  cloud.pipes["q"] = pipe_at("2026-05-01T00:00:00Z", "A", v1);
  sync(a, "A", cloud);
  write_file(a / "q" / "pipe.md", v2);
  sync(b, "B", cloud);
  sync(a, "A", cloud);
  EXPECT_EQ(cloud.pipes.at("q").raw_content, v2);
  // B's copy of q, written by a sync, must not outrank A's edit; B's copy came in switched
  // off and stays so, whatever A's text says.
  const std::vector<PipeSyncAction> actions = sync(b, "B", cloud);
  EXPECT_NE(std::find(actions.begin(), actions.end(), PipeSyncAction{Kind::kUpdated, "q"}), actions.end());
  EXPECT_EQ(read_file(b / "q" / "pipe.md"), "---\nschedule: daily\nenabled: false\n---\n\nv2\n");
  EXPECT_EQ(cloud.pipes.at("q").raw_content, v2);

  // A deletes p; the next syncs remove it on B instead of bringing it back to A.
  fs::remove_all(a / "p");
  ASSERT_TRUE(record_pipe_tombstone(a, "p", kNow).has_value());
  sync(a, "A", cloud);
  EXPECT_FALSE(fs::exists(a / "p"));
  EXPECT_TRUE(cloud.tombstones.contains("p"));
  sync(b, "B", cloud);
  EXPECT_FALSE(fs::exists(b / "p"));
  sync(a, "A", cloud);
  EXPECT_FALSE(fs::exists(a / "p"));
  EXPECT_TRUE(fs::exists(b / "q" / "pipe.md"));
}

}  // namespace
}  // namespace glimmerbox::core::pipes
