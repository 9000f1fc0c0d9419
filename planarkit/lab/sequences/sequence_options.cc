/*
 * Connects the sequence settings of ExperimentConfig with the command line, the extraction and the
 * printed summary. Each table entry pairs a setter, which parses the text and stores it or returns
 * a message, with a getter that gives the value for the JSON. Once the setters have run,
 * ExtractionOptionsOf gathers the stored values and the sensor's noise into what ExtractSequence
 * takes. WriteExtractionSummary comes last, with the extracted sequence and its association.
 */
#include "planarkit/lab/sequences/sequence_options.h"

#include <ostream>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;
using C = ExperimentConfig;

constexpr double kMaxAngleDeg = 90.0;
constexpr double kMaxDistance_m = 1e6;
// 2^30 fits a 32-bit int, so the narrowing cast of extract-min-points below loses nothing.
constexpr std::int64_t kMaxPoints = std::int64_t{1} << 30;

// Makes the setter of an option whose range leaves out its lower end. The closure copies min, max
// and set, because it outlives this call inside the table.
template <typename Setter>
auto DoubleIn(double min, double max, Setter set) {
  return [=](C& config, const std::string& text) -> std::optional<std::string> {
    const Expected<double> parsed = ParseDoubleInRange(text, min, max);
    if (!parsed) return parsed.error().message;
    // The lower bound itself is refused here: a depth scale or a merge distance of 0 gives this
    // message, and the configuration keeps its earlier value.
    if (!(parsed.value() > min)) return "'" + text + "' must be greater than " + FormatDouble(min);
    set(config, parsed.value());
    return std::nullopt;
  };
}

// A value written only in a run on a sequence.
template <typename Value>
auto OnSequence(Value value) {
  // Without a sequence directory the getter gives a null JSON value, which stands for an option
  // that is not written. Both branches are json so that the conditional has one type.
  return [=](const C& config) { return config.sequence.directory.empty() ? json() : json(value(config)); };
}

}  // namespace

// The setters change the configuration only after the text has passed its checks; a returned
// message means that nothing was stored.
std::vector<ConfigOption> SequenceConfigOptions() {
  return {
      {"sequence", "DIR", "Sequence",
       "A depth sequence in the RGB-D benchmarks' layout (depth.txt, depth/*.png, groundtruth.txt; see "
       "doc/sequences.md): its planes extracted once, associated through each trial's initial trajectory, "
       "solved by every back-end and evaluated against its groundtruth.txt.",
       [](C& c, const std::string& text) -> std::optional<std::string> {
         // An empty directory is how the configuration says that there is no sequence (see
         // OnSequence), so it cannot be accepted as a value.
         if (text.empty()) return "the directory is empty";
         c.sequence.directory = text;
         return std::nullopt;
       },
       OnSequence([](const C& c) { return c.sequence.directory; })},
      {"points", "MOMENTS", "Sequence",
       "With --observations: each observation's points compacted (the moments file planelab extract "
       "--points-out writes; doc/sequences.md), for --backend pa and pa-elim.",
       [](C& c, const std::string& text) -> std::optional<std::string> {
         // Empty means not given here too. The getter below tests the file name itself rather than
         // using OnSequence, since this option goes with an observation file instead of a
         // sequence.
         if (text.empty()) return "the file name is empty";
         c.points_file = text;
         return std::nullopt;
       },
       [](const C& c) { return c.points_file.empty() ? json() : json(c.points_file); }},
      {"intrinsics", "NAME|FX,FY,CX,CY", "Sequence",
       "The depth camera's pinhole intrinsics, pixels: a preset for 640x480 images (fr1, fr2, fr3: the TUM "
       "RGB-D sensors; icl: ICL-NUIM, fy taken positive with rows down; ros: 525, 525, 319.5, 239.5) or four "
       "numbers. Lens distortion is ignored. [fr1]",
       [](C& c, const std::string& text) -> std::optional<std::string> {
         const Expected<PinholeIntrinsics> parsed = ParseIntrinsics(text, "");
         if (!parsed) return parsed.error().message;
         // Keeps the text beside the parsed numbers: the JSON repeats what the user typed, such as
         // a preset's name, while the extraction uses the numbers.
         c.sequence.intrinsics_text = text;
         c.sequence.intrinsics = parsed.value();
         return std::nullopt;
       },
       OnSequence([](const C& c) { return c.sequence.intrinsics_text; })},
      {"depth-scale", "S", "Sequence", "Stored depth value per metre of the images. [5000]",
       DoubleIn(0.0, 1e9, [](C& c, double v) { c.sequence.extraction.depth_scale = v; }),
       OnSequence([](const C& c) { return c.sequence.extraction.depth_scale; })},
      {"extract-min-points", "N", "Sequence", "Fewest pixels of an extracted plane kept. [1000]",
       [](C& c, const std::string& text) -> std::optional<std::string> {
         // Three is the smallest number of points that determines a plane.
         const Expected<std::int64_t> parsed = ParseIntegerInRange(text, 3, kMaxPoints);
         if (!parsed) return parsed.error().message;
         c.sequence.extraction.min_points = static_cast<int>(parsed.value());
         return std::nullopt;
       },
       OnSequence([](const C& c) { return c.sequence.extraction.min_points; })},
      {"extract-merge-angle-deg", "DEG", "Sequence",
       "Largest angle, degrees, between the normals of neighbouring cells (and regions) merged into one plane. "
       "[10]",
       DoubleIn(0.0, kMaxAngleDeg, [](C& c, double v) { c.sequence.extraction.merge_angle_deg = v; }),
       OnSequence([](const C& c) { return c.sequence.extraction.merge_angle_deg; })},
      {"extract-merge-dist", "M", "Sequence",
       "Largest distance, metres, of a cell's centroid from the plane it merges into (plus the noise's share). "
       "[0.01]",
       DoubleIn(0.0, kMaxDistance_m, [](C& c, double v) { c.sequence.extraction.merge_dist_m = v; }),
       OnSequence([](const C& c) { return c.sequence.extraction.merge_dist_m; })},
      {"assoc-angle-deg", "DEG", "Sequence",
       "Largest angle, degrees, between a plane's normal and its landmark's, through the trajectory. [10]",
       DoubleIn(0.0, kMaxAngleDeg, [](C& c, double v) { c.sequence.association.assoc_angle_deg = v; }),
       OnSequence([](const C& c) { return c.sequence.association.assoc_angle_deg; })},
      {"assoc-dist", "M", "Sequence",
       "Largest distance, metres, between a plane's and its landmark's centroids and planes along the normals. "
       "[0.1]",
       DoubleIn(0.0, kMaxDistance_m, [](C& c, double v) { c.sequence.association.assoc_dist_m = v; }),
       OnSequence([](const C& c) { return c.sequence.association.assoc_dist_m; })},
  };
}

