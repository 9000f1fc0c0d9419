/*
 * Segments the depth images of a sequence into planes, links planes of different frames into
 * landmarks, then writes and scores the result. ExtractSequence comes first; AssociateSequence
 * works on its frames and returns indices into them, so a function that takes both needs the pair
 * that belongs together. Frames without a pose are left out of the association, which therefore
 * has its own, shorter numbering: association.frames[i] is the sequence's frame behind
 * association.landmark[i]. True planes and pixel counts exist only when the sequence has label
 * images, and the functions that compare with the labels may be called only then.
 */
#include "planarkit/lab/sequences/sequence_extraction.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/scenes/depth_observations.h"
#include "planarkit/lab/scenes/observed_problem.h"
#include "planarkit/lab/sequences/moments_file.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {
namespace {

// What one worker makes of one frame.
struct FrameOutcome {
  FrameExtraction extraction;
  // Filled, like label_pixels and score, only when the sequence has labels.
  std::vector<int> true_planes;
  std::vector<std::map<int, int>> label_pixels;
  ExtractionScore score;
  double seconds = 0.0;
  // When set, the fields above may be empty or half filled, and the frame must not be used.
  std::optional<InputError> error;
};

// Per plane of the extraction, its pixels counted by their label's true plane id (labels value − 1; −1 for
// the unlabelled).
std::vector<std::map<int, int>> CountLabelPixels(const FrameExtraction& extraction,
                                                 const std::vector<std::uint16_t>& labels) {
  std::vector<std::map<int, int>> counts(extraction.planes.size());
  // The shorter of the two images bounds the loop, so neither is indexed past its end.
  const std::size_t size = std::min(labels.size(), extraction.label.size());
  for (std::size_t pixel = 0; pixel < size; ++pixel) {
    const int plane = extraction.label[pixel];
    // A negative extraction label means the pixel lies in no plane, so it is not counted. Label
    // value 3 counts under id 2, value 0 under −1.
    if (plane >= 0) ++counts[static_cast<std::size_t>(plane)][static_cast<int>(labels[pixel]) - 1];
  }
  return counts;
}

// Runs on a worker thread: it reads the shared layout and options and writes just its own outcome,
// so it needs no lock. A read error travels back inside the outcome, and ExtractSequence decides
// what follows from it.
FrameOutcome ExtractFrame(const SequenceLayout& layout, std::size_t frame, int width, int height,
                          const SequenceExtractionOptions& options) {
  FrameOutcome outcome;
  const Expected<DepthImage> depth = ReadSequenceImage(layout, frame, SequenceImage::kDepth, width, height);
  if (!depth) {
    outcome.error = depth.error();
    return outcome;
  }
  // The clock starts after the PNG is decoded. It measures elapsed time, so with several workers
  // the sum over the frames can exceed the duration of the whole run.
  const auto start = std::chrono::steady_clock::now();
  outcome.extraction = ExtractPlanes(depth.value(), options.intrinsics, options.extraction);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (layout.has_labels) {
    const Expected<DepthImage> labels = ReadSequenceImage(layout, frame, SequenceImage::kLabel, width, height);
    if (!labels) {
      outcome.error = labels.error();
      return outcome;
    }
    outcome.true_planes = TruePlanesOf(outcome.extraction, labels.value().values);
    outcome.label_pixels = CountLabelPixels(outcome.extraction, labels.value().values);
    outcome.score = ScoreExtraction(outcome.extraction, labels.value().values, options.scoring);
  }
  // CountLabelPixels looks this image up pixel by pixel, so it may be emptied only after the
  // counting.
  outcome.extraction.label = {};
  return outcome;
}

}  // namespace

