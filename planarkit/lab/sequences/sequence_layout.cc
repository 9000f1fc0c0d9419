/*
 * Locates and checks the files of a depth sequence on disk. ReadSequenceLayout parses depth.txt
 * through ReadDepthList and notes which optional files are present, without opening an image. Its
 * result is then passed with a frame index to the path functions and to ReadSequenceImage, which
 * decodes one image per call; the workers of ExtractSequence share one layout this way. Failures
 * come back as an InputError that names a file and, where a record is to blame, its line.
 */
#include "planarkit/lab/sequences/sequence_layout.h"

#include <sys/stat.h>

#include <fstream>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/sequences/depth_png.h"
#include "planarkit/lab/sequences/record_lines.h"

namespace planarkit::lab {
namespace {

// Follows symbolic links. A path that cannot be reached counts as absent too.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Adds a slash only where one is needed: "seq" and "seq/" both give "seq/depth.txt", and an empty
// directory gives the bare name.
std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Expected<std::vector<DepthFrameEntry>> ReadDepthList(std::istream& is, const std::string& source) {
  std::vector<DepthFrameEntry> frames;
  const Expected<bool> scan =
      ScanRecordLines(is, source, [&](int line, const std::vector<std::string_view>& fields) -> std::optional<InputError> {
        if (fields.size() != 2) {
          return InputError{source, line,
                            "expected 2 fields (timestamp filename), found " + std::to_string(fields.size())};
        }
        const Expected<double> stamp = ParseDouble(fields[0]);
        if (!stamp) return InputError{source, line, "timestamp: " + stamp.error().message};
        // Compares with the last record accepted, so a repeated stamp is refused as well as a
        // smaller one.
        if (!frames.empty() && !(stamp.value() > frames.back().stamp_s)) {
          return InputError{source, line,
                            "timestamp " + std::string(fields[0]) + " does not increase (the line before has " +
                                frames.back().stamp + ")"};
        }
        if (fields[1].front() == '/') {
          return InputError{source, line, "the filename must be relative to the sequence's directory"};
        }
        // Keeps the stamp both as text, for messages and output files, and as a number, for
        // ordering and matching with poses.
        frames.push_back({std::string(fields[0]), stamp.value(), std::string(fields[1]), line});
        return std::nullopt;
      });
  if (!scan) return scan.error();
  return frames;
}

Expected<SequenceLayout> ReadSequenceLayout(const std::string& directory) {
  if (!IsDirectory(directory)) return InputError{directory, 0, "is not a sequence directory"};
  SequenceLayout layout;
  layout.directory = directory;
  layout.depth_list = Join(directory, "depth.txt");
  std::ifstream is(layout.depth_list);
  if (!is) return InputError{layout.depth_list, 0, "missing file: a sequence lists its depth images there"};
  Expected<std::vector<DepthFrameEntry>> frames = ReadDepthList(is, layout.depth_list);
  if (!frames) return frames.error();
  layout.frames = std::move(frames).value();
  // Later code reads frame 0 without a check, so an empty list must stop here.
  if (layout.frames.empty()) return InputError{layout.depth_list, 0, "lists no depth image"};
  // The remaining files are optional: their absence leaves a path empty or the flag false and is
  // no error.
  if (Exists(Join(directory, "groundtruth.txt"))) layout.groundtruth_file = Join(directory, "groundtruth.txt");
  if (Exists(Join(directory, "planes.txt"))) layout.planes_file = Join(directory, "planes.txt");
  layout.has_labels = IsDirectory(Join(directory, "labels"));
  return layout;
}

std::string DepthImagePath(const SequenceLayout& layout, std::size_t frame) {
  return Join(layout.directory, layout.frames[frame].filename);
}

// Drops the directory part of the listed name, so depth/1.5.png pairs with labels/1.5.png.
std::string LabelImagePath(const SequenceLayout& layout, std::size_t frame) {
  return Join(Join(layout.directory, "labels"), BaseName(layout.frames[frame].filename));
}

Expected<DepthImage> ReadSequenceImage(const SequenceLayout& layout, std::size_t frame, SequenceImage kind,
                                       int width, int height) {
  const DepthFrameEntry& entry = layout.frames[frame];
  const std::string path = kind == SequenceImage::kDepth ? DepthImagePath(layout, frame) : LabelImagePath(layout, frame);
  Expected<DepthImage> image = ReadDepthPng(path);
  // Wraps the image's own error text, so the message gives both the record in depth.txt and the
  // image file.
  if (!image) return InputError{layout.depth_list, entry.line, image.error().Text()};
  // With 0 × 0 the check is skipped, which is how the first frame's size is found. Otherwise both
  // sides must match exactly.
  if ((width > 0 || height > 0) && (image.value().width != width || image.value().height != height)) {
    return InputError{layout.depth_list, entry.line,
                      path + ": the image is " + std::to_string(image.value().width) + " × " +
                          std::to_string(image.value().height) + " pixels, the first frame's " +
                          std::to_string(width) + " × " + std::to_string(height)};
  }
  return image;
}

}  // namespace planarkit::lab
