// What a killed engine leaves of its recordings, and a full disk, through the harness: the next
// start gives a whole audio chunk its row and removes what is half-written (audio, compaction
// and import leftovers); on a full disk /health says so, capture and audio pause and resume by
// themselves once space is back, and the database stays sound; an /add the full disk refuses
// leaves no row.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/audio/unencoded_segments.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/pulse_daemon.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "../support/grey_jpeg.h"
#include "support/harness.h"

// Named, not anonymous: the test sources are compiled in unity batches.
namespace leftovers_e2e {

namespace fs = std::filesystem;
namespace base = glimmerbox::base;
using namespace std::chrono_literals;
using glimmerbox::test::EngineHarness;
using glimmerbox::test::http_request;
using nlohmann::json;

std::string sqlite(const fs::path& db, const std::string& sql) {
  const std::string script = std::string(".load ") + GLIMMERBOX_SQLITE_VEC_PATH + "\n.load " +
                             GLIMMERBOX_SQLITE_EXT_PATH + "\n" + sql + "\n";
  auto out = glimmerbox::test::run_sqlite3_script(db, script);
  return out.out + out.err;
}

// Three seconds of a tone encoded as the audio chunks are; `faststart` false puts the index at
// the end, so that the file's first half is what an encoder killed mid-way leaves.
void encode_tone(const fs::path& out, bool faststart = true) {
  base::ProcessOptions options;
  options.program = "ffmpeg";
  options.args = {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "1",
                  "-ar", "16000", "-c:a", "aac", "-b:a", "64k"};
  if (faststart) options.args.insert(options.args.end(), {"-movflags", "+faststart"});
  options.args.insert(options.args.end(), {"-f", "mp4", out.string()});
  auto ran = base::run_process(options, 60s);
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().message);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

json health(unsigned short port) {
  const auto reply = http_request(port, "GET", "/health?timezone=utc");
  if (reply.status != 200) return json::object();
  return json::parse(reply.body, nullptr, false);
}

// Leftovers of every kind a kill leaves, put in place while no engine runs; the next start
// settles each one and touches nothing else.
TEST(EngineLeftoversE2e, TheNextStartRecoversWholeAudioAndRemovesWhatIsHalfWritten) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe", "sqlite3");
  glimmerbox::test::TempDir dir("gb-leftovers");
  const std::vector<std::string> args = {"--disable-vision", "--disable-audio"};
  { EngineHarness first(dir.path(), args); }  // makes the database
  const fs::path media = dir.path() / "data";
  const fs::path whole_temp = media / "Microphone (input)_2026-01-02_03-04-05.mp4.encoding";
  const fs::path whole_named = media / "Speakers (output)_2026-01-02_03-04-06.mp4";
  const fs::path cut = media / "Microphone (input)_2026-01-02_03-04-07.mp4.encoding";
  const fs::path compacting = media / "2026-01-02" / "compact_monitor_1_1767323045000.mp4.encoding";
  const fs::path compacted = media / "2026-01-02" / "compact_monitor_1_1767323046000.mp4";
  const fs::path imported = media / "import_2026-01-02T03-04-05_0123456789abcdef.mp4";
  const fs::path imported_with_row = media / "import_2026-01-02T03-04-06_fedcba9876543210.mp4";
  const fs::path users_own = media / "holiday.mp4";
  // Killed while it stored a segment an earlier stop kept raw: the raw copy is stored again, so
  // the chunk it was encoding must not get a row as well.
  const fs::path stored_from_kept = media / "Microphone (input)_2026-01-02_03-04-08.mp4";
  glimmerbox::audio::AudioInput segment;
  segment.device = glimmerbox::audio::AudioDevice{"Microphone", glimmerbox::audio::DeviceType::kInput};
  segment.sample_rate = 16000;
  segment.channels = 1;
  segment.capture_timestamp = 1767323048;  // 2026-01-02T03:04:08Z
  segment.data = std::make_shared<const std::vector<float>>(16000, 0.1f);
  const auto kept = glimmerbox::audio::save_unencoded_segment(media, segment);
  ASSERT_TRUE(kept) << kept.error().message;
  encode_tone(stored_from_kept);
  encode_tone(whole_temp);
  encode_tone(whole_named);
  encode_tone(cut, /*faststart=*/false);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  for (const fs::path& video : {compacting, compacted, imported, imported_with_row, users_own}) {
    write_file(video, "not a finished video");
  }
  const std::string kept_row = sqlite(dir.path() / "db.sqlite",
                                      "INSERT INTO video_chunks (file_path, device_name) VALUES ('" +
                                          imported_with_row.string() + "', 'import');");
  ASSERT_EQ(kept_row, "");