Expected<ExtractedSequence> ExtractSequence(const std::string& directory, const SequenceExtractionOptions& options) {
  Expected<SequenceLayout> layout = ReadSequenceLayout(directory);
  if (!layout) return layout.error();
  ExtractedSequence sequence;
  sequence.layout = std::move(layout).value();
  // The first frame sets the size every other must have.
  const Expected<DepthImage> first = ReadSequenceImage(sequence.layout, 0, SequenceImage::kDepth, 0, 0);
  // ReadSequenceLayout refuses an empty list, so frame 0 exists. Just its size is kept here; a
  // worker decodes the image again.
  if (!first) return first.error();
  sequence.width = first.value().width;
  sequence.height = first.value().height;

  const int frames = static_cast<int>(sequence.layout.frames.size());
  // Sized before the threads start: each worker assigns to different elements and the vector never
  // reallocates under them.
  std::vector<FrameOutcome> outcomes(static_cast<std::size_t>(frames));
  std::atomic<int> next{0};
  const auto work = [&] {
    // The atomic increment hands each frame to exactly one worker, in increasing order, so a slow
    // frame does not hold up the others.
    for (int k = next++; k < frames; k = next++) {
      outcomes[static_cast<std::size_t>(k)] =
          ExtractFrame(sequence.layout, static_cast<std::size_t>(k), sequence.width, sequence.height, options);
      // Frames are claimed in increasing order, so those before the failing one are already
      // claimed and still finish. If frame 5 fails while frame 4 is running and fails later, the
      // loop over the outcomes below still meets frame 4's error first. Unclaimed slots lie behind
      // the failing frame and are never reached there.
      if (outcomes[static_cast<std::size_t>(k)].error) next = frames;  // the others stop after their frame
    }
  };
  // The calling thread is one of the workers: 8 cores and 3 frames give 3 workers, two of them new
  // threads.
  const int workers = std::max(1, std::min(ResolveThreadCount(options.threads), frames));
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  // The outcomes may be read only after the joins, and the threads hold references to this
  // function's locals.
  for (std::thread& thread : pool) thread.join();

  if (sequence.layout.has_labels) {
    // Engaged even before a frame is added; from here on the optional itself is the sign that the
    // sequence has labels.
    sequence.true_planes.emplace();
    sequence.label_pixels.emplace();
  }
  for (FrameOutcome& outcome : outcomes) {
    if (outcome.error) return *outcome.error;
    sequence.frames.push_back(std::move(outcome.extraction));
    sequence.extraction_seconds += outcome.seconds;
    if (sequence.true_planes) {
      sequence.true_planes->push_back(std::move(outcome.true_planes));
      sequence.label_pixels->push_back(std::move(outcome.label_pixels));
      sequence.score += outcome.score;
    }
  }
  return sequence;
}

SequenceAssociation AssociateSequence(const ExtractedSequence& sequence, const Trajectory& trajectory,
                                      double max_time_diff_s, const PlaneAssociationOptions& options) {
  SequenceAssociation result;
  const FrameIndex index(trajectory);
  std::vector<FrameExtraction> frames;
  PoseList poses_cw;
  for (std::size_t k = 0; k < sequence.frames.size(); ++k) {
    const DepthFrameEntry& entry = sequence.layout.frames[k];
    const std::optional<int> record = index.Find(entry.stamp, max_time_diff_s);
    if (!record) {
      result.unposed.push_back(entry.stamp);
      continue;
    }
    // Frame k of the sequence gets a new position here. With frames 0 to 3 and no pose for 1,
    // result.frames is {0, 2, 3}, and frames and poses_cw must grow in step with it.
    result.frames.push_back(static_cast<int>(k));
    // Copied, not moved, so the same sequence can be associated again through another trajectory.
    frames.push_back(sequence.frames[k]);
    poses_cw.push_back(trajectory.poses[static_cast<std::size_t>(*record)]);
  }
  result.association = AssociatePlanes(frames, poses_cw, options);
  return result;
}

namespace {

// Calls write(frame, plane, landmark) for every associated plane, frame after frame.
template <typename Write>
void ForEachObservation(const SequenceAssociation& association, Write write) {
  for (std::size_t i = 0; i < association.frames.size(); ++i) {
    // i counts the associated frames, k the sequence's; the planes and stamps must be looked up
    // with k.
    const std::size_t k = static_cast<std::size_t>(association.frames[i]);
    const std::vector<int>& landmarks = association.association.landmark[i];
    for (std::size_t p = 0; p < landmarks.size(); ++p) write(k, p, landmarks[p]);
  }
}

}  // namespace

