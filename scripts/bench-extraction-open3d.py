#!/usr/bin/python3
"""Plane extraction against iterated RANSAC plane segmentation (Open3D's segment_plane), on the same frames.

Needs the Debian package python3-open3d (apt-get install python3-open3d) and a build of
bench/plane_extraction_frames, which renders the room frames at one noise level, extracts their planes and
writes depth, label and extraction images (.npy) and frames.json. For each noise level (quantisation only,
and the sensor model's default noise) this script runs that program, then on every frame's depth image

  * back-projects the valid pixels (z = value / depth_scale along the optical axis, the frame's intrinsics),
  * runs segment_plane (distance threshold --ransac-threshold, 3 points, --ransac-iterations), removes the
    inliers and repeats while at least --min-points points remain and the last plane held as many,

and scores both methods with the same rules: recall = the share of (frame, true plane) pairs with >= 2000
labelled pixels that one extracted plane holds >= 50% of; precision = the share of extracted planes whose
pixels are >= 50% one true plane; the normal angle (degrees) and distance error (mm) of each matched plane
against the true plane; the time per frame (ms: the extractor's best of 5 runs, RANSAC's segmentation loop
once, both on one core when run under taskset). Prints a Markdown table.

  taskset -c 3 scripts/bench-extraction-open3d.py --build build [--out DIR] [--json FILE]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

try:
    import open3d as o3d
except ImportError:
    sys.exit("bench-extraction-open3d.py needs Open3D's Python bindings: apt-get install python3-open3d")

MIN_TRUE_PIXELS = 2000


def back_project(depth, intrinsics, depth_scale):
    fx, fy, cx, cy = intrinsics
    height, width = depth.shape
    v, u = np.nonzero(depth)
    z = depth[v, u].astype(np.float64) / depth_scale
    points = np.stack([(u - cx) / fx * z, (v - cy) / fy * z, z], axis=1)
    return points, v * width + u


def ransac_planes(points, pixels, size, threshold, iterations, min_points):
    """Iterated segment_plane; returns the label image (plane index or -1) and the planes (n, d), d >= 0."""
    label = np.full(size, -1, dtype=np.int32)
    planes = []
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    remaining = np.arange(len(points))
    while len(remaining) >= min_points:
        model, inliers = cloud.segment_plane(distance_threshold=threshold, ransac_n=3, num_iterations=iterations)
        if len(inliers) < min_points:
            break
        a, b, c, d = model
        norm = np.linalg.norm([a, b, c])
        n, dist = np.array([a, b, c]) / norm, -d / norm  # a·x + b·y + c·z + d = 0  <=>  n·x = dist
        if dist < 0:
            n, dist = -n, -dist
        label[pixels[remaining[inliers]]] = len(planes)
        planes.append((n, dist))
        keep = np.ones(len(remaining), dtype=bool)
        keep[inliers] = False
        remaining = remaining[keep]
        cloud = cloud.select_by_index(inliers, invert=True)
    return label, planes


def score(label, truth, planes, true_planes):
    """Counts and errors of one frame's extraction (label: plane index per pixel or -1; truth: id + 1 or 0)."""
    result = {"true": 0, "matched": 0, "extracted": len(planes), "precise": 0, "angles": [], "distances": []}
    for k in range(len(planes)):
        mine = truth[label == k]
        if mine.size and np.bincount(mine).max() * 2 >= mine.size and np.bincount(mine).argmax() > 0:
            result["precise"] += 1
    ids, counts = np.unique(truth[truth > 0], return_counts=True)
    for true_id, count in zip(ids, counts):
        if count < MIN_TRUE_PIXELS:
            continue
        result["true"] += 1
        held = label[truth == true_id]
        held = held[held >= 0]
        if not held.size:
            continue
        best = np.bincount(held).argmax()
        if np.bincount(held)[best] * 2 < count:
            continue
        result["matched"] += 1
        true_plane = true_planes[true_id - 1]
        n_true, d_true = np.array(true_plane["normal_c"]), true_plane["d_m"]
        n, d = planes[best]
        result["angles"].append(np.degrees(np.arccos(min(1.0, abs(float(n @ n_true))))))
        result["distances"].append(abs(d - d_true) * 1000.0)
    return result


