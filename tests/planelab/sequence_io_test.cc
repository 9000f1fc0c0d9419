// The sequences' files: 16-bit PNG images read and written exactly, the intrinsics and their conventions,
// the directory layout read as the benchmarks distribute it, and the moments file.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "png_bytes_support.h"
#include "planarkit/lab/sequences/depth_png.h"
#include "planarkit/lab/sequences/intrinsics.h"
#include "planarkit/lab/sequences/moments_file.h"
#include "planarkit/lab/sequences/sequence_layout.h"
#include "planarkit/lab/sequences/sequence_render.h"

namespace planarkit::lab {
namespace {

using planelab_test::ScratchDir;
using planelab_test::WriteText;

using testing_support::MakeGrey16Png;
using testing_support::MakePng;

// Checks the readers and writers behind a sequence, from single depth images and camera parameters
// up to the directory listing and the moments file. Sound input is built by hand or written and
// read back, then compared by plain equality rather than within a tolerance. The refusal cases
// mostly put one fault into otherwise sound input and check where the error points: the file, the
// line or the field. PNG bytes go through this helper in binary mode, since a text stream may
// rewrite newline bytes inside an image.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream os(path, std::ios::binary);
  os.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Values whose two bytes differ, so that a swapped byte order shows, with zeros (no measurement) among them.
const std::vector<std::uint16_t> kValues = {0, 1, 0x0100, 0x1234, 0xff00, 0, 65535, 5000, 0x00ff, 0xabcd, 0, 2};

// PNG stores 16-bit samples high byte first, so 0x1234 is held as 12 34; a reader that took the
// low byte first would return 0x3412 and fail the comparison.
TEST(DepthPng, ReadsBigEndianSamplesExactlyAndKeepsZeros) {
  const std::vector<std::uint8_t> png = MakeGrey16Png(4, 3, kValues);
  const Expected<DepthImage> image = DecodeDepthPng(png.data(), png.size(), "hand.png");
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image.value().width, 4);
  EXPECT_EQ(image.value().height, 3);
  EXPECT_EQ(image.value().values, kValues);
  // Values run row by row, so this is element 2 · 4 + 1 = 9. Swapping the arguments would reach
  // element 1 · 4 + 2 = 6, which is 65535.
  EXPECT_EQ(image.value().at(1, 2), 0xabcd);  // column 1 of row 2
}

TEST(DepthPng, WrittenImagesReadBackExactly) {
  ScratchDir scratch;
  DepthImage image{4, 3, kValues};
  ASSERT_TRUE(WriteDepthPng(scratch.File("a.png"), image));
  const Expected<DepthImage> read = ReadDepthPng(scratch.File("a.png"));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read.value().values, kValues);
  // Every 16-bit value, in a 256 × 256 image.
  DepthImage all{256, 256, {}};
  // The counter is an int because a 16-bit one would wrap from 65535 to 0 and the loop would not
  // end. 256 · 256 = 65536 gives one pixel to each value.
  for (int value = 0; value < 65536; ++value) all.values.push_back(static_cast<std::uint16_t>(value));
  ASSERT_TRUE(WriteDepthPng(scratch.File("all.png"), all));
  EXPECT_EQ(ReadDepthPng(scratch.File("all.png")).value().values, all.values);
}

