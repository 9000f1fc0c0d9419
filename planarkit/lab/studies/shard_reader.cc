/*
 * Turns one shard's results file into checked structures, in two stages. ReadShardDocument loads
 * the text under a size limit; ParseShardDocument then refuses deep nesting, parses the JSON and
 * has ReadHead fill the head and compare the study hash. ReadShardRuns comes later, because it
 * needs a ShardStudy that the caller derives from the configuration in a head, and it turns the
 * kept JSON into one ShardRun per level through ReadRun. The field readers describe a failure
 * relative to the value they were given, their callers put the outer field in front, and the
 * file's path is added last.
 */
#include "planarkit/lab/studies/shard_reader.h"

#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/methods/solve_memory.h"
#include "planarkit/lab/outputs/json_fields.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

const char* const kNotAShard = "not a shard of a study (a results file of planelab --trial-range or --sweep-level)";

// The file's text, at most kMaxShardBytes + 1 bytes of it read: a FIFO or device that never ends is cut there,
// and a regular file larger than the limit is refused by its size alone.
Expected<std::string> ReadShardText(const std::string& path) {
  struct stat info {};
  // A failing stat is not reported here: the open below fails for a missing file and gives the
  // error. Only a regular file has a meaningful st_size, so a pipe passes this test and is held to
  // the limit by the loop instead.
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return InputError{path, 0, "is a directory, not a shard"};
    if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) > kMaxShardBytes) {
      return InputError{path, 0, "larger than the limit of " + ByteText(kMaxShardBytes) + " for a shard"};
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return InputError{path, 0, "cannot open the shard"};
  std::string text;
  std::vector<char> chunk(std::size_t{1} << 16);
  // The last block is usually short, which makes read() fail although bytes arrived, so gcount()
  // keeps the loop going for it. A file of 100000 bytes gives blocks of 65536 and 34464; the next
  // read delivers 0 and ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const std::string_view got(chunk.data(), static_cast<std::size_t>(in.gcount()));
    // JSON holds no raw NUL: a binary file (or /dev/zero) is named at its first block.
    if (got.find('\0') != std::string_view::npos) return InputError{path, 0, "holds a NUL byte: not a JSON results file"};
    text.append(got);
    // Tested after each append, so the text held in memory passes the limit by no more than one
    // block before the file is refused.
    if (text.size() > kMaxShardBytes) {
      return InputError{path, 0, "larger than the limit of " + ByteText(kMaxShardBytes) + " for a shard"};
    }
  }
  // Reaching the end sets eofbit and failbit but not badbit, so this tells a read error from the
  // normal end of the loop. Without it a file cut short by an I/O error would be handed on as if
  // complete.
  if (in.bad()) return InputError{path, 0, "cannot read the shard"};
  return text;
}

// Whether arrays and objects nest deeper than kMaxShardDepth anywhere in the text, brackets inside strings
// left out. Only well-formed JSON is parsed after it, so the count need not judge the rest.
bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Counts before comparing: the 64th open bracket is accepted and the 65th returns true.
      if (++depth > kMaxShardDepth) return true;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket may take the depth below zero. The parser stops at that same
      // bracket, so whatever opens after it is not parsed.
      --depth;
    }
  }
  return false;
}

// Copies the object whole, without looking at its members; ReadHead uses it for the configuration
// and ReadRun for the scene.
FieldError ReadObject(const json& value, json& out) {
  if (!value.is_object()) return "not an object";
  out = value;
  return std::nullopt;
}

// Hands ReadList the list's own size, since the number of strings is not fixed. The size is taken
// of an array alone, because size() of a JSON object is its member count and that of a number is
// 1.
FieldError ReadStrings(const json& value, std::vector<std::string>& out) {
  return ReadList(value, out, value.is_array() ? value.size() : 0, ReadString);
}

