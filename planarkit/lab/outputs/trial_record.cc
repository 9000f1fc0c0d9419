/*
 * Turns one trial's result into a JSON object and reads such an object back strictly, so that a
 * missing, unknown or malformed field is reported with its path. Tables of RecordField, one each
 * for the trial, a method and its NEES, pair a key with its writer and reader, and the generic
 * WriteRecord and ReadRecord walk them in both directions. Nesting comes from the field functions
 * themselves: the trial's "methods" entry walks the method table, whose "nees" entry walks the
 * NEES table. The same TrialRecordShape has to be used for writing and reading, since it fixes the
 * figures, the methods and whether timings appear. Table order matters on reading, because some
 * readers rely on values that earlier ones stored.
 */
#include "planarkit/lab/outputs/trial_record.h"

#include <limits>
#include <optional>
#include <set>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/outputs/json_fields.h"
#include "planarkit/lab/outputs/online_outputs.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

// The largest size_t as the limit leaves the list's length unbounded here; cost_per_iteration
// below passes a real limit.
FieldError ReadNumbers(const json& value, std::vector<double>& out) {
  return ReadList(value, out, std::numeric_limits<std::size_t>::max(), ReadNumber);
}

FieldError ReadCounts(const json& value, std::vector<int>& out) {
  return ReadList(value, out, std::numeric_limits<std::size_t>::max(), ReadCount);
}

// "before" and "after": exactly the figures shown, each a number (or null).
FieldError ReadFigures(const json& value, const FigureIndices& shown, ErrorFigures& out) {
  if (!value.is_object()) return "not an object";
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  // Each index picks both the JSON key and the pointer to the ErrorFigures member, so a value
  // can't land in another figure's slot.
  for (const std::size_t f : shown) {
    const auto found = value.find(table[f].key);
    if (found == value.end()) return std::string(".") + table[f].key + ": missing";
    if (FieldError error = ReadNumber(*found, out.*table[f].member)) return "." + std::string(table[f].key) + ": " + *error;
  }
  // Every shown key was found above, so with distinct indices a different size can only mean extra
  // keys: three figures shown and four keys held is refused. The message can't name the extra one.
  if (value.size() != shown.size()) return "holds a figure this study does not report";
  return std::nullopt;
}

// When a field is in a record.
enum class Presence {
  // Must be in the JSON; ReadRecord reports its absence.
  kAlways,
  kWhenSet,      // when the record has its value (`has`)
  kWithTimings,  // unless the study omits the timings
};

// One field of a record: its key, when it is there, and how it is written and read back. `read`'s error
// leaves out the key; a nested error starts with the rest of its path ("." or "[").
template <typename Record>
struct RecordField {
  const char* key;
  Presence presence;
  json (*write)(const Record&, const TrialRecordShape&);
  // A plain function pointer, so the lambdas in the tables can't capture anything; whatever they
  // need has to come through the shape or the record.
  FieldError (*read)(const json&, const TrialRecordShape&, Record&);
  // Written calls this without a null check, so a kWhenSet field has to supply it. The other two
  // kinds never use it.
  bool (*has)(const Record&) = nullptr;  // for kWhenSet
};

template <typename Record>
bool Written(const RecordField<Record>& field, const Record& record, const TrialRecordShape& shape) {
  switch (field.presence) {
    case Presence::kAlways: return true;
    case Presence::kWhenSet: return field.has(record);
    case Presence::kWithTimings: return !shape.omit_timings;
  }
  // Not reached for the three enumerators; it gives the function a return value on every path.
  return true;
}

template <typename Record>
json WriteRecord(const Record& record, const std::vector<RecordField<Record>>& fields, const TrialRecordShape& shape) {
  // A default json is null, so starting from an object makes a record with no written fields come
  // out as {}, which ReadRecord accepts as an object.
  json j = json::object();
  for (const RecordField<Record>& field : fields) {
    if (Written(field, record, shape)) j[field.key] = field.write(record, shape);
  }
  return j;
}