  EngineHarness harness(dir.path(), args);
  const fs::path recovered = media / "Microphone (input)_2026-01-02_03-04-05.mp4";
  // The sweep runs in the background: settled once every leftover is gone or recovered.
  const auto settled = [&] {
    for (const fs::path& gone : {whole_temp, cut, compacting, compacted, imported, stored_from_kept}) {
      if (fs::exists(gone)) return false;
    }
    return sqlite(dir.path() / "db.sqlite", "SELECT count(*) FROM audio_chunks;") == "2\n";
  };
  EXPECT_TRUE(glimmerbox::test::wait_until(settled, 30s));
  EXPECT_TRUE(harness.stop());

  EXPECT_FALSE(fs::exists(whole_temp));
  EXPECT_TRUE(fs::exists(whole_named));
  for (const fs::path& gone : {cut, compacting, compacted, imported, stored_from_kept}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& stays : {imported_with_row, users_own, *kept}) EXPECT_TRUE(fs::exists(stays)) << stays;
  // Each whole file has exactly one row, at the time its name says; reconciliation transcribes
  // rows without a transcription, whatever wrote them.
  EXPECT_EQ(sqlite(dir.path() / "db.sqlite", "SELECT file_path, strftime('%Y-%m-%d %H:%M:%S', timestamp) FROM "
                                             "audio_chunks ORDER BY file_path;"),
            recovered.string() + "|2026-01-02 03:04:05\n" + whole_named.string() + "|2026-01-02 03:04:06\n");

  // A second start finds nothing left to do: no second row for the same file.
  { EngineHarness again(dir.path(), args); std::this_thread::sleep_for(3s); }
  EXPECT_EQ(sqlite(dir.path() / "db.sqlite", "SELECT count(*) FROM audio_chunks;"), "2\n");
}

// A real kill during a real encode: the encoder stand-in finishes the chunk and then lingers,
// as a slow encoder on a busy machine does, and the engine is killed meanwhile. The chunk has
// no row then; the next start gives it one.
TEST(EngineLeftoversE2e, AudioEncodedWhenTheEngineWasKilledGetsItsRowAtTheNextStart) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl", "ffmpeg", "ffprobe", "sqlite3");
  glimmerbox::test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  glimmerbox::test::TempDir dir("gb-killed-encode");
  const fs::path bin = dir.path() / "bin";
  const fs::path marker = dir.path() / "encoded";
  fs::create_directories(bin);
  const auto real_ffmpeg = glimmerbox::test::find_tool("ffmpeg");
  const auto real_ffprobe = glimmerbox::test::find_tool("ffprobe");
  ASSERT_TRUE(real_ffmpeg && real_ffprobe);
  {
    std::ofstream script(bin / "ffmpeg");
    script << "#!/bin/sh\n" << real_ffmpeg->string() << " \"$@\" || exit $?\n"
           << "echo $$ > " << marker.string() << "\nexec sleep 60\n";
  }
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  fs::create_symlink(*real_ffprobe, bin / "ffprobe");
  auto env = daemon.env();
  const char* path = std::getenv("PATH");
  env.emplace_back("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const std::vector<std::string> args = {"--disable-vision", "--audio-chunk-duration", "2"};

  std::optional<int> encoder;
  {
    EngineHarness harness(dir.path(), args, env);
    ASSERT_TRUE(glimmerbox::test::wait_until([&] { harness.drain(); return fs::exists(marker); }, 60s));
    ASSERT_TRUE(harness.child().kill(SIGKILL));
    (void)harness.child().wait(base::deadline_after(10s));
    std::string pid;
    std::ifstream(marker) >> pid;
    encoder = std::stoi(pid);
  }
  ASSERT_EQ(::kill(*encoder, SIGKILL), 0) << std::strerror(errno);  // the stand-in that outlived the engine
  std::vector<fs::path> unfinished;
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    if (entry.path().filename().string().ends_with(".mp4.encoding")) unfinished.push_back(entry.path());
  }
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(sqlite(dir.path() / "db.sqlite", "SELECT count(*) FROM audio_chunks;"), "0\n");

  const fs::path chunk = fs::path(unfinished[0]).replace_extension();  // without ".encoding"
  {
    EngineHarness harness(dir.path(), {"--disable-vision", "--disable-audio"});
    EXPECT_TRUE(glimmerbox::test::wait_until([&] { return fs::exists(chunk); }, 30s));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_FALSE(fs::exists(unfinished[0]));
  EXPECT_EQ(sqlite(dir.path() / "db.sqlite", "SELECT file_path FROM audio_chunks;"), chunk.string() + "\n");
}

// A small file system of its own for the data folder; unmounted with the fixture.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where, std::size_t megabytes) : where_(where) {
    fs::create_directories(where_);
    const std::string size = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, size.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// Writes until the file system refuses more (ENOSPC).
void fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(1 << 20, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

TEST(EngineLeftoversE2e, AFullDiskIsReportedSurvivedAndRecordingResumesOnceSpaceIsBack) {
  GLIMMERBOX_REQUIRE_TOOL("pulseaudio", "pactl", "Xvfb", "sqlite3");
  glimmerbox::test::TempDir dir("gb-full-disk");
  SmallDisk disk(dir.path() / "disk", 96);
  // A mount needs the right to mount (root in CI); without it the test cannot make a full disk.
  GLIMMERBOX_REQUIRE_PRESENT(disk.mounted(), "the right to mount a tmpfs (" + disk.error() + ")");
  glimmerbox::test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  const fs::path data = dir.path() / "disk" / "engine";
  EngineHarness harness(data, {"--audio-chunk-duration", "2", "--min-free-disk-mb", "16"}, daemon.env());
  // Recording first works: frames and chunks are written.
  ASSERT_TRUE(glimmerbox::test::wait_until([&] {
    harness.drain();
    const json h = health(harness.port());
    return h.value("frame_status", "") == "ok" && h.contains("disk") && h["disk"]["status"] == "ok" &&
           sqlite(data / "db.sqlite", "SELECT count(*) > 0 FROM audio_chunks;") == "1\n";
  }, 60s)) << health(harness.port()).dump();

  fill(dir.path() / "disk" / "filler");
  const auto filled = std::chrono::steady_clock::now();
  json h;
  ASSERT_TRUE(glimmerbox::test::wait_until([&] {
    harness.drain();
    h = health(harness.port());
    return h.contains("disk") && h["disk"]["status"] == "low";
  }, 20s)) << h.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - filled, 10s);
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["frame_status"], "disk_full");
  EXPECT_EQ(h["audio_status"], "disk_full");
  EXPECT_LT(h["disk"]["free_bytes"].get<std::uint64_t>(), std::uint64_t{16} << 20);
  EXPECT_EQ(h["disk"]["threshold_bytes"], std::uint64_t{16} << 20);
  EXPECT_NE(h["message"].get<std::string>().find("disk nearly full"), std::string::npos) << h["message"];
  // Segments keep coming while the disk is full: each is dropped and counted, none is stored.
  EXPECT_TRUE(glimmerbox::test::wait_until([&] {
    harness.drain();
    h = health(harness.port());
    return h.value("audio_pipeline", json::object()).value("chunks_dropped_disk_full", 0) >= 2;
  }, 30s)) << h.dump();
  EXPECT_EQ(h["audio_status"], "disk_full");

  const std::string chunks_before = sqlite(data / "db.sqlite", "SELECT count(*) FROM audio_chunks;");
  const auto freed_at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  fs::remove(dir.path() / "disk" / "filler");
  EXPECT_TRUE(glimmerbox::test::wait_until([&] {
    harness.drain();
    h = health(harness.port());
    return h.contains("disk") && h["disk"]["status"] == "ok" && h["audio_status"] != "disk_full" &&
           h["frame_status"] != "disk_full";
  }, 10s)) << h.dump();
  // Both record again by themselves: new chunks, and the screen is captured again (the idle
  // capture, overdue after the pause, comes within its 30-second interval).
  EXPECT_TRUE(glimmerbox::test::wait_until([&] {
    harness.drain();
    return sqlite(data / "db.sqlite", "SELECT count(*) FROM audio_chunks;") != chunks_before;
  }, 30s));
  EXPECT_TRUE(glimmerbox::test::wait_until([&] {
    harness.drain();
    const auto reply = http_request(harness.port(), "GET", "/vision/metrics");
    const json metrics = json::parse(reply.body, nullptr, false);
    return metrics.is_object() && metrics.value("last_capture_attempt_ts", std::uint64_t{0}) >= freed_at;
  }, 45s));
  EXPECT_TRUE(harness.stop());
  EXPECT_EQ(sqlite(data / "db.sqlite", "PRAGMA integrity_check;"), "ok\n");
}

