"""A tour of planarkit.lab.load_results on a small sweep, written as notebook cells (`# %%`): run it as a
script, or open it as a notebook in an editor that reads the cell markers.

    PYTHONPATH=<build>/python /usr/bin/python3 python/examples/tour_load_results.py [figure.png]

planelab is found as planarkit.lab.run finds it (the build tree, PLANARKIT_PLANELAB, or PATH).
"""

# %% [markdown]
# ## A sweep
# planelab runs 12 Monte Carlo trials of a synthetic scene (20 cameras, 8 planes, the initial poses
# disturbed by 0.01 rad and 5 cm) at four levels of measurement noise, from 5 mm to 2 cm, with every plane
# form side by side and the Cramer-Rao bound at each level. `--json` writes every figure of every trial;
# `load_results` turns the file into two data frames.

# %%
import os
import shutil
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt

from planarkit import lab

directory = tempfile.mkdtemp(prefix="planarkit-tour-")
json_path = os.path.join(directory, "sweep.json")
subprocess.run([lab.find_planelab(), "--cameras", "20", "--planes", "8", "--rot-noise", "0.01",
                "--trans-noise", "0.05", "--trials", "12", "--sweep", "meas-noise=0.005:0.02:4",
                "--plane-param", "all", "--bounds", "--json", json_path],
               check=True, capture_output=True)
trials, aggregate = lab.load_results(json_path)

# %% [markdown]
# ## The trials
# One row per sweep level, trial and method: the swept option's value in a column of its name
# (`meas-noise`), every figure after the solve (`rotation_deg`, `plane_normal_deg`, ...) and before it
# (`before_rotation_deg`, ...), the costs, iterations and termination.

# %%
print(trials.shape, "columns:", ", ".join(trials.columns[:8]), "...")
print(trials[["meas-noise", "trial", "method", "rotation_deg", "before_rotation_deg", "final_cost",
              "iterations"]].head(8).to_string(index=False))

# %% [markdown]
# ## Group and pivot
# The mean camera rotation error at each level, one column per plane form: the four forms reach the
# same solution, so the columns agree. Then how much a solve gains over its start.

# %%
rotation = trials.pivot_table(index="meas-noise", columns="method", values="rotation_deg", aggfunc="mean")
print(rotation.round(4).to_string())
gain = (trials.assign(gain=trials.before_rotation_deg / trials.rotation_deg)
        .groupby("meas-noise")["gain"].median())
print("median rotation error before / after:", gain.round(2).to_dict())

# %% [markdown]
# ## The aggregates
# One row per level, method (none for the before phase), phase and figure, with planelab's statistics:
# mean, median, p90, sd, the 95% interval of the mean, the pooled RMS with its standard error and, with
# `--bounds`, the bound and the ratio of the pooled RMS to it (here for the cp form, the figures the bound
# predicts).

# %%
after = aggregate[(aggregate.phase == "after") & (aggregate.method == "cp")]
bounded = after.dropna(subset=["mc_over_bound"])  # the figures the bound predicts
print(bounded.pivot(index="meas-noise", columns="figure", values="mc_over_bound").round(3).to_string())

# %% [markdown]
# ## Errors against the level
# The cp form's pooled RMS of three figures against the measurement noise, with its 95% interval of the
# mean and the bound: all grow linearly with the noise, the Monte Carlo figures close to the bound.

# %%
figures = {"plane_normal_deg": "plane normal (deg)", "rotation_deg": "camera rotation (deg)",
           "translation_m": "camera translation (m)"}
fig, axes = plt.subplots(1, len(figures), figsize=(9, 2.8), constrained_layout=True)
for axis, (figure, label) in zip(axes, figures.items()):
    rows = after[after.figure == figure].sort_values("meas-noise")
    axis.errorbar(rows["meas-noise"], rows["mean"], yerr=[rows["mean"] - rows["ci95_low"],
                                                          rows["ci95_high"] - rows["mean"]],
                  fmt="o", capsize=3, label="mean, 95% interval")
    axis.plot(rows["meas-noise"], rows["pooled_rms"], "s-", label="pooled RMS")
    axis.plot(rows["meas-noise"], rows["bound_rms"], "k--", label="bound")
    axis.set_xlabel("measurement noise (m)")
    axis.set_title(label, fontsize=9)
axes[0].legend(fontsize=7)
if len(sys.argv) > 1:
    fig.savefig(sys.argv[1], dpi=100)
    print("figure:", sys.argv[1])

# %% [markdown]
# The sweep's JSON is no longer needed: the frames hold everything.

# %%
shutil.rmtree(directory)