// The fields in table order (a later one may read what an earlier one set), then no key the table lacks.
template <typename Record>
FieldError ReadRecord(const json& j, const std::vector<RecordField<Record>>& fields, const TrialRecordShape& shape,
                      Record& record) {
  // Starts with ": " because ReadMethods and TrialFromRecord append it directly to a name, as in
  // "the record: not an object".
  if (!j.is_object()) return ": not an object";
  for (const RecordField<Record>& field : fields) {
    const auto found = j.find(field.key);
    // A kWhenSet field is never required: when its key is absent, its reader isn't called and the
    // record keeps its default.
    const bool required = field.presence == Presence::kAlways ||
                          (field.presence == Presence::kWithTimings && !shape.omit_timings);
    // False only for timings in a study that omits them, so those are refused rather than ignored.
    const bool allowed = field.presence != Presence::kWithTimings || !shape.omit_timings;
    if (found == j.end()) {
      if (required) return "." + std::string(field.key) + ": missing";
      continue;
    }
    if (!allowed) return "." + std::string(field.key) + ": present in a study run with --omit-timings";
    if (FieldError error = field.read(*found, shape, record)) {
      // Builds the path from the inside out. A plain "not an object" under "after" becomes
      // ".after: not an object", while ".m: missing" under "methods" becomes ".methods.m:
      // missing". front() needs a non-empty string, so a reader must not return an empty error.
      const char* separator = error->front() == '.' || error->front() == '[' ? "" : ": ";
      return "." + std::string(field.key) + separator + *error;
    }
  }
  // Unlike field.key, this key comes from the input, so it goes through EscapedControls before it
  // enters the message.
  for (const auto& item : j.items()) {
    bool known = false;
    for (const RecordField<Record>& field : fields) known = known || item.key() == field.key;
    if (!known) return "." + EscapedControls(item.key()) + ": not a field of a trial's record";
  }
  return std::nullopt;
}

// A NaN or infinity remains a float in the json value, but nlohmann writes it as null when the
// value is dumped to text.
json NumberJson(double value) { return json(value); }

const std::vector<RecordField<TrialNees>>& NeesFields() {
  // Built once, on the first call, and shared by reference afterwards.
  static const std::vector<RecordField<TrialNees>> fields = {
      {"pose", Presence::kAlways, [](const TrialNees& n, const TrialRecordShape&) { return json(n.poses); },
       [](const json& v, const TrialRecordShape&, TrialNees& n) { return ReadNumbers(v, n.poses); }},
      {"plane", Presence::kAlways, [](const TrialNees& n, const TrialRecordShape&) { return json(n.planes); },
       [](const json& v, const TrialRecordShape&, TrialNees& n) { return ReadNumbers(v, n.planes); }},
      // Null: no joint NEES (the state was too large).
      {"joint", Presence::kAlways,
       [](const TrialNees& n, const TrialRecordShape&) { return n.joint ? NumberJson(*n.joint) : json(); },
       [](const json& v, const TrialRecordShape&, TrialNees& n) -> FieldError {
         // Leaves joint empty, the same state the writer turns into null.
         if (v.is_null()) return std::nullopt;
         double joint = 0.0;
         if (FieldError error = ReadNumber(v, joint)) return error;
         // Set only after a successful read, so a bad number leaves the optional empty.
         n.joint = joint;
         return std::nullopt;
       }},
  };
  return fields;
}