TEST(DepthPng, EveryBadInputIsAnErrorNamingTheFile) {
  ScratchDir scratch;
  const std::vector<std::uint8_t> good = MakeGrey16Png(4, 3, kValues);
  std::vector<std::uint8_t> bad_crc = good;
  bad_crc[40] ^= 0x55;  // inside the IDAT's data
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // MakePng takes width, height, bit depth, PNG colour type (0 grey, 2 RGB, 4 grey with alpha) and
  // the rows' raw bytes, so the six bytes of rgb16 are one pixel with samples 1, 2 and 3. Cutting
  // 20 bytes off the end removes the 12-byte IEND chunk, the 4-byte checksum before it and 4 bytes
  // of data; keeping the first 20 stops inside IHDR, just after the width.
  const std::vector<Case> cases = {
      {"grey8", MakePng(2, 1, 8, 0, {{1, 2}}), "8-bit grey"},
      {"rgb16", MakePng(1, 1, 16, 2, {{0, 1, 0, 2, 0, 3}}), "16-bit RGB"},
      {"greyalpha16", MakePng(1, 1, 16, 4, {{0, 1, 0, 2}}), "grey and alpha"},
      {"truncated_in_data", std::vector<std::uint8_t>(good.begin(), good.end() - 20), "bad PNG"},
      {"truncated_in_header", std::vector<std::uint8_t>(good.begin(), good.begin() + 20), "bad PNG"},
      {"corrupt", bad_crc, "bad PNG"},
      {"text", {'d', 'e', 'p', 't', 'h', ' ', 'm', 'a', 'p', 's', '\n'}, "not a PNG"},
      {"empty", {}, "not a PNG"},
  };
  for (const Case& c : cases) {
    const std::string path = scratch.File(c.name + ".png");
    WriteBytes(path, c.bytes);
    const Expected<DepthImage> image = ReadDepthPng(path);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().source, path) << c.name;
    EXPECT_NE(image.error().message.find(c.message), std::string::npos) << c.name << ": " << image.error().Text();
    EXPECT_EQ(image.error().Text().find('\n'), std::string::npos) << c.name;
  }
  const Expected<DepthImage> missing = ReadDepthPng(scratch.File("none.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), scratch.File("none.png") + ": missing file");
}

TEST(Intrinsics, PresetsAndNumbersWithTheRowsDownConvention) {
  const Expected<PinholeIntrinsics> fr3 = ParseIntrinsics("fr3", "--intrinsics");
  ASSERT_TRUE(fr3);
  EXPECT_EQ(fr3.value().fx, 535.4);
  EXPECT_EQ(fr3.value().fy, 539.2);
  EXPECT_EQ(fr3.value().cx, 320.1);
  EXPECT_EQ(fr3.value().cy, 247.6);
  // ICL-NUIM publishes fy = −480 for rows counted upwards; the preset and the numbers take it positive.
  for (const std::string text : {"icl", "481.2,-480,319.5,239.5", "481.2,480,319.5,239.5"}) {
    const Expected<PinholeIntrinsics> icl = ParseIntrinsics(text, "--intrinsics");
    ASSERT_TRUE(icl) << text;
    EXPECT_EQ(icl.value().fx, 481.2) << text;
    EXPECT_EQ(icl.value().fy, 480.0) << text;
    EXPECT_EQ(icl.value().cy, 239.5) << text;
  }
  // The sign is forgiven for fy only: −480 is accepted above, while a negative fx is refused, and
  // so is a zero in either. Exactly four numbers are needed, so a trailing comma that leaves the
  // fourth empty fails too.
  for (const std::string text : {"", "fr4", "1,2,3", "1,2,3,4,5", "0,1,2,3", "-1,1,2,3", "1,0,2,3", "a,b,c,d",
                                 "1,2,3,"}) {
    EXPECT_FALSE(ParseIntrinsics(text, "--intrinsics")) << text;
  }
}

// A pixel below the principal point looks down (+y in the camera frame), whatever the calibration's own
// sign of fy: a patch below the optical axis shows in the rows below cy only.
TEST(Intrinsics, RowsBelowThePrincipalPointLookDown) {
  const PinholeIntrinsics icl = ParseIntrinsics("icl", "").value();
  // (300 − 239.5) / 480 · 2 m is about 0.25 m, positive because row 300 lies below cy; fy = −480
  // would turn it into −0.25 m.
  EXPECT_GT(BackProject(icl, 319.5, 300.0, 2.0).y(), 0.0);
  const PlanarPatch floor{{Eigen::Vector3d(-5, 0.5, 0.1), Eigen::Vector3d(5, 0.5, 0.1), Eigen::Vector3d(5, 0.5, 20),
                           Eigen::Vector3d(-5, 0.5, 20)}};  // y = 0.5 m below the camera, ahead of it
  SequenceRenderOptions options;
  options.intrinsics = icl;
  options.depth_noise_a_m = options.depth_noise_b_per_m = 0.0;
  NoiseSource noise(1, 0);
  const RenderedFrame frame = RenderFrame({floor}, {0}, SE3Pose(), options, noise);
  int above = 0;
  int below = 0;
  for (int v = 0; v < options.height; ++v) {
    // The conditional yields one of the two counters itself, so += adds to it in place. cy is
    // 239.5, so rows 0 to 239 count as above and rows from 240 as below.
    for (int u = 0; u < options.width; ++u) (v < icl.cy ? above : below) += frame.depth.at(u, v) != 0 ? 1 : 0;
  }
  EXPECT_EQ(above, 0);
  EXPECT_GT(below, 10000);
  // At row v the floor's depth is z = 0.5·fy / (v − cy); stored as round(z·5000).
  const int v = 400;
  // For row 400, z = 0.5 · 480 / 160.5 ≈ 1.4953 m, stored as 7477. Column 100 meets the floor at x
  // ≈ −0.68 m, well inside its ±5 m.
  EXPECT_EQ(frame.depth.at(100, v), static_cast<std::uint16_t>(std::round(0.5 * icl.fy / (v - icl.cy) * 5000.0)));
  // A label is the plane's id plus one, here 0 + 1, which leaves 0 for pixels that see no plane.
  EXPECT_EQ(frame.labels.at(100, v), 1);
}

// A layout as the benchmarks distribute it: comment lines, an rgb.txt and rgb/ that are ignored, a
// ground truth with comments.
TEST(SequenceLayout, ReadsARealLikeLayout) {
  ScratchDir scratch;
  const std::string dir = scratch.File("seq");
  std::filesystem::create_directories(dir + "/depth");
  std::filesystem::create_directories(dir + "/rgb");
  WriteText(dir + "/depth.txt",
            "# depth maps\n# file: 'rgbd_dataset_freiburg3_structure_notexture_far.bag'\n# timestamp filename\n"
            "1341836538.518802 depth/1341836538.518802.png\n"
            "1341836538.554093 depth/1341836538.554093.png\r\n"
            "1341836538.586245\tdepth/1341836538.586245.png\n");
  // The colour image named here is not written, so a reader that followed rgb.txt would find no
  // file.
  WriteText(dir + "/rgb.txt", "# color images\n1341836538.518802 rgb/1341836538.518802.png\n");
  WriteText(dir + "/groundtruth.txt",
            "# ground truth trajectory\n# timestamp tx ty tz qx qy qz qw\n"
            "1341836538.5100 0.1 0.2 0.3 0 0 0 1\n1341836538.5500 0.1 0.2 0.31 0 0 0 1\n");
  for (const std::string stamp : {"1341836538.518802", "1341836538.554093", "1341836538.586245"}) {
    WriteBytes(dir + "/depth/" + stamp + ".png", MakeGrey16Png(4, 3, kValues));
  }
  const Expected<SequenceLayout> layout = ReadSequenceLayout(dir);
  ASSERT_TRUE(layout) << layout.error().Text();
  ASSERT_EQ(layout.value().frames.size(), 3u);
  EXPECT_EQ(layout.value().frames[1].stamp, "1341836538.554093");
  EXPECT_EQ(layout.value().frames[1].line, 5);
  EXPECT_EQ(layout.value().frames[2].filename, "depth/1341836538.586245.png");
  EXPECT_EQ(layout.value().groundtruth_file, dir + "/groundtruth.txt");
  EXPECT_TRUE(layout.value().planes_file.empty());
  EXPECT_FALSE(layout.value().has_labels);
  const Expected<DepthImage> image = ReadSequenceImage(layout.value(), 2, SequenceImage::kDepth, 4, 3);
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image.value().values, kValues);
  const Expected<DepthImage> wrong_size = ReadSequenceImage(layout.value(), 2, SequenceImage::kDepth, 640, 480);
  ASSERT_FALSE(wrong_size);
  // A size mismatch is reported at the record that lists the image, not at the PNG.
  EXPECT_EQ(wrong_size.error().source, dir + "/depth.txt");
  EXPECT_EQ(wrong_size.error().line, 6);
}

