"""planarkit.lab: a small planelab study's JSON and CSV as data frames, checked against the files."""

import json
import os
import subprocess

import numpy as np
import pytest

pandas = pytest.importorskip("pandas")
from planarkit import lab  # noqa: E402  (after the skip: it needs pandas)

TRIALS, LEVELS, METHODS = 3, (0.01, 0.02), ("cp", "hesse", "quat", "anchored")
STUDY = ["--cameras", "12", "--trials", str(TRIALS), "--plane-param", "all",
         "--sweep", "meas-noise=0.01:0.02:2", "--bounds", "--threads", "1"]


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    planelab = os.environ.get("PLANARKIT_PLANELAB")
    if not planelab:
        pytest.skip("planelab is not built")
    directory = tmp_path_factory.mktemp("study")
    paths = {name: str(directory / name) for name in ("results.json", "trials.csv", "aggregate.csv")}
    subprocess.run([planelab, *STUDY, "--json", paths["results.json"], "--csv", paths["trials.csv"],
                    "--csv-aggregate", paths["aggregate.csv"]], check=True, capture_output=True)
    with open(paths["results.json"], encoding="utf-8") as file:
        return paths, json.load(file)


def test_trials_frame_holds_one_row_per_level_trial_and_method(study):
    paths, results = study
    trials, _ = lab.load_results(paths["results.json"])
    assert len(trials) == len(LEVELS) * TRIALS * len(METHODS)
    assert sorted(trials["meas-noise"].unique()) == list(LEVELS)
    assert set(trials["method"]) == set(METHODS)
    row = trials[(trials.run == 1) & (trials.trial == 2) & (trials.method == "hesse")].iloc[0]
    source = results["runs"][1]["trials"][2]
    for figure, value in source["methods"]["hesse"]["after"].items():
        assert row[figure] == value, figure
    for figure, value in source["before"].items():
        assert row[f"before_{figure}"] == value, figure
    assert row["final_cost"] == source["methods"]["hesse"]["final_cost"]
    assert row["termination"] == source["methods"]["hesse"]["termination"]


def test_aggregate_frame_holds_the_statistics_and_their_intervals(study):
    paths, results = study
    trials, aggregate = lab.load_results(paths["results.json"])
    after = aggregate[(aggregate.phase == "after") & (aggregate.method == "cp") & (aggregate.run == 0)]
    rotation = after[after.figure == "rotation_deg"].iloc[0]
    source = results["runs"][0]["aggregate"]["methods"]["cp"]["after"]["rotation_deg"]
    for statistic in ("mean", "median", "p90", "sd", "ci95_low", "ci95_high", "bound_rms", "mc_over_bound"):
        expected = np.nan if source[statistic] is None else source[statistic]
        np.testing.assert_equal(rotation[statistic], expected, err_msg=statistic)
    assert rotation["ci95_low"] <= rotation["mean"] <= rotation["ci95_high"]
    # The mean is that of the converged trials' figures (all of them, on this noise-only scene).
    converged = trials[(trials.run == 0) & (trials.method == "cp") & (trials.termination.str.startswith("CONV"))]
    assert len(converged) == TRIALS
    assert rotation["mean"] == pytest.approx(converged["rotation_deg"].mean(), rel=1e-12)
    before = aggregate[aggregate.phase == "before"]
    assert before["method"].isna().all() and not before.empty


def test_csv_files_load_with_their_header(study):
    paths, _ = study
    trials_csv = lab.load_csv(paths["trials.csv"])
    assert trials_csv.attrs["header"][0].startswith("planelab")
    assert len(trials_csv) == len(LEVELS) * TRIALS * len(METHODS) * 2  # before and after rows
    trials, _ = lab.load_results(paths["results.json"])
    after = trials_csv[(trials_csv.phase == "after")].sort_values(["run", "trial", "method"])
    expected = trials.sort_values(["run", "trial", "method"])
    np.testing.assert_allclose(after["ate_m"].to_numpy(), expected["ate_m"].to_numpy(), rtol=0)
    aggregate_csv = lab.load_csv(paths["aggregate.csv"])
    assert set(aggregate_csv["statistic"]) >= {"mean", "median", "p90", "sd", "ci95_low", "ci95_high"}


def test_run_gives_the_same_frames_as_the_files(study):
    paths, _ = study
    trials, aggregate = lab.run(STUDY + ["--omit-timings"])
    expected_trials, expected_aggregate = lab.load_results(paths["results.json"])
    columns = [c for c in expected_trials.columns if not c.endswith("_seconds")]
    pandas.testing.assert_frame_equal(trials[columns], expected_trials[columns])
    pandas.testing.assert_frame_equal(aggregate, expected_aggregate)


def test_run_reports_planelab_failing():
    if not os.environ.get("PLANARKIT_PLANELAB"):
        pytest.skip("planelab is not built")
    with pytest.raises(RuntimeError, match="planelab failed"):
        lab.run(["--cameras", "1"])
    with pytest.raises(ValueError):
        lab.run("--trials 3")