const std::vector<RecordField<MethodTrial>>& MethodFields() {
  using Shape = TrialRecordShape;
  // Keep "iterations" ahead of "cost_per_iteration" and "nees" ahead of "variance_factor": the
  // later reader of each pair uses what the earlier one stored.
  static const std::vector<RecordField<MethodTrial>> fields = {
      {"after", Presence::kAlways, [](const MethodTrial& m, const Shape& s) { return FiguresJson(m.after, s.shown); },
       [](const json& v, const Shape& s, MethodTrial& m) { return ReadFigures(v, s.shown, m.after); }},
      {"initial_cost", Presence::kAlways,
       [](const MethodTrial& m, const Shape&) { return NumberJson(m.report.initial_cost); },
       [](const json& v, const Shape&, MethodTrial& m) { return ReadNumber(v, m.report.initial_cost); }},
      {"final_cost", Presence::kAlways,
       [](const MethodTrial& m, const Shape&) { return NumberJson(m.report.final_cost); },
       [](const json& v, const Shape&, MethodTrial& m) { return ReadNumber(v, m.report.final_cost); }},
      {"iterations", Presence::kAlways, [](const MethodTrial& m, const Shape&) { return json(m.report.steps_taken); },
       [](const json& v, const Shape&, MethodTrial& m) { return ReadCount(v, m.report.steps_taken); }},
      {"termination", Presence::kAlways, [](const MethodTrial& m, const Shape&) { return json(m.report.termination); },
       [](const json& v, const Shape&, MethodTrial& m) { return ReadString(v, m.report.termination); }},
      {"usable", Presence::kAlways, [](const MethodTrial& m, const Shape&) { return json(m.report.usable); },
       [](const json& v, const Shape&, MethodTrial& m) { return ReadBool(v, m.report.usable); }},
      {"cost_per_iteration", Presence::kAlways,
       [](const MethodTrial& m, const Shape&) { return json(m.report.cost_per_iteration); },
       // The initial cost, then one per step: at most the record's own iterations + 1 (read before it).
       [](const json& v, const Shape&, MethodTrial& m) {
         // With 4 steps taken the list may hold up to 5 costs. The cast comes before the addition,
         // so the largest int can't overflow.
         const std::size_t most = static_cast<std::size_t>(m.report.steps_taken) + 1;
         return ReadList(v, m.report.cost_per_iteration, most, ReadNumber);
       }},
      {"nees", Presence::kWhenSet,
       [](const MethodTrial& m, const Shape& s) { return WriteRecord(*m.nees, NeesFields(), s); },
       [](const json& v, const Shape& s, MethodTrial& m) {
         TrialNees nees;
         FieldError error = ReadRecord(v, NeesFields(), s, nees);
         // Stored even when the read failed; the error still goes up, and ReadMethods then drops
         // the whole method.
         m.nees = std::move(nees);
         return error;
       },
       [](const MethodTrial& m) { return m.nees.has_value(); }},
      // s² of the variance-factor scaling (consistency.h), beside the NEES it scaled.
      {"variance_factor", Presence::kWhenSet,
       [](const MethodTrial& m, const Shape&) { return NumberJson(*m.nees->variance_factor); },
       [](const json& v, const Shape&, MethodTrial& m) -> FieldError {
         // The factor is kept inside the NEES, so without this check the assignment below would
         // dereference an empty optional.
         if (!m.nees) return "without nees";
         double factor = 0.0;
         if (FieldError error = ReadNumber(v, factor)) return error;
         m.nees->variance_factor = factor;
         return std::nullopt;
       },
       [](const MethodTrial& m) { return m.nees && m.nees->variance_factor; }},
      // A sliding-window method's (online_outputs.h). A study with --window runs whole, never in shards, so
      // no shard holds one to read back.
      {"online", Presence::kWhenSet,
       [](const MethodTrial& m, const Shape& s) { return OnlineTrialJson(*m.online, s.omit_timings); },
       [](const json&, const Shape&, MethodTrial&) -> FieldError {
         // ReadRecord lets a kWhenSet key through, so the refusal has to come from this reader.
         return "a shard holds no online records (a study with --window runs whole)";
       },
       [](const MethodTrial& m) { return m.online.has_value(); }},
      {"timings", Presence::kWithTimings,
       [](const MethodTrial& m, const Shape&) {
         // nlohmann turns a list of pairs that each start with a string into an object, not an
         // array.
         return json{{"solve_seconds", m.report.solve_seconds}, {"total_seconds", m.total_seconds}};
       },
       [](const json& v, const Shape&, MethodTrial& m) -> FieldError {
         // Size 2 with both keys present rules out any other key. It also guards the reads below,
         // since operator[] on a const json must not be given a missing key.
         if (!v.is_object() || v.size() != 2 || !v.contains("solve_seconds") || !v.contains("total_seconds")) {
           return "not an object of solve_seconds and total_seconds";
         }
         if (FieldError error = ReadNumber(v["solve_seconds"], m.report.solve_seconds)) return ".solve_seconds: " + *error;
         if (FieldError error = ReadNumber(v["total_seconds"], m.total_seconds)) return ".total_seconds: " + *error;
         return std::nullopt;
       }},
  };
  return fields;
}