// One /add is one transaction: a transcription refused half-way by a full disk (room for the
// chunk's row, not for its text) answers that the disk is full and leaves no row, not a chunk
// row without its transcription; with space back, the same request is stored whole.
TEST(EngineLeftoversE2e, AnAddRefusedHalfWayByAFullDiskLeavesNoRow) {
  GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  glimmerbox::test::TempDir dir("gb-add-full-disk");
  SmallDisk disk(dir.path() / "disk", 48);
  GLIMMERBOX_REQUIRE_PRESENT(disk.mounted(), "the right to mount a tmpfs (" + disk.error() + ")");
  const fs::path data = dir.path() / "disk" / "engine";
  EngineHarness harness(data, {"--disable-vision", "--disable-audio"});
  const auto add = [&](const std::string& text) {
    const json body = {{"device_name", "import"},
                       {"content", {{"content_type", "transcription"},
                                    {"data", {{"transcription", text}, {"transcription_engine", "outside"}}}}}};
    return http_request(harness.port(), "POST", "/add", body.dump(), {{"Content-Type", "application/json"}});
  };
  const auto rows = [&] {
    return sqlite(data / "db.sqlite",
                  "SELECT (SELECT count(*) FROM audio_chunks) || ' ' || (SELECT count(*) FROM audio_transcriptions);");
  };
  ASSERT_EQ(add("the first words arrive whole").status, 200u);
  ASSERT_EQ(rows(), "1 1\n");

  // A long text (several MB with its index) does not fit in what is left; a chunk row does.
  std::string long_text;
  for (int i = 0; long_text.size() < 1'500'000; ++i) long_text += "word" + std::to_string(i) + " ";
  write_file(dir.path() / "disk" / "spare", std::string(128 * 1024, 's'));
  fill(dir.path() / "disk" / "filler");
  fs::remove(dir.path() / "disk" / "spare");
  const auto refused = add(long_text);
  harness.drain();
  EXPECT_EQ(refused.status, 507u) << refused.body;
  EXPECT_NE(refused.body.find("the disk holding the data folder " + data.string() + " is full"), std::string::npos)
      << refused.body;
  EXPECT_EQ(rows(), "1 1\n") << "a refused /add left a row";

  fs::remove(dir.path() / "disk" / "filler");
  EXPECT_EQ(add(long_text).status, 200u);
  EXPECT_EQ(rows(), "2 2\n");
  EXPECT_TRUE(harness.stop());
  EXPECT_EQ(sqlite(data / "db.sqlite", "PRAGMA integrity_check;"), "ok\n");
}

// /add of a transcription and of frames on a disk full to its last byte: each answers 507 that
// the disk holding the data folder is full, naming it, instead of a 500 in the words of the
// database ("attempted to communicate with a crashed background worker") or of ffmpeg; once
// space is freed the same requests are stored.
TEST(EngineLeftoversE2e, AnAddOnAFullDiskSaysSoAndNamesTheDisk) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
  glimmerbox::test::TempDir dir("gb-add-full-disk");
  SmallDisk disk(dir.path() / "disk", 16);
  GLIMMERBOX_REQUIRE_PRESENT(disk.mounted(), "the right to mount a tmpfs (" + disk.error() + ")");
  const fs::path data = dir.path() / "disk" / "engine";
  EngineHarness harness(data, {"--disable-vision", "--disable-audio", "--min-free-disk-mb", "0"});
  fs::create_directories(data / "import");
  json frames = json::array();
  for (int i = 0; i < 3; ++i) {
    const fs::path image = data / "import" / ("shot" + std::to_string(i) + ".jpg");
    ASSERT_NO_FATAL_FAILURE(glimmerbox::test::write_grey_jpeg(image, static_cast<std::uint8_t>(40 + 80 * i)));
    frames.push_back({{"file_path", image.string()}, {"app_name", "Editor"}, {"window_name", "notes"}});
  }
  const json add_frames = {{"device_name", "cam"}, {"content", {{"content_type", "frames"}, {"data", frames}}}};
  const json add_text = {{"device_name", "headset"},
                         {"content",
                          {{"content_type", "transcription"},
                           {"data", {{"transcription", "said while the disk was full"}, {"transcription_engine", "t"}}}}}};
  const auto add = [&](const json& body) {
    return http_request(harness.port(), "POST", "/add", body.dump(), {{"Content-Type", "application/json"}});
  };

  fill(dir.path() / "disk" / "filler");
  // What a megabyte-sized write leaves: the last bytes.
  {
    std::ofstream tail(dir.path() / "disk" / "filler-tail", std::ios::binary);
    while (tail.put('x')) tail.flush();
  }
  for (const auto& [what, body] : {std::pair{"transcription", add_text}, std::pair{"frames", add_frames}}) {
    SCOPED_TRACE(what);
    const auto refused = add(body);
    harness.drain();
    EXPECT_EQ(refused.status, 507u) << refused.body;
    const std::string message = json::parse(refused.body, nullptr, false).value("error", "");
    EXPECT_NE(message.find("the disk holding the data folder " + data.string() + " is full"), std::string::npos)
        << refused.body;
  }

  fs::remove(dir.path() / "disk" / "filler");
  fs::remove(dir.path() / "disk" / "filler-tail");
  for (const json& body : {add_text, add_frames}) {
    const auto stored = add(body);
    EXPECT_EQ(stored.status, 200u) << stored.body;
    EXPECT_TRUE(json::parse(stored.body, nullptr, false).value("success", false)) << stored.body;
  }
  EXPECT_TRUE(harness.stop());
}

}  // namespace leftovers_e2e