FieldError ReadHashedInput(const json& value, HashedInput& input) {
  // The exact member count refuses an input entry that carries a fourth field, which the reads
  // below would otherwise pass over in silence.
  if (!value.is_object() || value.size() != 3) return "not an object of option, path and sha256";
  if (FieldError error = ReadField(value, "option", input.option, ReadString)) return "." + *error;
  if (FieldError error = ReadField(value, "path", input.path, ReadString)) return "." + *error;
  if (FieldError error = ReadField(value, "sha256", input.sha256, ReadString)) return "." + *error;
  return std::nullopt;
}

// The build, the thread count and the inputs; the date and host, the merge's own, are not read.
FieldError ReadProvenance(const json& value, Provenance& provenance) {
  if (!value.is_object()) return "not an object";
  // Pairs each JSON key with the member it fills; two keys differ from their members' names
  // ("ceres" and "eigen"). The loop reads each of them as a string, so a field of another type
  // needs its own read, as the thread count has.
  const std::pair<const char*, std::string Provenance::*> build[] = {{"git_describe", &Provenance::git_describe},
                                                                      {"build_type", &Provenance::build_type},
                                                                      {"compiler", &Provenance::compiler},
                                                                      {"ceres", &Provenance::ceres_version},
                                                                      {"eigen", &Provenance::eigen_version}};
  for (const auto& [key, member] : build) {
    if (FieldError error = ReadField(value, key, provenance.*member, ReadString)) return "." + *error;
  }
  // Absent from a shard run with --omit-timings.
  if (const auto threads = value.find("threads"); threads != value.end()) {
    if (FieldError error = ReadCount(*threads, provenance.threads)) return ".threads: " + *error;
  }
  const auto inputs = value.find("inputs");
  // Unlike the thread count, the list must be present; a study without input files has to state an
  // empty one.
  if (inputs == value.end()) return ".inputs: missing";
  if (FieldError error = ReadList(*inputs, provenance.inputs, inputs->is_array() ? inputs->size() : 0,
                                  ReadHashedInput)) {
    return ".inputs" + *error;
  }
  return std::nullopt;
}

// The "shard" object: its absence, or a field of the wrong kind, says the file is no shard at all.
bool ReadMarker(const json& results, ShardHead& head) {
  const auto marker = results.find("shard");
  if (marker == results.end() || !marker->is_object()) return false;
  std::vector<int> trials;
  // Each read returns an error or nothing, so the chain stops at the first failure. The error's
  // text is dropped on purpose of the return type: ReadHead answers every failure here with the
  // one kNotAShard message.
  if (ReadField(*marker, "study_hash", head.study_hash, ReadString) ||
      ReadField(*marker, "trials", trials, [](const json& v, std::vector<int>& out) {
        return ReadList(v, out, 2, ReadCount);
      }) ||
      trials.size() != 2 || ReadField(*marker, "omit_timings", head.omit_timings, ReadBool)) {
    return false;
  }
  // The pair is a half-open range: [20, 40] means trials 20 to 39. That the range is not empty is
  // checked by ReadHead, not here.
  head.trials = {trials[0], trials[1]};
  const auto level = marker->find("sweep_level");
  // The key must be present even when the shard ran every level; null is what says so, and it
  // leaves head.sweep_level empty.
  if (level == marker->end()) return false;
  if (!level->is_null()) {
    int value = 0;
    if (ReadCount(*level, value)) return false;
    head.sweep_level = value;
  }
  return true;
}