TEST(SequenceLayout, BadDepthListsNameTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0 depth/a.png\n1.0 depth/b.png\n", "does not increase"},
      {"2.0 depth/a.png\n1.0 depth/b.png\n", "does not increase"},
      {"1.0 depth/a.png\n2.0\n", "expected 2 fields"},
      {"1.0 depth/a.png\nnan depth/b.png\n", "timestamp"},
      {"1.0 depth/a.png\n2.0 /abs/b.png\n", "relative"},
      {"1.0 depth/a.png\n2.0 depth/b.png x\n", "expected 2 fields"},
  };
  for (const auto& [text, message] : cases) {
    std::istringstream is(text);
    const Expected<std::vector<DepthFrameEntry>> frames = ReadDepthList(is, "depth.txt");
    ASSERT_FALSE(frames) << text;
    EXPECT_EQ(frames.error().line, 2) << text;
    EXPECT_NE(frames.error().message.find(message), std::string::npos) << frames.error().Text();
  }
}

TEST(MomentsFile, RoundTripsExactly) {
  PointMoments a;
  a.Add(Eigen::Vector3d(0.1, -0.2, 1.3), 2.5e5);
  a.Add(Eigen::Vector3d(0.3, 0.1, 1.1), 1.0e5);
  a.Add(Eigen::Vector3d(-0.2, 0.4, 1.7), 3.0e5);
  std::ostringstream os;
  WriteMomentsHeader(os);
  WriteMomentsRecord(os, "1341836538.518802", 7, a);
  WriteMomentsRecord(os, "12", -3, a);
  std::istringstream is(os.str());
  const Expected<MomentsRecordList> read = ReadMoments(is, "m.txt");
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read.value().size(), 2u);
  const MomentsRecord& r = read.value()[0];
  EXPECT_EQ(r.frame, "1341836538.518802");
  EXPECT_EQ(r.plane_id, 7);
  EXPECT_EQ(r.line, 2);
  EXPECT_EQ(r.moments.num_points, 3);
  // Equality here needs enough digits in the text to restore a double, which 17 significant ones
  // do. The sum is 2.5e5 + 1.0e5 + 3.0e5 = 6.5e5.
  EXPECT_EQ(r.moments.weight_sum, a.weight_sum);
  EXPECT_EQ(r.moments.centroid_c, a.centroid_c);
  // The scatter is symmetric as written: its upper triangle is the stored one, mirrored.
  EXPECT_EQ(r.moments.scatter_c.triangularView<Eigen::Upper>().toDenseMatrix(),
            a.scatter_c.triangularView<Eigen::Upper>().toDenseMatrix());
  EXPECT_EQ(r.moments.scatter_c, r.moments.scatter_c.transpose());
  EXPECT_EQ(read.value()[1].plane_id, -3);
}