void WriteSequenceObservations(std::ostream& os, const ExtractedSequence& sequence,
                               const SequenceAssociation& association) {
  os << "# frame plane_id a b c d xx xy xz yy yz zz\n";
  ForEachObservation(association, [&](std::size_t k, std::size_t p, int landmark) {
    const FittedPlane& fit = sequence.frames[k].planes[p].fit;
    const Eigen::Matrix3d& c = fit.covariance_c;
    // The stamp is the text read from depth.txt, not a reformatted number, so its digits stay the
    // same in the output.
    os << sequence.layout.frames[k].stamp << ' ' << landmark;
    // The distance changes sign: normal (0, 0, 1) at distance 2 is written as 0 0 1 -2. The
    // covariance is symmetric, so its upper triangle is enough, row by row as in the header line.
    for (const double value : {fit.normal_c.x(), fit.normal_c.y(), fit.normal_c.z(), -fit.distance_m, c(0, 0),
                               c(0, 1), c(0, 2), c(1, 1), c(1, 2), c(2, 2)}) {
      os << ' ' << FormatDouble(value);
    }
    os << '\n';
  });
}

void WriteSequenceMoments(std::ostream& os, const ExtractedSequence& sequence, const SequenceAssociation& association) {
  WriteMomentsHeader(os);
  // The same walk as in WriteSequenceObservations keeps the two files' records in the same order.
  ForEachObservation(association, [&](std::size_t k, std::size_t p, int landmark) {
    WriteMomentsRecord(os, sequence.layout.frames[k].stamp, landmark, sequence.frames[k].planes[p].moments);
  });
}

AssociationScore ScoreSequenceAssociation(const ExtractedSequence& sequence, const SequenceAssociation& association) {
  std::vector<std::vector<int>> true_planes;
  // Picks the rows of the associated frames, so that row i belongs to landmark[i].
  for (const int k : association.frames) true_planes.push_back((*sequence.true_planes)[static_cast<std::size_t>(k)]);
  return ScoreAssociation(association.association, true_planes);
}

std::vector<int> LandmarkTruePlanes(const ExtractedSequence& sequence, const SequenceAssociation& association) {
  // Totals include unlabelled pixels while `labelled` leaves them out, so a landmark seen mostly
  // on unlabelled pixels gets no true plane.
  std::vector<long> pixels(static_cast<std::size_t>(association.association.num_landmarks), 0);
  std::vector<std::map<int, long>> labelled(pixels.size());
  ForEachObservation(association, [&](std::size_t k, std::size_t p, int landmark) {
    const std::size_t l = static_cast<std::size_t>(landmark);
    for (const auto& [truth, count] : (*sequence.label_pixels)[k][p]) {
      pixels[l] += count;
      if (truth >= 0) labelled[l][truth] += count;
    }
  });
  std::vector<int> truths(pixels.size(), -1);
  for (std::size_t l = 0; l < pixels.size(); ++l) {
    for (const auto& [truth, count] : labelled[l]) {
      // At most one id can hold more than half, so the search may stop at the first. With 60
      // pixels of plane 2, 30 of plane 5 and 20 unlabelled, 120 > 110 gives plane 2; with 40
      // unlabelled, 120 is not above 130 and the result stays −1.
      if (2 * count > pixels[l]) {
        truths[l] = truth;
        break;
      }
    }
  }
  return truths;
}

PlanesPerFrame SummarisePlanesPerFrame(const ExtractedSequence& sequence) {
  std::vector<int> counts;
  for (const FrameExtraction& frame : sequence.frames) counts.push_back(static_cast<int>(frame.planes.size()));
  const PointCounts summary = SummarisePointCounts(std::move(counts));
  return {summary.min, summary.median, summary.max};
}

}  // namespace planarkit::lab
