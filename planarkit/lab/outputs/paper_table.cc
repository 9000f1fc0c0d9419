/*
 * Writes the aggregated results of each run as a Markdown or LaTeX table. WritePaperTable chooses
 * the figures once, so the tables of all runs have the same rows, and hands each run to
 * WriteRunTable. That builds a row as a list of cell texts and leaves the separators of the style
 * to WriteRow. Means pass through Significant both for display and for the bold test, so what is
 * bold agrees with what is printed.
 */
#include "planarkit/lab/outputs/paper_table.h"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

// %.4g drops trailing zeros and turns to exponents for large or tiny values: 0.012341 gives
// 0.01234, and 12345.6 gives 1.235e+04.
std::string Significant(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", value);
  return buffer;
}

// LaTeX's special characters in a label, escaped.
std::string LatexText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '_':
      case '%':
      case '&':
      case '#':
      case '$':
      case '{':
      case '}':
        escaped += std::string("\\") + c;
        break;
      case '^':
        // A bare \^ is an accent that would land on the next character; the empty braces take it
        // instead, so x^2 becomes x\^{}2.
        escaped += "\\^{}";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// One cell in `style`, bold when `best`.
std::string StyledCell(const Spread& spread, bool best, TableStyle style) {
  const std::string text = MeanAndInterval(spread);
  if (style == TableStyle::kMarkdown) return best ? "**" + text + "**" : text;
  std::string math = text;
  const std::size_t pm = math.find(" ± ");
  // The length comes from the same literal because ± takes more than one byte in UTF-8. A cell
  // with the mean alone has no separator and stays as it is.
  if (pm != std::string::npos) math.replace(pm, std::string(" ± ").size(), " \\pm ");
  return best ? "$\\mathbf{" + math + "}$" : "$" + math + "$";
}

// The row's lowest method mean; NaN when none is finite.
double LowestMean(const RunRecord& run, const std::vector<std::string>& keys, std::size_t figure) {
  double lowest = std::nan("");
  for (const std::string& key : keys) {
    const double mean = run.aggregate.methods.at(key).after[figure].mean;
    // Written as !(mean >= lowest) because lowest starts as NaN, with which every comparison is
    // false: the first finite mean is then accepted. Means of 3, NaN and 2 take lowest from NaN to
    // 3, leave it, then bring it to 2.
    if (std::isfinite(mean) && !(mean >= lowest)) lowest = mean;
  }
  return lowest;
}

void WriteRow(std::ostream& os, const std::vector<std::string>& cells, TableStyle style) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (style == TableStyle::kMarkdown) {
      os << (c == 0 ? "| " : " | ") << cells[c];
    } else {
      os << (c == 0 ? "" : " & ") << cells[c];
    }
  }
  os << (style == TableStyle::kMarkdown ? " |\n" : " \\\\\n");
}

void WriteRunTable(std::ostream& os, const ReportInputs& inputs, const RunRecord& run, const FigureIndices& shown,
                   TableStyle style) {
  const std::vector<std::string>& keys = inputs.method_keys;
  const bool latex = style == TableStyle::kLatex;
  std::vector<std::string> heading = {"figure", "before"};
  for (const std::string& key : keys) heading.push_back(latex ? LatexText(key) : key);
  if (latex) {
    // One left-aligned column for the label, then a right-aligned one for the initial guess and
    // for each method: three methods give {lrrrr}.
    os << "\\begin{tabular}{l" << std::string(keys.size() + 1, 'r') << "}\n\\toprule\n";
    WriteRow(os, heading, style);
    os << "\\midrule\n";
  } else {
    WriteRow(os, heading, style);
    os << "| ---";
    for (std::size_t c = 1; c < heading.size(); ++c) os << " | ---:";
    os << " |\n";
  }
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  for (const std::size_t f : shown) {
    // With a single method there is nothing to compare, and NaN makes the isfinite test below
    // fail, so no cell is bold.
    const double lowest = keys.size() > 1 ? LowestMean(run, keys, f) : std::nan("");
    std::vector<std::string> cells = {latex ? LatexText(figures[f].label) : figures[f].label,
                                      StyledCell(run.aggregate.before[f], false, style)};
    for (const std::string& key : keys) {
      const Spread& after = run.aggregate.methods.at(key).after[f];
      // A tie as the table shows it: every mean that reads as the lowest.
      const bool best = std::isfinite(lowest) && Significant(after.mean) == Significant(lowest);
      cells.push_back(StyledCell(after, best, style));
    }
    WriteRow(os, cells, style);
  }
  if (latex) os << "\\bottomrule\n\\end{tabular}\n";
}

}  // namespace

std::optional<TableStyle> TableStyleFromName(const std::string& name) {
  if (name == "plain") return TableStyle::kPlain;
  if (name == "markdown") return TableStyle::kMarkdown;
  if (name == "latex") return TableStyle::kLatex;
  return std::nullopt;
}

std::string MeanAndInterval(const Spread& spread) {
  // An interval from 0.4 to 0.6 gives 0.1. An end that is NaN or infinite makes the half-width
  // non-finite too, which selects the mean alone.
  const double half_width = 0.5 * (spread.ci95_high - spread.ci95_low);
  if (!std::isfinite(half_width)) return Significant(spread.mean);
  return Significant(spread.mean) + " ± " + Significant(half_width);
}

void WritePaperTable(std::ostream& os, const ReportInputs& inputs, TableStyle style) {
  const FigureIndices shown = ShownFigures(*inputs.prepared);
  for (std::size_t r = 0; r < inputs.runs.size(); ++r) {
    const RunRecord& run = inputs.runs[r];
    if (r > 0) os << "\n";
    if (run.sweep.contains("name")) {
      const std::string level =
          run.sweep["name"].get<std::string>() + " = " + FormatDouble(run.sweep["value"].get<double>());
      // In LaTeX the level is only a comment in the source; in Markdown it is a heading, set apart
      // from the table by a blank line.
      os << (style == TableStyle::kMarkdown ? "#### " + level + "\n\n" : "% " + level + "\n");
    }
    WriteRunTable(os, inputs, run, shown, style);
  }
}

}  // namespace planarkit::lab