std::optional<InputError> ReadHead(const std::string& path, const json& results, ShardHead& head) {
  if (!results.is_object() || !ReadMarker(results, head)) return InputError{path, 0, kNotAShard};
  // Refuses [5, 5] and [7, 5]. ReadRun later casts end - begin to an unsigned count, which a
  // negative difference would turn into a huge number.
  if (head.trials.end <= head.trials.begin) return InputError{path, 0, "shard.trials: not a range A < B"};
  // Each read runs only while no error is set, so the first bad field in this order is the one
  // reported.
  FieldError error = ReadField(results, "config", head.config, ReadObject);
  if (!error) error = ReadField(results, "command", head.command, ReadString);
  if (!error) error = ReadField(results, "methods", head.method_keys, ReadStrings);
  // At least one method is a precondition of the merge, which takes method_keys.front() when it
  // writes the outputs.
  if (!error && head.method_keys.empty()) error = "methods: empty";
  if (!error) error = ReadField(results, "provenance", head.provenance, ReadProvenance);
  if (error) return InputError{path, 0, *error};
  // Has to come after the reads above, because the hash is computed from the configuration and
  // provenance they filled in.
  if (StudyHash(head.config, head.provenance) != head.study_hash) {
    return InputError{path, 0,
                      "shard.study_hash: not the hash of the shard's own configuration, build and inputs (the file "
                      "was edited after it was written)"};
  }
  return std::nullopt;
}

FieldError ReadFigureBoundsRms(const json& value, std::vector<std::optional<double>>& rms) {
  if (!value.is_object()) return "not an object";
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  // The result runs parallel to ErrorFigureTable(): entry f belongs to table[f], and a figure the
  // file leaves out stays empty. If the file names only the third figure, rms[2] gets the value
  // and the rest hold none.
  rms.assign(table.size(), std::nullopt);
  for (const auto& item : value.items()) {
    std::size_t f = 0;
    while (f < table.size() && item.key() != table[f].key) ++f;
    // This key comes from the file and matched nothing, so its control characters are escaped
    // before it goes into a message. The key in the next error equals a table key and needs no
    // escaping.
    if (f == table.size()) return "." + EscapedControls(item.key()) + ": not a figure";
    double bound = 0.0;
    if (FieldError error = ReadNumber(item.value(), bound)) return "." + item.key() + ": " + *error;
    rms[f] = bound;
  }
  return std::nullopt;
}

// A bound as FigureBoundsJson writes it (figure_bounds.h): its status, its figures' RMS, and the reason
// and the unidentifiable poses and planes when it has them; nothing else.
FieldError ReadBounds(const json& value, std::optional<FigureBounds>& out) {
  if (!value.is_object()) return "not an object";
  // Filled locally and moved to the output at the very end, so a failure part way leaves the
  // caller's optional as it was.
  FigureBounds bounds;
  std::string status;
  if (FieldError error = ReadField(value, "status", status, ReadString)) return "." + *error;
  const std::pair<const char*, FigureBounds::Status> statuses[] = {
      {"bounded", FigureBounds::Status::kBounded},
      {"unidentifiable", FigureBounds::Status::kUnidentifiable},
      {"unavailable", FigureBounds::Status::kUnavailable}};
  bool known = false;
  for (const auto& [name, kind] : statuses) {
    if (status == name) bounds.status = kind;
    known = known || status == name;
  }
  if (!known) return ".status: not one of bounded, unidentifiable, unavailable";
  if (FieldError error = ReadField(value, "rms", bounds.rms, ReadFigureBoundsRms)) return "." + *error;
  // Counts the members recognised so far, beginning with status and rms, for comparison with the
  // object's size at the end. With a reason the count is 3; an object that also holds an unknown
  // member has size 4 and is refused. A new optional member must raise this count too.
  std::size_t fields = 2;
  if (value.contains("reason")) {
    ++fields;
    if (FieldError error = ReadField(value, "reason", bounds.reason, ReadString)) return "." + *error;
  }
  const auto read_ids = [](const json& ids, std::vector<int>& out_ids) {
    return ReadList(ids, out_ids, ids.is_array() ? ids.size() : 0, ReadCount);
  };
  // The pairs hold pointers into the local bounds, so both lists are read by the same code and
  // stored in place.
  for (const auto& [key, ids] : {std::pair{"unidentifiable_poses", &bounds.unidentifiable_poses},
                                 std::pair{"unidentifiable_planes", &bounds.unidentifiable_planes}}) {
    if (!value.contains(key)) continue;
    ++fields;
    if (FieldError error = ReadField(value, key, *ids, read_ids)) return "." + *error;
  }
  if (value.size() != fields) return ": holds a field that is not a bound's";
  out = std::move(bounds);
  return std::nullopt;
}

