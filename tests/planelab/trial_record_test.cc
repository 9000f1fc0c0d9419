// A trial's record in the results JSON, written and read back: every field survives the round trip, every
// field is required or optional as the table says, and a field of the wrong kind or range is named.
#include "planarkit/lab/outputs/trial_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using planarkit::lab::ErrorFigureTable;
using planarkit::lab::MethodTrial;
using planarkit::lab::TrialFromRecord;
using planarkit::lab::TrialRecordJson;
using planarkit::lab::TrialRecordShape;
using planarkit::lab::TrialResult;

TrialRecordShape EveryFigure(bool omit_timings) {
  TrialRecordShape shape;
  for (std::size_t f = 0; f < ErrorFigureTable().size(); ++f) shape.shown.push_back(f);
  shape.method_keys = {"cp", "hesse"};
  shape.omit_timings = omit_timings;
  return shape;
}

// Every field of a trial and of its methods set to a value of its own, so that a field dropped or read into
// another shows; the second method has no NEES, the first the joint NEES and s² besides.
TrialResult EveryField() {
  TrialResult trial;
  trial.trial = 7;
  trial.outliers = 3;
  trial.identifiability.unlocated_cameras = {2, 5};
  trial.identifiability.underobserved_planes = {4};
  double value = 0.125;
  for (const auto& info : ErrorFigureTable()) trial.before.*info.member = (value += 1.0);
  for (const std::string key : {"cp", "hesse"}) {
    MethodTrial method;
    for (const auto& info : ErrorFigureTable()) method.after.*info.member = (value += 1.0);
    method.report.initial_cost = (value += 1.0);
    method.report.final_cost = (value += 1.0);
    method.report.steps_taken = key == "cp" ? 2 : 3;
    method.report.termination = "CONVERGENCE: " + key;
    method.report.usable = key == "cp";
    method.report.cost_per_iteration = {value + 0.5, value + 0.25, std::numeric_limits<double>::infinity()};
    method.report.solve_seconds = (value += 1.0);
    method.total_seconds = (value += 1.0);
    if (key == "cp") {
      planarkit::lab::TrialNees nees;
      nees.poses = {1.5, 2.5};
      nees.planes = {3.5};
      nees.joint = 4.5;
      nees.variance_factor = 0.75;
      method.nees = nees;
    }
    trial.methods[key] = method;
  }
  return trial;
}

// Equal, NaN equal to NaN: what a non-finite number becomes.
bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void ExpectSameTrial(const TrialResult& read, const TrialResult& written, bool timings) {
  EXPECT_EQ(read.trial, written.trial);
  EXPECT_EQ(read.outliers, written.outliers);
  EXPECT_EQ(read.identifiability.unlocated_cameras, written.identifiability.unlocated_cameras);
  EXPECT_EQ(read.identifiability.underobserved_planes, written.identifiability.underobserved_planes);
  for (const auto& info : ErrorFigureTable()) EXPECT_EQ(read.before.*info.member, written.before.*info.member);
  ASSERT_EQ(read.methods.size(), written.methods.size());
  for (const auto& [key, method] : written.methods) {
    SCOPED_TRACE(key);
    const MethodTrial& back = read.methods.at(key);
    for (const auto& info : ErrorFigureTable()) EXPECT_EQ(back.after.*info.member, method.after.*info.member);
    EXPECT_EQ(back.report.initial_cost, method.report.initial_cost);
    EXPECT_EQ(back.report.final_cost, method.report.final_cost);
    EXPECT_EQ(back.report.steps_taken, method.report.steps_taken);
    EXPECT_EQ(back.report.termination, method.report.termination);
    EXPECT_EQ(back.report.usable, method.report.usable);
    ASSERT_EQ(back.report.cost_per_iteration.size(), method.report.cost_per_iteration.size());
    for (std::size_t i = 0; i < method.report.cost_per_iteration.size(); ++i) {
      const double cost = method.report.cost_per_iteration[i];
      EXPECT_TRUE(Same(back.report.cost_per_iteration[i], std::isfinite(cost) ? cost : std::nan(""))) << i;
    }
    EXPECT_EQ(back.report.solve_seconds, timings ? method.report.solve_seconds : 0.0);
    EXPECT_EQ(back.total_seconds, timings ? method.total_seconds : 0.0);
    ASSERT_EQ(back.nees.has_value(), method.nees.has_value());
    if (method.nees) {
      EXPECT_EQ(back.nees->poses, method.nees->poses);
      EXPECT_EQ(back.nees->planes, method.nees->planes);
      EXPECT_EQ(back.nees->joint, method.nees->joint);
      EXPECT_EQ(back.nees->variance_factor, method.nees->variance_factor);
    }
  }
}

