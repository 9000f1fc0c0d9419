// Fuzz target: planelab's configuration file (--config), read as the program reads it: JSON parsed
// without exceptions, then applied option by option.
//
// Properties: an applied configuration lies inside every option's range; applying the configuration's
// own JSON form to a fresh configuration gives the same configuration; a refused file gets a message
// naming it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "planarkit/lab/config/config_json.h"

namespace {

namespace lab = planarkit::lab;

bool IsSolverName(const std::string& name) {
  for (const std::string& known : lab::SolverNames()) {
    if (name == known) return true;
  }
  return false;
}

bool InClosed(double value, double min, double max) { return std::isfinite(value) && value >= min && value <= max; }

void CheckConfig(const lab::ExperimentConfig& config) {
  FUZZ_REQUIRE(config.cameras >= 0 && config.cameras <= 100000);
  FUZZ_REQUIRE(config.planes >= 0 && config.planes <= 10000);
  FUZZ_REQUIRE(config.iterations >= 1 && config.iterations <= 1000000);
  FUZZ_REQUIRE(config.trials >= 1 && config.trials <= 1000000);
  FUZZ_REQUIRE(config.threads >= 0 && config.threads <= 1024);
  FUZZ_REQUIRE(InClosed(config.camera.horizontal_fov_deg, 0.0, 179.0) && config.camera.horizontal_fov_deg > 0.0);
  FUZZ_REQUIRE(InClosed(config.camera.max_range_m, 0.05, 1e6) && config.camera.max_range_m > 0.05);
  FUZZ_REQUIRE(InClosed(config.noise.plane_m, 0.0, 1e6));
  FUZZ_REQUIRE(InClosed(config.noise.rotation_rad, 0.0, 1e6));
  FUZZ_REQUIRE(InClosed(config.noise.translation_m, 0.0, 1e6));
  FUZZ_REQUIRE(InClosed(config.noise.measurement_m, 0.0, 1e6));
  FUZZ_REQUIRE(InClosed(config.offset_m, 0.0, 1e7));
  FUZZ_REQUIRE(InClosed(config.outlier_fraction, 0.0, 1.0));
  FUZZ_REQUIRE(!config.plane_params.empty());
  FUZZ_REQUIRE(IsSolverName(config.solver));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::AsText(data, size));
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;

  lab::ExperimentConfig config;
  const lab::Expected<bool> applied = lab::ApplyConfigJson(document, config, "fuzz");
  if (!applied) {
    FUZZ_REQUIRE(applied.error().source == "fuzz" && !applied.error().message.empty());
    return 0;
  }
  CheckConfig(config);

  const nlohmann::json form = lab::ConfigJson(config);
  lab::ExperimentConfig again;
  const lab::Expected<bool> reapplied = lab::ApplyConfigJson(form, again, "fuzz");
  FUZZ_REQUIRE(reapplied.ok());
  FUZZ_REQUIRE(lab::ConfigJson(again) == form);
  FUZZ_REQUIRE(lab::EquivalentCommand(form).rfind("planelab", 0) == 0);
  return 0;
}