// aggregate.methods.<key>.nees.{pose,plane}.pooled_variance of each method that has them: a number, or null
// (none). A method without a NEES aggregate has none.
FieldError ReadNeesVariances(const json& run, const std::vector<std::string>& method_keys,
                             std::map<std::string, ShardNeesVariances>& out) {
  const auto aggregate = run.find("aggregate");
  if (aggregate == run.end()) return std::nullopt;
  if (!aggregate->is_object()) return "aggregate: not an object";
  const auto methods = aggregate->find("methods");
  if (methods == aggregate->end()) return std::nullopt;
  if (!methods->is_object()) return "aggregate.methods: not an object";
  // Goes by the study's method keys and not by those in the file, so an entry for some other
  // method is ignored. A method that is absent or has no NEES gets no entry in the map.
  for (const std::string& key : method_keys) {
    const auto method = methods->find(key);
    if (method == methods->end() || !method->is_object() || !method->contains("nees")) continue;
    const json& nees = (*method)["nees"];
    const std::string where = "aggregate.methods." + key + ".nees";
    if (!nees.is_object()) return where + ": not an object";
    ShardNeesVariances variances;
    for (const auto& [kind, variance] : {std::pair{"pose", &variances.pose}, std::pair{"plane", &variances.plane}}) {
      const auto summary = nees.find(kind);
      if (summary == nees.end() || !summary->is_object()) return where + "." + kind + ": missing or not an object";
      const auto value = summary->find("pooled_variance");
      // Leaves the variance empty, which is different from 0. The pose and plane objects
      // themselves are required once "nees" exists.
      if (value == summary->end() || value->is_null()) continue;
      double read = 0.0;
      if (FieldError error = ReadNumber(*value, read)) return where + "." + kind + ".pooled_variance: " + *error;
      *variance = read;
    }
    out[key] = variances;
  }
  return std::nullopt;
}

// Reads one run of a shard as the given level, which must be a valid index into
// study.level_sweeps; ReadShardRuns checks that first. Errors carry an empty path, because the
// caller uses only their message and adds the path and the run's index.
Expected<ShardRun> ReadRun(const json& run, int level, const ShardHead& head, const ShardStudy& study) {
  ShardRun read;
  read.level = level;
  if (!run.is_object()) return InputError{"", 0, "not an object"};
  const auto sweep = run.find("sweep");
  if (sweep == run.end()) return InputError{"", 0, "sweep: missing"};
  // Compares the whole JSON value, name and value together, so a run stored under the wrong level
  // is caught here. Without a sweep both sides must be the empty object.
  if (*sweep != study.level_sweeps[static_cast<std::size_t>(level)]) {
    return InputError{"", 0, "sweep: not level " + std::to_string(level) + " of the study's sweep"};
  }
  if (const auto scene = run.find("scene"); scene != run.end()) {
    if (FieldError error = ReadObject(*scene, read.scene)) return InputError{"", 0, "scene: " + *error};
  }
  // The bound is there exactly when the study asks for it; the point model's bound, with it, when the
  // study has point back-ends.
  if (study.bounds && !run.contains("bounds")) return InputError{"", 0, "bounds: missing (the study asks for --bounds)"};
  for (const auto& [key, bounds] : {std::pair{"bounds", &read.bounds}, std::pair{"point_bounds", &read.point_bounds}}) {
    const auto found = run.find(key);
    if (found == run.end()) continue;
    if (!study.bounds) return InputError{"", 0, std::string(key) + ": present in a study without --bounds"};
    if (FieldError error = ReadBounds(*found, *bounds)) {
      return InputError{"", 0, std::string(key) + (error->front() == '.' ? "" : ": ") + *error};
    }
  }
  if (FieldError error = ReadNeesVariances(run, study.shape.method_keys, read.nees_variances)) {
    return InputError{"", 0, *error};
  }
  const auto trials = run.find("trials");
  if (trials == run.end() || !trials->is_array()) return InputError{"", 0, "trials: missing or not a list"};
  const std::size_t count = static_cast<std::size_t>(head.trials.end - head.trials.begin);
  if (trials->size() != count) {
    return InputError{"", 0, "trials: " + std::to_string(trials->size()) + " trials where the shard names " +
                                 std::to_string(count)};
  }
  read.trials.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    Expected<TrialResult> trial = TrialFromRecord((*trials)[k], study.shape);
    const std::string where = "trials[" + std::to_string(k) + "]";
    if (!trial) return InputError{"", 0, where + "." + trial.error().message};
    // Trial k of the list must carry the number begin + k: in a shard of 20:40, trials[2] must be
    // trial 22. The merge later finds a trial by this offset alone, so a gap or a swap would put
    // results under the wrong number.
    if (trial.value().trial != head.trials.begin + static_cast<int>(k)) {
      return InputError{"", 0, where + ".trial: not trial " + std::to_string(head.trials.begin + static_cast<int>(k)) +
                                   ", the shard's next"};
    }
    read.trials.push_back(std::move(trial.value()));
  }
  return read;
}

}  // namespace

