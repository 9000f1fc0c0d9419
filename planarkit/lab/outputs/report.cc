/*
 * Derives what the reports share from ReportInputs: the figure indices the scene's knowledge
 * allows, the cost units by method key, and a copy of the configuration to print.
 */
#include "planarkit/lab/outputs/report.h"

namespace planarkit::lab {

CostUnits MethodCostUnits(const ReportInputs& inputs) {
  CostUnits units;
  for (const Method& method : MakeMethods(*inputs.experiment)) {
    units[method.key] = MethodCostUnit(*inputs.prepared, method);
  }
  return units;
}

CostUnit UnitOf(const CostUnits& units, const std::string& key) {
  const auto found = units.find(key);
  return found != units.end() ? found->second : CostUnit::kSquareMetres;
}

FigureIndices ShownFigures(const PreparedScene& prepared) {
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  const ObservedScene* observed = prepared.observed ? &*prepared.observed : nullptr;
  FigureIndices shown;
  if (!prepared.truth_known) return shown;
  for (std::size_t f = 0; f < table.size(); ++f) {
    // An invented patch has no true position to measure a plane at, so this one figure goes while
    // the rest stay.
    if (!prepared.patches_known && table[f].member == &ErrorFigures::plane_at_patch_m) continue;
    if (ReportsFigure(observed, table[f])) shown.push_back(f);
  }
  return shown;
}

std::optional<double> BoundOf(const FigureBounds& bounds, std::size_t f) {
  // bounds.rms is indexed like ErrorFigureTable(), not like the shown list; with four entries, f =
  // 3 reads the last and f = 4 gives none.
  return f < bounds.rms.size() ? bounds.rms[f] : std::nullopt;
}

nlohmann::json ConfigForOutput(const ReportInputs& inputs) {
  nlohmann::json config = inputs.config;
  // The object test must come first, as nlohmann's erase by key throws on a null or other
  // non-object value.
  if (inputs.omit_timings && config.is_object()) config.erase("threads");
  return config;
}

}  // namespace planarkit::lab
