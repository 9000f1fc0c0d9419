"""scripts/planelab_dask.py on a local cluster of two worker processes (loopback only): the merged files are a
single run's byte for byte, also when a worker is killed while its task runs, and a resumed run computes only
the shards that are missing.

    python3 dask_runner_test.py PLANELAB SCRIPT [DaskRunner.TEST...]
"""

import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PLANELAB = ""
SCRIPT = ""
# Four trials at two sweep levels, two trials a shard: four shards.
STUDY = ["--cameras", "10", "--planes", "7", "--plane-noise", "0.05", "--rot-noise", "0.01", "--trans-noise", "0.05",
         "--trials", "4", "--seed", "5", "--sweep", "meas-noise=0:0.01:2", "--omit-timings"]
OUTPUTS = (".json", ".csv", "_aggregate.csv")
SHARDS = ["shard-L0-0-2.json", "shard-L0-2-4.json", "shard-L1-0-2.json", "shard-L1-2-4.json"]


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def alive(pid, wait_s=10):
    """Whether process `pid` still runs after up to `wait_s` seconds (a zombie counts as ended)."""
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as handle:
                if handle.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return False
        except OSError:
            return False
        time.sleep(0.1)
    return True


def wrapper(directory, body):
    """An executable shell script standing in for planelab: `body`, then planelab itself with the arguments."""
    path = os.path.join(directory, "planelab_wrapper.sh")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(f"#!/bin/sh\n{body}\nexec '{PLANELAB}' \"$@\"\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class DaskRunner(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="planelab_dask_test.")
        self.dir = self.scratch.name
        single = subprocess.run([PLANELAB] + STUDY + self.outputs("single"), capture_output=True, text=True,
                                check=False)
        self.assertEqual(single.returncode, 0, single.stderr)

    def tearDown(self):
        self.scratch.cleanup()

    def outputs(self, stem):
        return ["--json", self.path(stem + ".json"), "--csv", self.path(stem + ".csv"), "--csv-aggregate",
                self.path(stem + "_aggregate.csv")]

    def path(self, name):
        return os.path.join(self.dir, name)

    def runner(self, planelab, stem, extra=()):
        return [sys.executable, SCRIPT, "--workers", "2", "--planelab", planelab, "--out", self.path("shards"),
                "--shard-size", "2", *extra, *self.outputs(stem), "--"] + STUDY

    def resumed_runs(self):
        """The runner again on the same --out, planelab's runs logged: the single run's files, and the shard
        options of every planelab it ran ("merge" for the merge), sorted."""
        log = self.path("runs.log")
        planelab = wrapper(self.dir, f"echo \"$*\" >> '{log}'")
        resumed = subprocess.run(self.runner(planelab, "merged"), capture_output=True, text=True, check=False)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assert_single_run("merged")
        with open(log, encoding="utf-8") as handle:
            return sorted(line.split(" --trial-range ", 1)[1].split(" --json")[0] if "--trial-range" in line
                          else "merge" for line in handle.read().splitlines())

    def assert_single_run(self, stem):
        for suffix in OUTPUTS:
            self.assertEqual(read(self.path(stem + suffix)), read(self.path("single" + suffix)), suffix)

    def test_merged_output_is_the_single_run(self):
        run = subprocess.run(self.runner(PLANELAB, "merged"), capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_single_run("merged")
        self.assertEqual(sorted(n for n in os.listdir(self.path("shards")) if n.startswith("shard-")), SHARDS)
        self.assertIn("4/4 shards done", run.stderr)

    def test_a_worker_killed_while_its_task_runs(self):
        # The first shard to start records its worker's pid and waits; the test kills that worker.
        marks = self.path("marks")
        os.mkdir(marks)
        # It never ends by itself: it must die with its worker, not be left running as an orphan.
        planelab = wrapper(self.dir, f"if [ \"$1\" != merge ] && mkdir '{marks}/first' 2>/dev/null; then\n"
                                     f"  echo $PPID $$ > '{marks}/first/pid.tmp' && mv '{marks}/first/pid.tmp' "
                                     f"'{marks}/first/pid'\n"
                                     "  exec sleep 1000\nfi")
        process = subprocess.Popen(self.runner(planelab, "merged"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        pid_file = os.path.join(marks, "first", "pid")
        deadline = time.monotonic() + 60
        while not os.path.exists(pid_file) and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(pid_file), "no shard started")
        worker, shard = (int(pid) for pid in read(pid_file).split())
        self.assertNotEqual(worker, process.pid)
        os.kill(worker, signal.SIGKILL)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err)
        self.assert_single_run("merged")
        self.assertFalse(alive(shard), "the killed worker's planelab is still running")

    def test_a_shard_killed_by_a_signal_is_run_again(self):
        # The first shard's planelab is killed as the out-of-memory killer would: the task is retried.
        marks = self.path("marks")
        os.mkdir(marks)
        planelab = wrapper(self.dir, f"if [ \"$1\" != merge ] && mkdir '{marks}/first' 2>/dev/null; then\n"
                                     "  kill -KILL $$\nfi")
        run = subprocess.run(self.runner(planelab, "merged"), capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_single_run("merged")

    def test_a_resumed_run_computes_only_the_missing_shards(self):
        first = subprocess.run(self.runner(PLANELAB, "first"), capture_output=True, text=True, check=False)
        self.assertEqual(first.returncode, 0, first.stderr)
        os.remove(os.path.join(self.path("shards"), SHARDS[1]))
        with open(os.path.join(self.path("shards"), SHARDS[2]), "r+b") as handle:
            handle.truncate(100)  # a shard cut short, as by a crash of a writer that did not rename
        self.assertEqual(self.resumed_runs(), ["0:2 --sweep-level 1", "2:4 --sweep-level 0", "merge"])

    def test_a_resumed_run_computes_again_the_shards_not_of_its_study(self):
        first = subprocess.run(self.runner(PLANELAB, "first"), capture_output=True, text=True, check=False)
        self.assertEqual(first.returncode, 0, first.stderr)
        shards = self.path("shards")
        # Another study's shard under the right name, and a shard whose runs were emptied.
        other_study = ["6" if k > 0 and STUDY[k - 1] == "--seed" else option for k, option in enumerate(STUDY)]
        other = subprocess.run([PLANELAB] + other_study + ["--trial-range", "0:2", "--sweep-level", "0", "--json",
                                                           os.path.join(shards, SHARDS[0])],
                               capture_output=True, text=True, check=False)
        self.assertEqual(other.returncode, 0, other.stderr)
        with open(os.path.join(shards, SHARDS[3]), encoding="utf-8") as handle:
            emptied = json.load(handle)
        emptied["runs"] = []
        with open(os.path.join(shards, SHARDS[3]), "w", encoding="utf-8") as handle:
            json.dump(emptied, handle)
        self.assertEqual(self.resumed_runs(), ["0:2 --sweep-level 0", "2:4 --sweep-level 1", "merge"])

    def test_another_study_in_the_directory_is_refused(self):
        first = subprocess.run(self.runner(PLANELAB, "first"), capture_output=True, text=True, check=False)
        self.assertEqual(first.returncode, 0, first.stderr)
        other = self.runner(PLANELAB, "other")[:-len(STUDY)] + STUDY[:-1] + ["--seed", "6"]
        run = subprocess.run(other, capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 1)
        self.assertIn("holds the shards of another study", run.stderr)

    def test_bad_arguments_are_usage_errors(self):
        cases = [
            [SCRIPT, "--workers", "2", "--planelab", PLANELAB, "--out", self.path("o")],  # no study
            [SCRIPT, "--workers", "0", "--planelab", PLANELAB, "--out", self.path("o"), "--"] + STUDY,
            [SCRIPT, "--planelab", PLANELAB, "--out", self.path("o"), "--shard-size", "x", "--"] + STUDY,
            [SCRIPT, "--workers", "2", "--scheduler", "tcp://127.0.0.1:1", "--planelab", PLANELAB, "--out",
             self.path("o"), "--"] + STUDY,
            [SCRIPT, "--planelab", PLANELAB, "--out", self.path("o"), "--"] + STUDY + ["--trial-range", "0:1"],
            [SCRIPT, "--out", self.path("o"), "--"] + STUDY,
            # A planelab that is not there, an address that is none, a scheduler that does not answer.
            [SCRIPT, "--planelab", self.path("no_planelab"), "--out", self.path("o"), "--"] + STUDY,
            [SCRIPT, "--scheduler", "127.0.0.1", "--planelab", PLANELAB, "--out", self.path("o"), "--"] + STUDY,
            [SCRIPT, "--scheduler", "tcp://127.0.0.1:1", "--planelab", PLANELAB, "--out", self.path("o"), "--"] + STUDY,
        ]
        for args in cases:
            with self.subTest(args=args):
                run = subprocess.run([sys.executable] + args, capture_output=True, text=True, check=False)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("usage:", run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                self.assertFalse(os.path.exists(self.path("o")))


if __name__ == "__main__":
    PLANELAB, SCRIPT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)  # then the tests to run, all by default