Expected<ShardDocument> ParseShardDocument(std::string_view text, const std::string& path) {
  if (NestedTooDeep(text)) {
    return InputError{path, 0, "nested deeper than " + std::to_string(kMaxShardDepth) + " levels: not a results file"};
  }
  // With exceptions off, malformed text gives a discarded value instead of a throw, and the next
  // line tests for it. The head starts empty and is filled by ReadHead from the parsed results.
  ShardDocument shard{path, {}, json::parse(text, nullptr, /*allow_exceptions=*/false)};
  if (shard.results.is_discarded()) return InputError{path, 0, "not a JSON results file"};
  if (std::optional<InputError> error = ReadHead(path, shard.results, shard.head)) return *error;
  return shard;
}

Expected<ShardDocument> ReadShardDocument(const std::string& path) {
  const Expected<std::string> text = ReadShardText(path);
  if (!text) return text.error();
  return ParseShardDocument(text.value(), path);
}

Expected<std::vector<ShardRun>> ReadShardRuns(const ShardDocument& shard, const ShardStudy& study) {
  const ShardHead& head = shard.head;
  const int levels = static_cast<int>(study.level_sweeps.size());
  // Testing the end is enough for the upper bound, since ReadHead has already made sure that begin
  // lies below it.
  if (head.trials.end > study.trials) {
    return InputError{shard.path, 0, "shard.trials: beyond the study's " + std::to_string(study.trials) + " trials"};
  }
  if (head.sweep_level && *head.sweep_level >= levels) {
    return InputError{shard.path, 0, "shard.sweep_level: beyond the study's " + std::to_string(levels) + " levels"};
  }
  const auto runs = shard.results.find("runs");
  if (runs == shard.results.end() || !runs->is_array()) return InputError{shard.path, 0, "runs: missing or not a list"};
  // A shard of one level holds a single run at index 0, whatever its level: with sweep_level 3,
  // runs[0] is level 3. A shard of all levels holds run r for level r. MergedRun indexes the
  // returned vector by the same layout.
  const std::size_t expected = head.sweep_level ? 1 : static_cast<std::size_t>(levels);
  if (runs->size() != expected) {
    return InputError{shard.path, 0, "runs: " + std::to_string(runs->size()) + " runs where the shard names " +
                                         std::to_string(expected) + " levels"};
  }
  std::vector<ShardRun> read;
  for (std::size_t r = 0; r < expected; ++r) {
    const int level = head.sweep_level ? *head.sweep_level : static_cast<int>(r);
    Expected<ShardRun> run = ReadRun((*runs)[r], level, head, study);
    if (!run) return InputError{shard.path, 0, "runs[" + std::to_string(r) + "]." + run.error().message};
    read.push_back(std::move(run.value()));
  }
  return read;
}

}  // namespace planarkit::lab