def summarise(results, times):
    true = sum(r["true"] for r in results)
    matched = sum(r["matched"] for r in results)
    extracted = sum(r["extracted"] for r in results)
    precise = sum(r["precise"] for r in results)
    angles = np.concatenate([r["angles"] for r in results]) if results else np.array([])
    distances = np.concatenate([r["distances"] for r in results]) if results else np.array([])
    return {
        "recall": matched / true if true else 1.0,
        "precision": precise / extracted if extracted else 1.0,
        "angle_deg_median": float(np.median(angles)) if angles.size else float("nan"),
        "angle_deg_max": float(np.max(angles)) if angles.size else float("nan"),
        "distance_mm_median": float(np.median(distances)) if distances.size else float("nan"),
        "distance_mm_max": float(np.max(distances)) if distances.size else float("nan"),
        "ms_per_frame": float(np.mean(times)),
        "planes_per_frame": extracted / len(results),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build directory holding bench/plane_extraction_frames")
    parser.add_argument("--out", help="where the frames are written (default: a temporary directory)")
    parser.add_argument("--json", help="also write the figures as JSON to this file")
    parser.add_argument("--ransac-threshold", type=float, default=0.02, help="inlier distance, metres (0.02)")
    parser.add_argument("--ransac-iterations", type=int, default=1000, help="RANSAC iterations per plane (1000)")
    parser.add_argument("--min-points", type=int, default=1000, help="smallest plane, points (1000, as the extractor)")
    args = parser.parse_args()
    program = os.path.join(args.build, "bench", "plane_extraction_frames")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} not found: build the target plane_extraction_frames")
    o3d.utility.random.seed(1)
    out_root = args.out or tempfile.mkdtemp(prefix="extraction-")
    figures = {}
    for noise in ("quantisation", "sensor"):
        out = os.path.join(out_root, noise)
        os.makedirs(out, exist_ok=True)
        subprocess.run([program, "--out", out, "--noise", noise], check=True)
        with open(os.path.join(out, "frames.json")) as f:
            manifest = json.load(f)
        size = manifest["width"] * manifest["height"]
        ours, theirs, our_times, their_times = [], [], [], []
        for frame in manifest["frames"]:
            depth = np.load(os.path.join(out, frame["depth"]))
            truth = np.load(os.path.join(out, frame["labels"])).reshape(-1).astype(np.int64)
            extracted = np.load(os.path.join(out, frame["extracted"])).reshape(-1).astype(np.int64)
            our_planes = [(np.array(p["normal_c"]), p["d_m"]) for p in frame["extracted_planes"]]
            ours.append(score(extracted, truth, our_planes, frame["true_planes"]))
            our_times.append(frame["ms"])
            points, pixels = back_project(depth, manifest["intrinsics"], manifest["depth_scale"])
            start = time.perf_counter()
            label, planes = ransac_planes(points, pixels, size, args.ransac_threshold, args.ransac_iterations,
                                          args.min_points)
            their_times.append((time.perf_counter() - start) * 1000.0)
            theirs.append(score(label.astype(np.int64), truth, planes, frame["true_planes"]))
        figures[noise] = {"frames": len(manifest["frames"]), "extractor": summarise(ours, our_times),
                          "ransac": summarise(theirs, their_times)}
    print("| noise | method | recall | precision | planes/frame | normal ° (median / max) | distance mm (median / max) | ms/frame |")
    print("|---|---|---|---|---|---|---|---|")
    for noise, by_method in figures.items():
        for method in ("extractor", "ransac"):
            s = by_method[method]
            name = "ExtractPlanes" if method == "extractor" else f"RANSAC segment_plane ({args.ransac_threshold * 1000:g} mm, {args.ransac_iterations} it.)"
            print(f"| {noise} | {name} | {s['recall']:.3f} | {s['precision']:.3f} | {s['planes_per_frame']:.1f} | "
                  f"{s['angle_deg_median']:.3f} / {s['angle_deg_max']:.3f} | {s['distance_mm_median']:.2f} / {s['distance_mm_max']:.2f} | "
                  f"{s['ms_per_frame']:.1f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
