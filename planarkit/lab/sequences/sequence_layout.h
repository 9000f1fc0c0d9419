// A depth sequence in the RGB-D benchmarks' directory layout:
//   depth.txt        '#' comment lines, then "timestamp filename" records, the filename relative to the
//                    directory (e.g. depth/1305031102.160407.png), stamps (seconds) strictly increasing;
//   depth/*.png      the depth images (depth_png.h): 16-bit grey, value / depth scale = the depth z along
//                    the optical axis in metres, 0 = no measurement;
//   groundtruth.txt  the TUM trajectory "timestamp tx ty tz qx qy qz qw", camera-to-world (scene_files.h);
//   rgb.txt, rgb/    ignored.
// What a rendered sequence (planelab render) adds, which no benchmark has:
//   planes.txt       the true planes, in the project's plane format (scene_files.h);
//   labels/NAME.png  beside depth/NAME.png (same file name), 16-bit grey: the id + 1 of the true plane
//                    whose patch the pixel's ray hit first, at every pixel with a depth; 0 elsewhere.
#pragma once

#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/sequences/depth_image.h"

namespace planarkit::lab {

struct DepthFrameEntry {
  std::string stamp;     // as written
  double stamp_s = 0.0;
  std::string filename;  // as written, relative to the directory
  int line = 0;          // in depth.txt, from 1
};

// The records of a depth list. Errors name `source` and the line: a record that is not two fields, a
// stamp that is not a finite number or does not increase, an absolute filename.
Expected<std::vector<DepthFrameEntry>> ReadDepthList(std::istream& is, const std::string& source);

struct SequenceLayout {
  std::string directory;
  std::string depth_list;                // directory/depth.txt
  std::vector<DepthFrameEntry> frames;   // at least one
  std::string groundtruth_file;          // directory/groundtruth.txt, empty when there is none
  std::string planes_file;               // directory/planes.txt, empty when there is none
  bool has_labels = false;               // directory/labels exists
};

// Reads directory/depth.txt and notes which of the other files exist; the images are read one by one
// (ReadSequenceImage). Errors: no directory, no or a malformed depth.txt, no frame listed.
Expected<SequenceLayout> ReadSequenceLayout(const std::string& directory);

std::string DepthImagePath(const SequenceLayout& layout, std::size_t frame);
std::string LabelImagePath(const SequenceLayout& layout, std::size_t frame);

enum class SequenceImage { kDepth, kLabel };

// The depth (or label) image of a frame, of width × height pixels (the first frame's size; 0 × 0 takes
// any). Errors name depth.txt and the frame's line, and the image's file: a missing file, a PNG that
// does not read (depth_png.h), and a size other than the one asked for.
Expected<DepthImage> ReadSequenceImage(const SequenceLayout& layout, std::size_t frame, SequenceImage kind,
                                       int width, int height);

}  // namespace planarkit::lab