// The order matters: the sequence's extraction settings are copied whole, then their two noise
// terms are replaced by the rgbd sensor's, so noise values set in config.sequence.extraction have
// no effect. The scoring options keep their defaults.
SequenceExtractionOptions ExtractionOptionsOf(const ExperimentConfig& config) {
  SequenceExtractionOptions options;
  options.intrinsics = config.sequence.intrinsics;
  options.extraction = config.sequence.extraction;
  options.extraction.depth_noise_a_m = config.sensor.rgbd.depth_noise_a_m;
  options.extraction.depth_noise_b_per_m = config.sensor.rgbd.depth_noise_b_per_m;
  options.threads = config.threads;
  return options;
}

void WriteExtractionSummary(std::ostream& out, const ExtractedSequence& sequence,
                            const SequenceAssociation& association, const std::string& through) {
  const PlanesPerFrame per_frame = SummarisePlanesPerFrame(sequence);
  out << "sequence " << sequence.layout.directory << ": " << sequence.frames.size() << " frames of "
      << sequence.width << "x" << sequence.height << ", planes per frame " << per_frame.min << " / "
      << FormatDouble(per_frame.median) << " / " << per_frame.max << " (min / median / max)\n";
  // Frames with a pose and frames without add up to the frame count on the line before, since
  // AssociateSequence puts each frame in exactly one of the two lists.
  out << "associated through " << through << ": " << association.frames.size() << " frames with a pose ("
      << association.unposed.size() << " without), " << association.association.num_landmarks << " landmarks\n";
  // ScoreSequenceAssociation needs the true planes, so this test must guard the call. The
  // extraction scores cover all frames of the sequence, the association scores just those with a
  // pose.
  if (sequence.true_planes) {
    const AssociationScore score = ScoreSequenceAssociation(sequence, association);
    out << "against the labels: extraction recall " << FormatDouble(sequence.score.Recall()) << ", precision "
        << FormatDouble(sequence.score.Precision()) << "; association precision "
        << FormatDouble(score.Precision()) << ", recall " << FormatDouble(score.Recall()) << "\n";
  }
}

}  // namespace planarkit::lab