// "methods": exactly the study's methods, each a method's record.
FieldError ReadMethods(const json& value, const TrialRecordShape& shape, std::map<std::string, MethodTrial>& out) {
  if (!value.is_object()) return "not an object";
  for (const std::string& key : shape.method_keys) {
    const auto found = value.find(key);
    if (found == value.end()) return "." + key + ": missing (a method of the study)";
    MethodTrial method;
    // No separator is added, because each error from ReadRecord already starts with "." or ": ".
    if (FieldError error = ReadRecord(*found, MethodFields(), shape, method)) return "." + key + *error;
    // Reached only once the whole method has been read, so out never holds a partly read one.
    out[key] = std::move(method);
  }
  // All expected methods are present by now; this pass finds the extras and, unlike ReadFigures,
  // can name them.
  const std::set<std::string> keys(shape.method_keys.begin(), shape.method_keys.end());
  for (const auto& item : value.items()) {
    if (keys.count(item.key()) == 0) return "." + EscapedControls(item.key()) + ": not a method of the study";
  }
  return std::nullopt;
}

const std::vector<RecordField<TrialResult>>& TrialFields() {
  using Shape = TrialRecordShape;
  static const std::vector<RecordField<TrialResult>> fields = {
      {"trial", Presence::kAlways, [](const TrialResult& t, const Shape&) { return json(t.trial); },
       [](const json& v, const Shape&, TrialResult& t) { return ReadCount(v, t.trial); }},
      {"outliers", Presence::kAlways, [](const TrialResult& t, const Shape&) { return json(t.outliers); },
       [](const json& v, const Shape&, TrialResult& t) { return ReadCount(v, t.outliers); }},
      {"unlocated_cameras", Presence::kAlways,
       [](const TrialResult& t, const Shape&) { return json(t.identifiability.unlocated_cameras); },
       [](const json& v, const Shape&, TrialResult& t) { return ReadCounts(v, t.identifiability.unlocated_cameras); }},
      {"underobserved_planes", Presence::kAlways,
       [](const TrialResult& t, const Shape&) { return json(t.identifiability.underobserved_planes); },
       [](const json& v, const Shape&, TrialResult& t) {
         return ReadCounts(v, t.identifiability.underobserved_planes);
       }},
      {"before", Presence::kAlways, [](const TrialResult& t, const Shape& s) { return FiguresJson(t.before, s.shown); },
       [](const json& v, const Shape& s, TrialResult& t) { return ReadFigures(v, s.shown, t.before); }},
      {"methods", Presence::kAlways,
       [](const TrialResult& t, const Shape& s) {
         // Starts as an object so that a trial without methods gives {} and not null, which
         // ReadMethods would refuse.
         json methods = json::object();
         // Writes whatever methods the trial holds, while ReadMethods demands exactly
         // shape.method_keys; the two sets must agree for the record to be read back.
         for (const auto& [key, method] : t.methods) methods[key] = WriteRecord(method, MethodFields(), s);
         return methods;
       },
       [](const json& v, const Shape& s, TrialResult& t) { return ReadMethods(v, s, t.methods); }},
  };
  return fields;
}

}  // namespace

json FiguresJson(const ErrorFigures& figures, const FigureIndices& shown) {
  json j = json::object();
  // Writes only the shown figures, under the same keys ReadFigures looks up; both "before" and
  // "after" go through here.
  for (const std::size_t f : shown) j[ErrorFigureTable()[f].key] = figures.*ErrorFigureTable()[f].member;
  return j;
}

json TrialRecordJson(const TrialResult& trial, const TrialRecordShape& shape) {
  return WriteRecord(trial, TrialFields(), shape);
}

Expected<TrialResult> TrialFromRecord(const json& record, const TrialRecordShape& shape) {
  TrialResult trial;
  if (FieldError error = ReadRecord(record, TrialFields(), shape, trial)) {
    // The path without its leading '.', or the whole record's fault.
    return InputError{"", 0, error->front() == '.' ? error->substr(1) : "the record" + *error};
  }
  return trial;
}

}  // namespace planarkit::lab
