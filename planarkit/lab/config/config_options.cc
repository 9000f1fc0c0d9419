/*
 * Holds the one table that ties an option's name to its help text, to the function that parses its
 * text into the configuration and to the function that writes its value back as JSON. Reading a
 * configuration looks a key up with FindConfigOption and calls the entry's apply; writing one
 * walks ConfigOptions and leaves out the null values. The two functions of an entry must therefore
 * agree: what value writes, apply has to accept. An apply function sees one option at a time, so
 * conflicts between options are left to ResolveScene.
 */
#include "planarkit/lab/config/config_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include "planarkit/lab/config/command_line.h"
#include "planarkit/lab/config/option_values.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/methods/plane_parametrisation.h"
#include "planarkit/lab/methods/solve_memory.h"
#include "planarkit/lab/methods/solver.h"
#include "planarkit/lab/studies/online_trials.h"
#include "planarkit/lab/studies/sweep.h"
#include "planarkit/lab/sequences/sequence_options.h"

namespace planarkit::lab {

using nlohmann::json;
using namespace option_values;  // the parsers and writers the table names

// One entry per option, in the order of --help and of the JSON. Long because it is the one table of them.
const std::vector<ConfigOption>& ConfigOptions() {
  using C = ExperimentConfig;
  // Built on the first call and kept until the program ends, so that references and pointers to
  // its entries stay valid. An entry gives the name without dashes, the type shown for its value,
  // the help group, the help text with the default in square brackets, then apply and value. A
  // last true marks a flag such as bounds, which EquivalentCommand writes as a bare --bounds and
  // leaves out when it is not true. WithSequenceOptions takes the list written here and returns
  // the table that callers see.
  static const std::vector<ConfigOption> options = WithSequenceOptions({
      {"trajectory", "FILE", "Scene",
       "Camera poses, one record a line, '#' lines skipped: the project format 'id tx ty tz qx qy qz qw' "
       "(world-to-camera pose) or TUM 'timestamp tx ty tz qx qy qz qw'. TUM poses are camera-to-world (t "
       "the camera centre, q the camera's orientation in the world) and are inverted on reading. Needs "
       "--plane-file, or --observations whose initial guess it is.",
       [](C& c, const std::string& t) -> std::optional<std::string> {
         // An empty path is how the configuration says that no trajectory was given: value returns
         // null for it, and ResolveScene tests the same emptiness. If an empty text were accepted,
         // --trajectory "" would look like no option at all, and without a plane file the run
         // would go on to a synthetic scene instead of stopping with an error.
         if (t.empty()) return "empty file name";
         // Stores the name without opening the file. The type FILE above has effects of its own in
         // config_json.cc: a name holding a NUL is refused there, and a relative one from a
         // configuration file is applied a second time as an absolute path. With the configuration
         // in /data/run, poses.txt is stored first as it is and then as /data/run/poses.txt. The
         // function must therefore take a second call that replaces the first value.
         c.trajectory_file = t;
         // An empty result means success here and in the other apply functions; a text is the
         // error. ApplyConfigJson puts the key in front of it, so the message need not name the
         // option: an empty name in a configuration file is reported as "trajectory: empty file
         // name".
         return std::nullopt;
       },
       [](const C& c) { return c.trajectory_file.empty() ? json() : json(c.trajectory_file); }},
      {"trajectory-format", ChoiceNames(kTrajectoryFormats), "Scene",
       "Format of --trajectory; auto decides by TUM's header and the records' first field: TUM when a '#' "
       "line before the first record is the header '# timestamp tx ty tz qx qy qz qw' or when a first field "
       "is not an integer, the project format when all are integers (other '#' lines decide nothing; ids "
       "as large as 1e9 warn that they look like timestamps). A TUM file with integer timestamps and no "
       "header needs --trajectory-format tum. The report and the JSON (scene.trajectory_format) say which "
       "was read. [auto]",
       ChoiceOption(kTrajectoryFormats, [](C& c, TrajectoryFormat f) { c.trajectory_format = f; }),
       [](const C& c) { return c.trajectory_file.empty() ? json() : json(NameOf(kTrajectoryFormats, c.trajectory_format)); }},
      {"plane-file", "FILE", "Scene",
       "Planes, one record a line: 'id x1 y1 z1 x2 y2 z2 x3 y3 z3 x4 y4 z4' (metres), the plane through the "
       "first three points with normal (p1-p3)x(p2-p3), the four points its patch. Needs --trajectory.",
       [](C& c, const std::string& t) -> std::optional<std::string> {
         // Refuses the empty name, since ResolveScene compares the emptiness of this path with
         // that of the trajectory to see whether both were given. The pairing cannot be tested
         // here because the other option may not have been read yet: --plane-file alone passes
         // this function and is refused later.
         if (t.empty()) return "empty file name";
         // A path set here also rules out a run on observations, where NotForObservations lists
         // --plane-file first, and a problem file, which brings its own planes.
         c.plane_file = t;
         return std::nullopt;
       },
       [](const C& c) { return c.plane_file.empty() ? json() : json(c.plane_file); }},
      {"problem", "FILE", "Scene",
       "A whole problem instead of a scene: true and initial poses and planes and the measurements, with "
       "their square-root information, in the scene-file format that --export-problem writes (doc/formats.md "
       "documents it). Every trial solves it as it is, so the noise, outlier, visibility and sensor options "
       "do not apply. Without its ground truth records (a problem exported from --observations) no error "
       "figure is reported, only costs, iterations and times, and --bounds, --covariance and the truth's "
       "outputs are usage errors. The plane at its patch is never reported: the file holds no patches. Not "
       "with --trajectory or --plane-file.",
       [](C& c, const std::string& t) -> std::optional<std::string> {
         // As with the other scene files, an empty name would read as no problem file, and
         // ResolveScene would go on to check a synthetic scene or one from files instead.
         if (t.empty()) return "empty file name";
         // A path here sends ResolveScene into its --problem branch, which refuses a sensor other
         // than plane, --near-origin, an offset other than 0 and a scene scale other than 1, and
         // then returns. The camera and plane counts, which describe a scene still to be made, are
         // not looked at on that path.
         c.problem_file = t;
         return std::nullopt;
       },
       [](const C& c) { return c.problem_file.empty() ? json() : json(c.problem_file); }},
      {"observations", "FILE", "Scene",
       "A front end's planes, one record a line: 'frame plane_id a b c d' (the plane a x + b y + c z + d = 0 in "
       "the camera frame, any scale), optionally followed by the covariance 'xx xy xz yy yz zz' (m^2) of the "
       "closest-point vector, or by the ten of the Hesse form's (n, d) 'nxnx nxny nxnz nxd nyny nynz nyd nznz "
       "nzd dd', converted to first order (doc/formats.md); one observation of a plane per frame. Frames are "
       "--trajectory ids, or TUM stamps matched to the nearest record within "
       "--max-time-diff; the trajectory is the initial guess, each plane starts where its first observing frame "
       "puts it, and every trial solves that problem. Observations of unknown frames and planes seen from one "
       "frame are dropped, and so are the poses left with no plane; the report and the JSON's scene say what. "
       "Needs --trajectory; not with --plane-file, --problem, or synthetic, sensor, noise and outlier options.",
       [](C& c, const std::string& t) -> std::optional<std::string> {
         // Refused here because a run without this path counts as one without observations:
         // --groundtruth and --max-time-diff would then be turned down with messages that do not
         // point at the empty name.
         if (t.empty()) return "empty file name";
         // The path also decides whether max-time-diff is written, whose value function returns
         // null without it. That matters for reading back: LoadConfigFile adds the keys of the
         // file to the given options, and ResolveScene refuses a given max-time-diff when there
         // are no observations. If the default 0.02 were written for other scenes too, the saved
         // configuration of a plain synthetic run would be turned down.
         c.observations_file = t;
         return std::nullopt;
       },
       [](const C& c) { return c.observations_file.empty() ? json() : json(c.observations_file); }},
      {"max-time-diff", "S", "Scene",
       "With --observations and a TUM trajectory: the largest difference, seconds, between an observation's "
       "frame stamp and the trajectory stamp it is matched to (the nearest), and between a pose's stamp and "
       "its --groundtruth stamp. [0.02]",
       DoubleOption(0.0, kMaxOffset, [](C& c, double v) { c.max_time_diff_s = v; }),
       [](const C& c) { return c.observations_file.empty() ? json() : json(c.max_time_diff_s); }},
      {"cameras", "N", "Scene",
       "Synthetic scene: number of cameras on a smooth loop inside the room (at least 2). With --trajectory: "
       "use the first N poses (0 or unset: all). [30]",
       IntegerOption(0, kMaxCameras, [](C& c, std::int64_t v) { c.cameras = static_cast<int>(v); }),
       [](const C& c) { return json(c.cameras); }},
      {"planes", "N", "Scene",
       "Synthetic scene: number of planes: floor, four walls and ceiling of an 8 x 7 x 3 m room, then random "
       "planes inside it (at least 1). With --plane-file: keep at most N planes (0 or unset: all). [8]",
       IntegerOption(0, kMaxPlanes, [](C& c, std::int64_t v) { c.planes = static_cast<int>(v); }),
       [](const C& c) { return json(c.planes); }},
      {"seed", "S", "Scene",
       "Seed (0 to 4294967295) of the synthetic scene (std::seed_seq{S}) and of the trials' draws (trial i: "
       "std::mt19937_64 from std::seed_seq{S, i}). [1]",
       IntegerOption(0, std::numeric_limits<std::uint32_t>::max(),
                     [](C& c, std::int64_t v) { c.seed = static_cast<std::uint32_t>(v); }),
       [](const C& c) { return json(c.seed); }},
      {"near-origin", "", "Scene",
       "Synthetic scene: move each random plane (from the seventh plane on) along its normal to pass 0.1 to 1 mm "
       "from the world origin, where the closest-point vector n.d nearly vanishes and loses the normal. Needs "
       "--planes 7 or more.",
       ChoiceOption(kBooleans, [](C& c, bool v) { c.near_origin = v; }),
       [](const C& c) { return c.near_origin ? json(true) : json(); }, true},
      {"offset", "M", "Scene",
       "Move the whole scene, cameras and planes, M metres from the world origin along (1,1,1)/sqrt(3). What "
       "each camera measures stays as it is; the planes' world parameters grow with M (and --plane-noise, drawn "
       "on them, tilts them less). [0]",
       DoubleOption(0.0, kMaxOffset, [](C& c, double v) { c.offset_m = v; }),
       [](const C& c) { return json(c.offset_m); }},
      {"scene-scale", "S", "Scene",
       "Scale the whole scene, camera centres, planes and patches, by S (greater than 0) about the world "
       "origin, before --offset: every camera sees what it saw, S times as far (raise --max-range with it). "
       "Not with --problem. [1]",
       DoubleOption(0.0, kMaxSceneScale, [](C& c, double v) { c.scene_scale = v; }, true),
       [](const C& c) { return c.scene_scale == 1.0 ? json() : json(c.scene_scale); }},
      {"visibility", ChoiceNames(kVisibilities), "Scene",
       "Which cameras see a plane: all (every camera every plane); side (the camera centre c satisfies "
       "d - n.c >= 0 for the plane's oriented normal n); frustum (side, and part of the plane's patch inside "
       "the camera's field of view and range; cameras look along their z axis, x right, y down). A plane "
       "needs two cameras or more to enter the problem. "
       "[frustum]",
       ChoiceOption(kVisibilities, [](C& c, Visibility v) { c.visibility = v; }),
       [](const C& c) { return json(NameOf(kVisibilities, c.visibility)); }},
      {"fov", "DEG", "Scene", "Horizontal field of view, degrees, of the frustum test (image aspect 4:3). [80]",
       DoubleOption(0.0, 179.0, [](C& c, double v) { c.camera.horizontal_fov_deg = v; }, true),
       [](const C& c) { return json(c.camera.horizontal_fov_deg); }},
      {"max-range", "M", "Scene", "Largest depth, metres, at which the frustum test sees a patch. [10]",
       DoubleOption(0.05, 1e6, [](C& c, double v) { c.camera.max_range_m = v; }, true),
       [](const C& c) { return json(c.camera.max_range_m); }},
      {"sensor", ChoiceNames(kSensors), "Sensor",
       "What measures the planes: plane (each observation a plane's closest-point vector with --meas-noise, "
       "visibility by --visibility); rgbd (a pinhole depth camera) or lidar (a spinning multi-beam range "
       "sensor), whose rays are cast against every plane patch, the nearest hit in range returning a point "
       "moved along its ray by the sensor's noise; a plane fitted to each patch's points (weighted total "
       "least squares) is the measurement, with its propagated covariance. For rgbd and lidar the rays "
       "decide visibility. [plane]",
       ChoiceOption(kSensors, [](C& c, SensorKind v) { c.sensor.kind = v; }),
       [](const C& c) { return c.sensor.kind == SensorKind::kPlane ? json() : json(NameOf(kSensors, c.sensor.kind)); }},
      {"image", "WxH", "Sensor",
       "rgbd: image size in pixels (1 to 16384 each), which sets the aspect; --fov is the horizontal field "
       "of view and --max-range the largest depth. [320x240]",
       ApplyImage,
       ForSensor({SensorKind::kRgbd}, [](const C& c) {
         // One text in the form the option takes, 320 and 240 giving 320x240, and not a JSON array
         // of two numbers. JsonValueText has a text for strings, numbers and booleans but none for
         // arrays, so ApplyConfigJson would refuse an array and EquivalentCommand would leave the
         // option out. The depth noise below is written as one string for the same reason.
         return json(std::to_string(c.sensor.rgbd.width_px) + "x" + std::to_string(c.sensor.rgbd.height_px));
       })},
      {"pixel-stride", "K", "Sensor", "rgbd: every K-th pixel column and row casts a ray (1 or more). [4]",
       IntegerOption(1, kMaxImageSide, [](C& c, std::int64_t v) { c.sensor.rgbd.pixel_stride = static_cast<int>(v); }),
       ForSensor({SensorKind::kRgbd}, [](const C& c) { return json(c.sensor.rgbd.pixel_stride); })},
      {"depth-noise", "A,B", "Sensor",
       "rgbd: standard deviation of the depth z, sigma_z = A + B z^2 (metres, A and B non-negative, not "
       "both 0), which moves each point along its ray by its depth error over the cosine of the ray's "
       "angle to the optical axis; the default, typical of a structured-light sensor, is the Kinect v1 "
       "model of Nguyen et al. (2012) without its 0.4 m offset. [0.0012,0.0019]",
       ApplyDepthNoise, ForSensor({SensorKind::kRgbd}, [](const C& c) {
         // This entry records both coefficients, including those set through depth-noise-a and
         // depth-noise-b, whose own value functions return null. With --depth-noise-a 0.002 and B
         // at its default, the record is 0.002,0.0019 under depth-noise, and reading that one key
         // restores the pair. A coefficient written under its own name as well would be a second
         // record of the same number.
         const DepthCameraModel& rgbd = c.sensor.rgbd;
         // The order is A, then B, as ApplyDepthNoise takes them, and a swap would still look like
         // a valid pair. By the formula in the help the defaults give 0.0012 + 0.0019 x 4 = 0.0088
         // m of deviation at a depth of 2 m, while the swapped pair would give 0.0019 + 0.0012 x 4
         // = 0.0067 m.
         return json(FormatDouble(rgbd.depth_noise_a_m) + "," + FormatDouble(rgbd.depth_noise_b_per_m));
       })},
      {"depth-noise-a", "M", "Sensor",
       "rgbd: A of --depth-noise alone, B kept (metres, non-negative; not 0 when B is), the level of "
       "--sweep depth-noise-a=...; recorded in depth-noise. [0.0012]",
       [](C& c, const std::string& t) { return ApplyDepthNoiseTerm(c, t, true); },
       [](const C&) { return json(); }},
      {"depth-noise-b", "1/M", "Sensor",
       "rgbd: B of --depth-noise alone, A kept (per metre, non-negative; not 0 when A is), the level of "
       "--sweep depth-noise-b=...; recorded in depth-noise. [0.0019]",
       [](C& c, const std::string& t) { return ApplyDepthNoiseTerm(c, t, false); },
       [](const C&) { return json(); }},
      {"lidar-rings", "N", "Sensor", "lidar: number of beams (1 or more). [16]",
       IntegerOption(1, kMaxRings, [](C& c, std::int64_t v) { c.sensor.lidar.rings = static_cast<int>(v); }),
       ForSensor({SensorKind::kLidar}, [](const C& c) { return json(c.sensor.lidar.rings); })},
      {"lidar-vfov", "DEG", "Sensor",
       "lidar: vertical field of view, degrees (0 to 180), the beams evenly spread over it, centred on the "
       "horizontal; the sensor spins about the camera's y axis. [30]",
       DoubleOption(0.0, 180.0, [](C& c, double v) { c.sensor.lidar.vertical_fov_deg = v; }),
       ForSensor({SensorKind::kLidar}, [](const C& c) { return json(c.sensor.lidar.vertical_fov_deg); })},
      {"lidar-hstep", "DEG", "Sensor", "lidar: azimuth step, degrees (0.01 to 360). [0.4]",
       DoubleOption(kMinLidarStepDeg, 360.0, [](C& c, double v) { c.sensor.lidar.horizontal_step_deg = v; }),
       ForSensor({SensorKind::kLidar}, [](const C& c) { return json(c.sensor.lidar.horizontal_step_deg); })},
      {"range-noise", "M", "Sensor",
       "lidar: standard deviation, metres, of the range along each beam (greater than 0). [0.02]",
       DoubleOption(0.0, kMaxNoise, [](C& c, double v) { c.sensor.lidar.range_noise_m = v; }, true),
       ForSensor({SensorKind::kLidar}, [](const C& c) { return json(c.sensor.lidar.range_noise_m); })},
      {"min-points", "N", "Sensor",
       "rgbd, lidar: the rays a camera needs on a plane's patch to observe the plane (3 or more). [30]",
       IntegerOption(3, kMaxMinPoints, [](C& c, std::int64_t v) { c.sensor.min_points = static_cast<int>(v); }),
       ForSensor({SensorKind::kRgbd, SensorKind::kLidar}, [](const C& c) { return json(c.sensor.min_points); })},
      {"weights-from", ChoiceNames(kRaySigmaRanges), "Sensor",
       "rgbd, lidar: the range at which each point's deviation is taken for what weighs with it, the fits' "
       "weights and covariances and pa's and pa-elim's moments: measured (the point's own range, as a front "
       "end knows it) or true (the range its noise was drawn at, an oracle for studies). The lidar's "
       "deviation is the same at every range, so both give its result; ml weighs at the range its estimate "
       "predicts, whichever. Not with --sensor plane. [measured]",
       ChoiceOption(kRaySigmaRanges, [](C& c, RaySigmaRange v) { c.sensor.weights_from = v; }),
       ForSensor({SensorKind::kRgbd, SensorKind::kLidar},
                 [](const C& c) { return json(NameOf(kRaySigmaRanges, c.sensor.weights_from)); })},
      {"weighting", "identity|fitted|all", "Sensor",
       "rgbd, lidar, --sequence: how the fitted planes weigh: identity (one common weight for every residual), fitted "
       "(each residual whitened with its fit's square-root information), or all (both on the same draws, "
       "side by side). Methods are keyed fit/identity and fit/fitted, after the plane parametrisation and a "
       "'/' when --plane-param asks for several (cp/fit/fitted). [fitted]",
       ApplyWeighting, WeightingJson},
      {"backend", "fit|pa|pa-elim|ml|all", "Sensor",
       "rgbd, lidar: what the adjustment solves: fit (the fitted planes, by --weighting), pa (the points "
       "themselves, each point's residual its distance to its plane over its deviation along its ray, the "
       "points of each camera and plane compacted once into their weight, centroid and centred scatter; "
       "poses and planes adjusted jointly, planes as unit normal and distance), pa-elim (the same cost with "
       "the planes eliminated in closed form, the iteration over the poses alone), ml (range-space maximum "
       "likelihood: each point's range along its ray over the sensor's deviation at the range the estimate "
       "predicts, the deviations refreshed between weighted solves until none moves by 1e-6 of itself, at "
       "most 10 solves; not on a moments file's points, which carry no rays), or all (the four on the same draws, "
       "side by side). Methods are keyed fit/..., pa, pa-elim and ml; the point back-ends' costs are unitless "
       "sums of squared whitened distances (ml's: ranges), and --outliers does not touch their points; "
       "--covariance gives ml a NEES from its own information. [fit]",
       ApplyBackend, BackendJson},
      {"plane-noise", "M", "Noise",
       "Standard deviation, metres, of the Gaussian noise on each component of every initial plane "
       "closest-point vector. [0]",
       DoubleOption(0.0, kMaxNoise, [](C& c, double v) { c.noise.plane_m = v; }),
       [](const C& c) { return json(c.noise.plane_m); }},
      {"rot-noise", "RAD", "Noise",
       "Standard deviation, radians, of each component of the rotation vector turning every initial camera "
       "but the first (which stays fixed) about its centre. [0]",
       DoubleOption(0.0, kMaxNoise, [](C& c, double v) { c.noise.rotation_rad = v; }),
       [](const C& c) { return json(c.noise.rotation_rad); }},
      {"trans-noise", "M", "Noise",
       "Standard deviation, metres, of each component of the shift of every initial camera centre but the "
       "first. [0]",
       DoubleOption(0.0, kMaxNoise, [](C& c, double v) { c.noise.translation_m = v; }),
       [](const C& c) { return json(c.noise.translation_m); }},
      {"meas-noise", "M", "Noise",
       "Standard deviation, metres, of the Gaussian noise on each component of every observed camera-frame "
       "closest-point vector. [0]",
       DoubleOption(0.0, kMaxNoise, [](C& c, double v) { c.noise.measurement_m = v; }),
       [](const C& c) { return json(c.noise.measurement_m); }},
      {"outliers", "F", "Noise",
       "Fraction (0 to 1) of the measurements replaced with wrong ones: half of them another plane's "
       "observation in the same camera, half a random plane 0.5 to 5 m from the camera. The same seed picks "
       "the same measurements whatever F, more of them for a larger F, and leaves the other draws alone. [0]",
       DoubleOption(0.0, 1.0, [](C& c, double v) { c.outlier_fraction = v; }),
       [](const C& c) { return json(c.outlier_fraction); }},
      {"iterations", "N", "Solver",
       "Most Levenberg-Marquardt iterations per solve (1 or more). A solve stops earlier when a step changes "
       "the cost by at most max(1e-7/m, 1e-13) of itself, m its scalar residuals (3 a plane observation, 1 a "
       "point), tighter than the library's default 1e-6, which stops a point solve with tens of thousands of "
       "terms short of its optimum (tested: on a lidar room pa so stopped is within 5e-4 of its converged "
       "figures, with 1e-6 over 2e-3 away); or when a step is below 1e-10 of the state's norm, or "
       "the gradient's largest entry below 1e-10. The JSON counts the trials each test stopped "
       "(aggregate.methods[KEY].stopped_by: function, gradient, parameter, iterations). [10]",
       IntegerOption(1, kMaxIterations, [](C& c, std::int64_t v) { c.iterations = static_cast<int>(v); }),
       [](const C& c) { return json(c.iterations); }},
      {"solver", SolverChoices(), "Solver",
       "Solver of the plane bundle adjustment: auto (cp, hesse and quat, with any robust loss, on the "
       "library's structure-exploiting solver, which eliminates the poses or the planes, whichever leaves the "
       "reduced system predicted cheaper to build and factor, dense or sparse: measured faster than the Ceres "
       "solvers below on every benchmark scene and planelab shape tried, bench/auto_rule_bench; anchored on "
       "Ceres' sparse Schur), or Ceres for every plane parametrisation with dense (dense normal "
       "Cholesky), sparse-schur (sparse Schur complement) or sparse-cholesky (sparse normal Cholesky). [auto]",
       [](C& c, const std::string& t) -> std::optional<std::string> {
         // The factory itself serves as the test of the name: MakeSolver returns null for one it
         // does not know, and what it makes otherwise is not kept. A name that passes is thus one
         // it can build from. SolverChoices supplies both the type in the help and the list in
         // this message, so the two agree. Whether the solver suits the other options, such as
         // --window, is not decided here.
         if (MakeSolver(t) == nullptr) return "'" + t + "' is not one of " + SolverChoices();
         // Keeps the name and not an enumerator, unlike --robust or --align, so value can write it
         // back without a table of names.
         c.solver = t;
         return std::nullopt;
       },
       [](const C& c) { return json(c.solver); }},
      {"plane-param", PlaneParamChoices(), "Solver",
       "How the adjustment holds a plane, each with its own update: cp (the world closest-point vector n.d, "
       "additive; singular for planes through the origin), hesse (unit normal on the sphere and distance), "
       "quat (the homogeneous plane vector (n,-d) normalised, on the unit sphere in four dimensions), anchored "
       "(the closest-point vector in the frame of the plane's first observing camera, additive). all solves "
       "every trial with all four, on the same draws, and reports them side by side. [cp]",
       ApplyPlaneParam, PlaneParamJson},
      {"robust", ChoiceNames(kLosses), "Solver",
       "Loss on each observation's residual norm r (metres): none (r^2), huber (quadratic up to "
       "--robust-scale, linear beyond), cauchy (a^2 ln(1 + r^2/a^2), a = --robust-scale). [none]",
       ChoiceOption(kLosses, [](C& c, RobustLoss v) { c.loss.kind = v; }),
       [](const C& c) { return json(NameOf(kLosses, c.loss.kind)); }},
      {"robust-scale", "M", "Solver", "Scale a, metres, of the robust loss (greater than 0). [0.05]",
       DoubleOption(0.0, kMaxNoise, [](C& c, double v) { c.loss.scale_m = v; }, true),
       [](const C& c) { return json(c.loss.scale_m); }},
      {"window", "K", "Solver",
       "Also solve online: the frames arrive in trajectory order into a sliding window of the last K poses (0: "
       "batch only; K >= 2), each frame's window solved by --window-iterations Levenberg-Marquardt steps from "
       "the previous estimates, the oldest pose leaving by --marginal. Adds a method beside each batch method "
       "of cp, hesse, quat and fit/fitted, keyed KEY/window-MARGINAL (cp/window-schur), with its filtering "
       "error, newest-pose NEES and time per frame (doc/online.md). --solver auto only. [0]",
       ApplyWindow, [](const C& c) { return c.window == 0 ? json() : json(c.window); }},
      {"window-iterations", "N", "Solver",
       "With --window: the Levenberg-Marquardt steps of each frame's solve (1 or more). [5]",
       IntegerOption(1, kMaxIterations, [](C& c, std::int64_t v) { c.window_iterations = static_cast<int>(v); }),
       [](const C& c) { return c.window == 0 ? json() : json(c.window_iterations); }},
      {"marginal", "drop|schur|fej|all", "Solver",
       "With --window: what happens to the pose that leaves: drop (its information is lost, the window's oldest "
       "pose held), schur (its information kept as a Gaussian prior on the variables it saw, the Schur "
       "complement at the current estimate), fej (the same prior with every Jacobian of its variables held at "
       "their first estimates), or all (the three side by side). [schur]",
       ApplyMarginal, MarginalJson},
      {"rpe-delta", "N", "Evaluation",
       "Frame distance D (1 or more, less than the number of poses) of the relative pose error: with P_i, Q_i "
       "the estimated and true camera-to-world poses, E_i = (Q_i^-1 Q_i+D)^-1 (P_i^-1 P_i+D) over every i "
       "with a pose i+D; rpe_translation_m is the RMSE of the translations of E_i, rpe_rotation_deg the RMSE "
       "of their rotation angles (degrees). [1]",
       ApplyRpeDelta,
       [](const C& c) {
         // A whole frame count as an integer; any other distance as given (a fractional frame count is
         // refused only once the unit is known, so that it still reads back).
         return c.rpe_delta_unit == RpeDeltaUnit::kFrames && c.rpe_delta >= 1 ? json(c.rpe_delta)
                                                                               : json(c.rpe_delta_amount);
       }},
      {"rpe-delta-unit", ChoiceNames(kRpeDeltaUnits), "Evaluation",
       "The unit of --rpe-delta, as the benchmarks' relative pose error takes it: frames (E over poses i and "
       "i + D), m (each pose i with the first pose j after it at which the true camera path from i has "
       "covered D metres) or s (the first pose j whose stamp is at least D seconds after i's: a TUM "
       "trajectory's). m and s take any D greater than 0, frames a whole number; m and s are for synthetic "
       "scenes and --trajectory with --plane-file. [frames]",
       ChoiceOption(kRpeDeltaUnits, [](C& c, RpeDeltaUnit v) { c.rpe_delta_unit = v; }),
       [](const C& c) {
         // Frames are the default unit and are left out, so an rpe-delta standing alone in a saved
         // configuration is read as frames. For another unit both keys are written: 2.5 m gives
         // rpe-delta 2.5 and rpe-delta-unit m. The entry above has to write the amount in that
         // case, because ResolveRpeDelta has set the frame count to 1, and writing the count would
         // turn 2.5 m into 1 m on reading back.
         return c.rpe_delta_unit == RpeDeltaUnit::kFrames ? json() : json(NameOf(kRpeDeltaUnits, c.rpe_delta_unit));
       }},
      {"align", ChoiceNames(kAlignments), "Evaluation",
       "How the absolute trajectory error aligns the estimate's camera centres onto the true ones before its "
       "RMSE (and, with --observations and --groundtruth, the camera figures): se3 (the rigid motion of least "
       "squares, Umeyama without scale), sim3 (the same with a scale, for a monocular estimate), origin (the "
       "motion that takes the first estimated pose onto the first true one) or none. [se3]",
       ChoiceOption(kAlignments, [](C& c, TrajectoryAlignment v) { c.alignment = v; }),
       [](const C& c) {
         // A key left out is read back as whatever the configuration already holds, since
         // ApplyConfigJson touches the keys it finds and no others. The alignment tested here must
         // therefore stay the same as the default in ExperimentConfig and the one in the help. If
         // the default became sim3 and this line did not change, a run with se3 would be saved
         // without the key and come back as sim3.
         return c.alignment == TrajectoryAlignment::kSe3 ? json() : json(NameOf(kAlignments, c.alignment));
       }},
      {"include-unconverged", "", "Evaluation",
       "Aggregate each method over all its trials. Without it the aggregates (mean, median, p90, sd and "
       "interval of every figure, cost, iterations and times) run over the trials the method converged in: "
       "not stopped at the --iterations limit (NO_CONVERGENCE) and not failed; the table and the JSON "
       "(converged, not_converged, failed, aggregated) give the counts beside them. The initial guess "
       "('before') is aggregated over all trials either way.",
       ChoiceOption(kBooleans, [](C& c, bool v) { c.include_unconverged = v; }),
       [](const C& c) { return c.include_unconverged ? json(true) : json(); }, true},
      {"bounds", "", "Evaluation",
       "Compute the Cramer-Rao bound of the scene (once per sweep point): the first-order RMS that no unbiased "
       "estimator beats, for the plane normal, plane distance, plane at patch, camera rotation, camera "
       "translation and ATE figures, from the Fisher information of the plane observations at the true scene "
       "with the first pose fixed (measured planes: sigma = --meas-noise; depth sensors: each fit's covariance "
       "on the noise-free points). Shown beside each method's pooled RMS, sqrt(mean over trials of the squared "
       "per-trial RMSE), with their ratio; camera figures average over the free poses, the fixed one left "
       "out, bound and Monte Carlo alike. Outliers and robust losses are not modelled. A scene whose "
       "information is singular is reported as unidentifiable, naming its poses and planes.",
       ChoiceOption(kBooleans, [](C& c, bool v) { c.bounds = v; }),
       [](const C& c) { return c.bounds ? json(true) : json(); }, true},
      {"groundtruth", "FILE", "Evaluation",
       "With --observations: the true poses, in either trajectory format (--trajectory-format applies), "
       "matched to the problem's poses by id or by the nearest stamp within --max-time-diff. The camera "
       "figures (rotation, translation, ATE, RPE) compare the poses so matched after the rigid alignment of "
       "the ATE (Umeyama, no scale) of the estimate's camera centres onto the true ones; the plane figures "
       "are left out, there being no plane truth. Without it a run on observations reports no error figure, "
       "only costs, iterations and times.",
       [](C& c, const std::string& t) -> std::optional<std::string> {
         // An empty name would pass for no ground truth, and a run on observations would then
         // report no error figures without saying why. ResolveScene cannot catch that case, as it
         // looks at the path when it is not empty.
         if (t.empty()) return "empty file name";
         // The path is stored whatever else has been read so far. ResolveScene refuses it later
         // unless the run is on observations, because the other scenes carry their own truth.
         // Being of type FILE, it is made absolute when it comes from a configuration file, so the
         // results record where the poses were read from.
         c.groundtruth_file = t;
         return std::nullopt;
       },
       [](const C& c) { return c.groundtruth_file.empty() ? json() : json(c.groundtruth_file); }},
      {"covariance", "", "Evaluation",
       "Each solve's covariance at its solution (the inverse of its Gauss-Newton normal equations, marginal "
       "blocks from the reduced plane system) and the NEES of its error against the truth, e' Sigma^-1 e: per "
       "free pose (6 dof), per plane (3 dof) and for the whole state; the averages over the trials with their "
       "two-sided 95% bands, in the table, the JSON (nees per method) and the aggregate CSV. The pose and plane "
       "figures are the mean over the blocks of each block's average; their band is that of this pooled mean, "
       "the blocks of a trial correlated as the Cramer-Rao bound's covariance C says (variance 2 tr((DC)^2)/"
       "(B^2 K) for B blocks, D the inverses of C's blocks, a scaled chi-square of that mean and variance; "
       "no band for a problem file or above 3000 unknowns), and 'N of B inside' counts the blocks inside one "
       "block's band chi2(K d)/K (JSON block_band_low, block_band_high). Measured "
       "planes take the covariance times --meas-noise squared; identity-weighted fitted planes times the "
       "a-posteriori variance factor s^2 = 2 cost/(m - n). cp, hesse and quat only.",
       ChoiceOption(kBooleans, [](C& c, bool v) { c.covariance = v; }),
       [](const C& c) { return c.covariance ? json(true) : json(); }, true},
      {"trials", "K", "Trials", "Independent Monte Carlo trials (1 or more), run in parallel. [1]",
       IntegerOption(1, kMaxTrials, [](C& c, std::int64_t v) { c.trials = static_cast<int>(v); }),
       [](const C& c) { return json(c.trials); }},
      {"sweep", "NAME=A:B:N", "Trials",
       "Run the trials at N evenly spaced values from A to B of one level, every other setting fixed: "
       "plane-noise, rot-noise, trans-noise, meas-noise or outliers; e.g. meas-noise=0:0.05:6 for 0, 0.01, "
       "..., 0.05. Or a level that shapes the scene, prepared anew at each value, with its own scene in the "
       "table and in the JSON run (scene): scene-scale, depth-noise-a or depth-noise-b. The table (one per "
       "value), the JSON (one entry of 'runs' per value, with its "
       "sweep{name, value}) and the CSV files (a column named after the option, holding its level) hold the "
       "whole sweep; each value's trials are those of a run at that level alone. [none]",
       ApplySweep, [](const C& c) { return c.sweep ? json(c.sweep->Text()) : json(); }},
      {"solve-threads", "T", "Solver",
       "Threads inside each solve. More than 1 pays only on large scenes with idle cores, and gives up "
       "results that are bit-identical whatever --threads. [1]",
       IntegerOption(1, kMaxThreads, [](C& c, std::int64_t v) { c.solve_threads = static_cast<int>(v); }),
       [](const C& c) { return json(c.solve_threads); }},
      {"threads", "T", "Trials",
       "Worker threads, each solving one trial at a time on its own; results do not depend on it. "
       "[0: all cores]",
       IntegerOption(0, kMaxThreads, [](C& c, std::int64_t v) { c.threads = static_cast<int>(v); }),
       [](const C& c) { return json(c.threads); }},
      {"plot-format", ChoiceNames(kPlotFormats) + "[,...]", "Output",
       "The file formats of --plot's figures, comma-separated, each figure once in each: svg (text kept as "
       "text), png (150 dpi) or pdf. [svg,png]",
       ApplyPlotFormats, PlotFormatsJson},
  });
  // Callers share this one table and cannot change it through the reference. Its order is the
  // order of the options in EquivalentCommand. A new integer entry needs an upper bound that fits
  // its field, because the setters cast down from 64 bits: the seed's bound of 4294967295 fits
  // std::uint32_t but would not fit an int.
  return options;
}

// Tells a sweep whose values need a scene prepared anew from one that varies a noise or outlier
// level on the same scene. By the help of --sweep, scene-scale, depth-noise-a and depth-noise-b
// are of the first kind and meas-noise is of the second. The name is the bare option name, without
// dashes.
bool SweepShapesScene(const std::string& name) {
  // The match is exact, and a name that is not listed gives false, an unknown or misspelt one
  // included, so this is no test of whether a level exists. A new level that changes the scene has
  // to be added to kSceneLevels, or it would be taken for one that leaves the scene alone.
  return std::find(kSceneLevels.begin(), kSceneLevels.end(), name) != kSceneLevels.end();
}

// Looks an option up by its exact, case-sensitive name without dashes: "seed" finds an entry,
// "--seed" and "Seed" do not. The result points into the static table, so the caller does not own
// it and may keep it. A plain scan is enough for a table of this size, looked up once for each key
// of a configuration.
const ConfigOption* FindConfigOption(const std::string& name) {
  // The loop variable has to be a reference: the address returned below would otherwise be that of
  // a copy that ends with its pass through the loop.
  for (const ConfigOption& option : ConfigOptions()) {
    // The first match wins, so names must be unique: a second entry of the same name would still
    // be written by ConfigJson, over the first one's value, but could not be reached from here.
    if (option.name == name) return &option;
  }
  // Null is the normal answer for an unknown name and must be tested for before use;
  // ApplyConfigJson turns it into its "unknown configuration key" error.
  return nullptr;
}

}  // namespace planarkit::lab
