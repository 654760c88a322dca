#include "glimmerbox/screen/snapshot_writer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::screen {
namespace {

using glimmerbox::test::at;

TEST(SnapshotWriter, NamesFilesByUtcDayMillisecondsAndMonitor) {
  SnapshotWriter writer("/data/dir/data");
  EXPECT_EQ(writer.path_for(at("2026-12-16T00:00:00.123Z"), 1), "/data/dir/data/2026-12-16/1797379200123_m1.jpg");
  EXPECT_EQ(writer.path_for(at("2026-12-15T23:59:59.999Z"), 2).parent_path().filename(), "2026-12-15");
  EXPECT_EQ(writer.path_for(at("2026-12-16T00:00:00.000Z"), 2).parent_path().filename(), "2026-12-16");
}

TEST(SnapshotWriter, WritesADecodableFullColourJpegAndCreatesFolders) {
  test::TempDir dir("gb-snap");
  SnapshotWriter writer(dir.path() / "not-yet" / "data");
  RgbaImage image(33, 17, 200, 30, 90);
  auto path = writer.write(image, at("2026-12-16T10:00:00Z"), 3);
  ASSERT_TRUE(path) << path.error().message;
  const std::string bytes = test::read_file(*path);
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(bytes.substr(6, 4), "JFIF");
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, subsampling = -1, colourspace = -1;
  ASSERT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h,
                                &subsampling, &colourspace),
            0);
  tjDestroy(handle);
  EXPECT_EQ(w, 33);
  EXPECT_EQ(h, 17);
  EXPECT_EQ(subsampling, TJSAMP_444);
  EXPECT_EQ(colourspace, TJCS_YCbCr);
}

TEST(SnapshotWriter, RefusesEmptyImagesWithoutLeavingAFile) {
  test::TempDir dir("gb-snap");
  SnapshotWriter writer(dir.path());
  auto path = writer.write(RgbaImage(0, 10), at("2026-12-16T10:00:00Z"), 1);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "cannot encode a 0x10 image as JPEG");
  EXPECT_FALSE(std::filesystem::exists(writer.path_for(at("2026-12-16T10:00:00Z"), 1)));
}

// Snapshots land only inside the data directory: a link planted at its "data" folder or at a
// day folder is refused, and nothing is written where it points.
TEST(SnapshotWriter, ALinkedRecordingOrDayFolderIsRefused) {
  test::TempDir dir("gb-snap");
  const std::filesystem::path data_dir = dir.path() / "data-dir";
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(data_dir);
  std::filesystem::create_directories(outside);
  SnapshotWriter writer(data_dir / "data");
  const auto t = at("2026-12-16T10:00:00Z");
  const RgbaImage image(8, 8, 10, 20, 30);
  for (const std::filesystem::path& link : {data_dir / "data", data_dir / "data" / "2026-12-16"}) {
    std::filesystem::remove_all(data_dir / "data");
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(outside, link);
    auto path = writer.write(image, t, 1);
    ASSERT_FALSE(path) << link;
    EXPECT_EQ(path.error().code, base::ErrorCode::kPermissionDenied) << path.error().message;
    EXPECT_NE(path.error().message.find(link.string() + " is not a real folder inside " + data_dir.string()),
              std::string::npos)
        << path.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << link;
  }
}

}  // namespace
}  // namespace glimmerbox::screen