TEST(LabTrialRecord, EveryFieldSurvivesTheRoundTrip) {
  for (const bool omit_timings : {false, true}) {
    SCOPED_TRACE(omit_timings ? "timings omitted" : "timings kept");
    const TrialRecordShape shape = EveryFigure(omit_timings);
    const TrialResult written = EveryField();
    const json record = TrialRecordJson(written, shape);
    EXPECT_EQ(record["methods"]["cp"].contains("timings"), !omit_timings);
    // Through text, as a shard is read back.
    const planarkit::lab::Expected<TrialResult> read = TrialFromRecord(json::parse(record.dump()), shape);
    ASSERT_TRUE(read) << read.error().Text();
    ExpectSameTrial(read.value(), written, !omit_timings);
  }
}

// Every key the writer wrote, at the trial's and at a method's level, removed in turn: a required one is named
// as missing, an optional one (the NEES and s²) leaves a trial without it.
TEST(LabTrialRecord, EveryWrittenFieldIsReadAndItsAbsenceNamed) {
  const TrialRecordShape shape = EveryFigure(false);
  const json record = TrialRecordJson(EveryField(), shape);
  const std::vector<std::string> optional_method_fields = {"nees", "variance_factor"};
  for (const auto& item : record.items()) {
    json without = record;
    without.erase(item.key());
    const auto read = TrialFromRecord(without, shape);
    ASSERT_FALSE(read) << item.key();
    EXPECT_EQ(read.error().message, item.key() + ": missing");
  }
  for (const auto& item : record["methods"]["cp"].items()) {
    SCOPED_TRACE(item.key());
    json without = record;
    without["methods"]["cp"].erase(item.key());
    const auto read = TrialFromRecord(without, shape);
    const bool optional = std::find(optional_method_fields.begin(), optional_method_fields.end(), item.key()) !=
                          optional_method_fields.end();
    if (item.key() == "nees") {
      // s² is the NEES's scaling, and is not read without it.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "methods.cp.variance_factor: without nees");
    } else if (optional) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_FALSE(read.value().methods.at("cp").nees->variance_factor);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "methods.cp." + item.key() + ": missing");
    }
  }
}

TEST(LabTrialRecord, AFieldOfTheWrongKindOrRangeIsNamed) {
  const TrialRecordShape shape = EveryFigure(true);
  const json record = TrialRecordJson(EveryField(), shape);
  const std::string count = "not an integer from 0 to 2147483647";
  struct Case {
    json::json_pointer field;
    json value;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Numbers a hand edit made: an integer field takes no fraction, exponent, sign or overflow.
      {json::json_pointer("/methods/cp/iterations"), json(1e30), "methods.cp.iterations: " + count},
      {json::json_pointer("/methods/cp/iterations"), json(2.5), "methods.cp.iterations: " + count},
      {json::json_pointer("/methods/cp/iterations"), json(-1), "methods.cp.iterations: " + count},
      {json::json_pointer("/trial"), json(4294967296LL), "trial: " + count},
      {json::json_pointer("/outliers"), json("3"), "outliers: " + count},
      {json::json_pointer("/unlocated_cameras/1"), json(0.5), "unlocated_cameras[1]: " + count},
      {json::json_pointer("/methods/cp/usable"), json(1), "methods.cp.usable: not true or false"},
      {json::json_pointer("/methods/cp/termination"), json(nullptr), "methods.cp.termination: not a string"},
      {json::json_pointer("/methods/cp/final_cost"), json("1"), "methods.cp.final_cost: not a number"},
      {json::json_pointer("/methods/cp/nees/pose"), json(1.0), "methods.cp.nees.pose: not a list"},
      {json::json_pointer("/methods/cp/nees/joint"), json::array(), "methods.cp.nees.joint: not a number"},
      {json::json_pointer("/before/ate_m"), json(true), "before.ate_m: not a number"},
      // The initial cost and one per step: at most the record's iterations (2 for cp) + 1.
      {json::json_pointer("/methods/cp/cost_per_iteration"), json::array({1, 2, 3, 4}),
       "methods.cp.cost_per_iteration: more than 3 entries"},
      // Exactly the study's methods and fields.
      {json::json_pointer("/methods"), json::array(), "methods: not an object"},
      {json::json_pointer("/methods/lm"), record["methods"]["cp"], "methods.lm: not a method of the study"},
      {json::json_pointer("/methods/cp/extra"), json(1), "methods.cp.extra: not a field of a trial's record"},
      {json::json_pointer("/methods/cp/timings"), json::object(),
       "methods.cp.timings: present in a study run with --omit-timings"},
      {json::json_pointer("/before/made_up_m"), json(1.0), "before: holds a figure this study does not report"},
      // A window method's records: a study with them is never sharded.
      {json::json_pointer("/methods/cp/online"), json::object(),
       "methods.cp.online: a shard holds no online records (a study with --window runs whole)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    json edited = record;
    edited[c.field] = c.value;
    const auto read = TrialFromRecord(edited, shape);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
  json hesse_removed = record;
  hesse_removed["methods"].erase("hesse");
  const auto read = TrialFromRecord(hesse_removed, shape);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "methods.hesse: missing (a method of the study)");
  EXPECT_EQ(TrialFromRecord(json::array(), shape).error().message, "the record: not an object");
}

}  // namespace
