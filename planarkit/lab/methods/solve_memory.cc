/*
 * Turns the counts of a problem into a byte estimate and, when that passes the limit, into a
 * refusal message. EstimateSolveMemory picks its formula by solver name; the point back-ends and
 * auto call it again under another name, and auto also takes the library's figure through
 * FastReducedSystem. The bytes travel with words for the dominant part, which SolveMemoryError
 * quotes after scaling by the solves that run at once. PlanMemoryError works from the camera and
 * plane counts alone, so it can run before any observation exists. No state is kept between calls.
 */
#include "planarkit/lab/methods/solve_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "planarkit/schur_solve_memory.h"

namespace planarkit::lab {
namespace {

constexpr double kDoubleBytes = 8.0;
// Tangent sizes, the dimensions a step is solved in, not the stored ones: a Hesse or quaternion
// plane is stored as four numbers but adds three unknowns.
constexpr double kPoseTangent = 6.0;
constexpr double kPlaneTangent = 3.0;
constexpr double kResidualsPerObservation = 3.0;
// The graph's edge, the Ceres residual block and cost function, and the observation's rows of a sparse
// Jacobian (3 × 9 values with their indices): the library's allowance.
constexpr double kBytesPerObservation = kSolveBytesPerObservation;

// Counts are held as doubles; "%.0f" prints them as whole numbers, without the exponent a large
// value could otherwise get.
std::string Count(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// The fast solver's reduced system and its factor on the side its automatic choice takes, as the library
// estimates it (schur_solve_memory.h), and the words of the message that names it.
struct ReducedSystem {
  double bytes = 0.0;
  std::string part;
};

ReducedSystem FastReducedSystem(int planes, int cameras, const std::vector<Observation>& observations,
                                int solve_threads) {
  // The library's estimate takes how many observations each camera and each plane has, not which
  // pairs they form. The indices are used unchecked, so each must lie below its count.
  std::vector<int> per_camera(static_cast<std::size_t>(std::max(cameras, 0)), 0);
  std::vector<int> per_plane(static_cast<std::size_t>(std::max(planes, 0)), 0);
  for (const Observation& observation : observations) {
    ++per_camera[static_cast<std::size_t>(observation.camera)];
    ++per_plane[static_cast<std::size_t>(observation.plane)];
  }
  const ReducedSystemMemory system = EstimateReducedSystemMemory(
      per_camera, per_plane, SchurEliminationSide::kAutomatic, SchurLinearSolver::kAutomatic, solve_threads);
  // The system that remains is over the kind of block not eliminated: eliminating the poses leaves
  // planes.
  const std::string over = system.side == SchurEliminationSide::kPoses ? "planes" : "cameras";
  const std::string block = Count(system.block_size);
  ReducedSystem reduced;
  reduced.bytes = system.bytes;
  if (system.storage == SchurLinearSolver::kSparse) {
    reduced.part = "the sparse reduced system over the " + over + ", " + Count(system.copies) + " x up to " +
                   Count(system.block_pairs) + " pairs of " + over + " of " + block + " x " + block +
                   " doubles each";
  } else {
    // A dense system is one square matrix, so its side is the block size times the number of
    // blocks: 20 blocks of size 6 give 120 x 120.
    const std::string size = Count(system.block_size * system.blocks);
    reduced.part = "the dense reduced system over the " + over + ", " + Count(system.copies) + " x " + size +
                   " x " + size + " doubles";
  }
  return reduced;
}

}  // namespace

std::string ByteText(double bytes) {
  const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  // Stops at the last unit, so a huge value stays in PiB with a large number instead of reading
  // past the table.
  while (bytes >= 1024.0 && unit + 1 < static_cast<int>(std::size(units))) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[48];
  // Plain bytes and values from 100 up print whole, smaller scaled ones with one decimal: 1536
  // gives "1.5 KiB", 102400 gives "100 KiB".
  std::snprintf(text, sizeof text, unit == 0 || bytes >= 100 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

SolveMemory EstimateSolveMemory(const std::string& solver, int poses, int planes,
                                const std::vector<Observation>& observations, int solve_threads) {
  // Doubles from here on, since squares of counts can pass an int: 50000 cameras squared are
  // 2.5e9.
  const double cameras = std::max(poses, 0);
  const double plane_count = std::max(planes, 0);
  const double observation_count = static_cast<double>(observations.size());

  SolveMemory memory;
  const double bookkeeping = kBytesPerObservation * observation_count;
  if (solver == "dense") {
    const double rows = kResidualsPerObservation * observation_count;
    const double unknowns = kPoseTangent * cameras + kPlaneTangent * plane_count;
    const double jacobian = kDoubleBytes * rows * unknowns;
    const double normal = 2.0 * kDoubleBytes * unknowns * unknowns;
    memory.bytes = jacobian + normal + bookkeeping;
    // The Jacobian dominates once rows reach twice the unknowns. With 10 poses, 20 planes and 200
    // observations it is 600 x 120, 576000 bytes, against 230400 for the matrix and factor.
    memory.largest_part = jacobian >= normal
                              ? "the dense Jacobian, " + Count(rows) + " x " + Count(unknowns) + " doubles"
                              : "the dense normal matrix and its factor, 2 x " + Count(unknowns) + " x " +
                                    Count(unknowns) + " doubles";
    if (bookkeeping > jacobian + normal) memory.largest_part = Count(observation_count) + " observations";
    return memory;
  }

  // Both step on the fast solver's systems (pa-elim's reduced pose system through them, unformed).
  if (solver == "pa" || solver == "pa-elim") return EstimateSolveMemory("auto", poses, planes, observations);

  if (solver == "auto") {
    // cp, hesse and quat go to the fast solver, anchored to sparse-schur; a trial may run both.
    const SolveMemory sparse = EstimateSolveMemory("sparse-schur", poses, planes, observations);
    const ReducedSystem reduced = FastReducedSystem(planes, poses, observations, solve_threads);
    // Both sides include the bookkeeping, so this compares the matrices alone. The larger estimate
    // is returned, not the sum.
    if (sparse.bytes >= reduced.bytes + bookkeeping) return sparse;
    memory.bytes = reduced.bytes + bookkeeping;
    memory.largest_part = reduced.bytes < bookkeeping ? Count(observation_count) + " observations" : reduced.part;
    return memory;
  }

  // Σ observers² over planes bounds the camera pairs sharing a plane, Σ planes² over cameras the plane
  // pairs sharing a camera.
  std::vector<double> per_plane(static_cast<std::size_t>(plane_count), 0.0);
  std::vector<double> per_camera(static_cast<std::size_t>(cameras), 0.0);
  for (const Observation& observation : observations) {
    ++per_plane[static_cast<std::size_t>(observation.plane)];
    ++per_camera[static_cast<std::size_t>(observation.camera)];
  }
  const auto sum_of_squares = [](const std::vector<double>& counts) {
    double sum = 0.0;
    for (const double count : counts) sum += count * count;
    return sum;
  };
  // A plane seen by 4 cameras adds 16 pairs, both orders and each camera with itself. A second
  // plane seen by the same 4 raises the sum to 32, though only 16 distinct pairs exist; hence the
  // cap at the full square.
  const double camera_pairs = std::min(sum_of_squares(per_plane), cameras * cameras);
  const double plane_pairs = std::min(sum_of_squares(per_camera), plane_count * plane_count);
  const double camera_blocks = kPoseTangent * kPoseTangent * camera_pairs;
  const double plane_blocks = kPlaneTangent * kPlaneTangent * plane_pairs;
  // The factor 2 covers the matrix and its factor. If 10 cameras all see 100 planes, the camera
  // side needs 36 x 100 doubles and the plane side 9 x 10000, so 16 x 3600 = 57600 bytes are
  // counted.
  const double reduced = 2.0 * kDoubleBytes * std::min(camera_blocks, plane_blocks);
  memory.bytes = reduced + bookkeeping;
  if (reduced < bookkeeping) {
    memory.largest_part = Count(observation_count) + " observations";
  } else if (camera_blocks <= plane_blocks) {
    memory.largest_part = "the reduced matrix and its factor, up to " + Count(camera_pairs) +
                          " pairs of cameras of 6 x 6 doubles each";
  } else {
    memory.largest_part = "the reduced matrix and its factor, up to " + Count(plane_pairs) +
                          " pairs of planes of 3 x 3 doubles each";
  }
  return memory;
}

std::optional<std::string> SolveMemoryError(const std::string& solver, int poses, int planes,
                                            const std::vector<Observation>& observations,
                                            int concurrent_solves, int solve_threads) {
  const SolveMemory one = EstimateSolveMemory(solver, poses, planes, observations, solve_threads);
  // A count of zero or less is taken as one solve, so the check never passes merely because the
  // total was scaled to nothing.
  const int at_once = std::max(concurrent_solves, 1);
  const double total = one.bytes * at_once;
  if (total <= kMaxSolveMemoryBytes) return std::nullopt;
  std::string message = "the problem is too large to solve: the " + solver + " solver would need about " +
                        ByteText(one.bytes) + " per trial (mostly " + one.largest_part + ")";
  if (at_once > 1) message += ", " + ByteText(total) + " for " + std::to_string(at_once) + " trials at once";
  // The advice on threads appears only when more than one is in use, so the message doesn't
  // suggest lowering a count already at one.
  message += ", more than the limit of " + ByteText(kMaxSolveMemoryBytes) +
             "; use fewer cameras or planes" + (at_once > 1 ? ", fewer --threads" : "") +
             (solver == "auto" && solve_threads > 1 ? ", fewer --solve-threads" : "") +
             (solver == "dense" || solver == "auto" ? ", or --solver sparse-schur" : "");
  return message;
}

std::optional<std::string> PlanMemoryError(int cameras, int planes) {
  // The cast comes before the product, which would otherwise be computed in int and could
  // overflow. Negative counts become zero and pass.
  const double most = static_cast<double>(std::max(cameras, 0)) * std::max(planes, 0);
  // At 16 bytes a pair, the 4 GiB limit admits 2^28 pairs: 16384 x 16384 just passes, one more
  // camera is refused.
  if (kPlannedObservationBytes * most <= kMaxSolveMemoryBytes) return std::nullopt;
  return "the scene is too large: " + std::to_string(cameras) + " cameras and " + std::to_string(planes) +
         " planes may give up to " + Count(most) + " observations, whose plan alone could need " +
         ByteText(kPlannedObservationBytes * most) + ", more than the limit of " +
         ByteText(kMaxSolveMemoryBytes) + "; use fewer cameras or planes";
}

}  // namespace planarkit::lab