TEST(MomentsFile, BadRecordsNameTheLineAndField) {
  // Thirteen fields: the frame stamp, the plane id, the point count, the weight sum, the centroid
  // (0, 0, 1), and the scatter's upper triangle row by row, here 1 0 0, then 1 0, then 1 for the
  // identity.
  const std::string good = "1.5 2 10 100 0 0 1 1 0 0 1 0 1";
  // A finite value can be refused too: 1e300 fits a double but is not accepted as a scatter entry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5 2 10 100 0 0 1 1 0 0 1 0", "expected 13 fields"},
      {"x 2 10 100 0 0 1 1 0 0 1 0 1", "field 1"},
      {"1.5 2.5 10 100 0 0 1 1 0 0 1 0 1", "field 2"},
      {"1.5 2 0 100 0 0 1 1 0 0 1 0 1", "field 3"},
      {"1.5 2 10 0 0 0 1 1 0 0 1 0 1", "weight sum must be positive"},
      {"1.5 2 10 100 0 0 inf 1 0 0 1 0 1", "field 7"},
      {"1.5 2 10 100 0 0 1 -1 0 0 1 0 1", "diagonal"},
      {"1.5 2 10 100 0 0 1 1 0 0 1 0 1e300", "field 13"},
  };
  for (const auto& [record, message] : cases) {
    std::istringstream is("# header\n" + good + "\n" + record + "\n");
    const Expected<MomentsRecordList> read = ReadMoments(is, "m.txt");
    ASSERT_FALSE(read) << record;
    EXPECT_EQ(read.error().line, 3) << record;
    EXPECT_NE(read.error().message.find(message), std::string::npos) << read.error().Text();
  }
}

}  // namespace
}  // namespace planarkit::lab
