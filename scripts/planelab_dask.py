#!/usr/bin/env python3
"""A planelab study run as shards on a Dask cluster, then merged into what a single run writes.

    planelab_dask.py [--scheduler ADDRESS | --workers N] --planelab PATH --out DIR [--shard-size K]
                     [--json FILE] [--csv FILE] [--csv-aggregate FILE] [--retries R] -- STUDY-OPTIONS...

Everything after `--` is the study, as planelab takes it (--trials, --sweep, --seed, ...; --config FILE too).
The study is split into shards of at most K trials at one sweep level each (default: the trials split into
four shards per worker); each shard is a Dask task that runs `PATH STUDY-OPTIONS --trial-range A:B
[--sweep-level I] --json -` on a worker and hands the shard's JSON back, which is written into DIR as it
arrives (DIR/shard-L<level>-<A>-<B>.json, L"all" without a sweep). Once every shard is in, `PATH merge`
joins them into --json, --csv and --csv-aggregate and prints the study's table; with the study's
--omit-timings these are the single run's files byte for byte.

--planelab PATH is run on every worker: the same build at the same path on every machine (a shared file
system, or one install per node), and so are the study's input files (--trajectory, --plane-file, --config).
The shard files travel back through the scheduler; DIR need only exist where this script runs.

--scheduler tcp://HOST:PORT uses a running cluster (`dask scheduler` and `dask worker` on the nodes);
without it a local cluster of --workers N worker processes (default: the usable cores), one thread each, on
the loopback interface. Each shard runs planelab with --threads 1 unless the study sets --threads, and with
at most as many OpenMP threads (OMP_THREAD_LIMIT, unless the worker's environment sets it).

A task whose worker dies, or whose planelab is killed by a signal (as the out-of-memory killer does), is run
again (Dask's retries, --retries, default 2); a planelab whose worker dies is killed with it, never left
running. A rerun with the same DIR and study skips the shards already there and valid: of the study hash
DIR/study.json recorded from the first shard that arrived, holding exactly the trials and levels their names
say (resume after a crash: nothing computed twice); any other file under a shard's name is computed again.
DIR/study.json records the study, and a DIR holding another study's shards is refused. The arguments are
checked (--planelab an executable file, --scheduler an address tcp://HOST:PORT that answers within
CONNECT_TIMEOUT_S seconds) before DIR or anything in it is written.

Progress (one line per finished shard) goes to standard error. Exit status: 0 merged; 1 a shard failed
(planelab's message is shown), the merge refused the shards, or DIR holds another study; 2 a usage error;
3 the Python module distributed cannot be imported.
"""

import argparse
import ctypes
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

STUDY_RECORD = "study.json"
# How long a --scheduler may take to answer before the address counts as unusable.
CONNECT_TIMEOUT_S = 10
SCHEDULER_ADDRESS = re.compile(r"^tcp://[^\s:/]+:[0-9]{1,5}$")
# Options that the runner sets for each shard or for the merge, which the study may not carry.
RESERVED_OPTIONS = ("--trial-range", "--sweep-level", "--json", "--csv", "--csv-aggregate", "--plot",
                    "--save-trajectory", "--save-groundtruth", "--save-planes", "--save-groundtruth-planes",
                    "--save-trial")


class UsageError(Exception):
    pass


class ShardKilled(Exception):
    """A shard's planelab ended by a signal: the task fails, and Dask runs it again (--retries)."""


def parse_arguments(argv):
    if "--" not in argv:
        raise UsageError("the study's options follow '--'")
    split = argv.index("--")
    parser = argparse.ArgumentParser(prog="planelab_dask.py", add_help=True,
                                     description="A planelab study run as shards on a Dask cluster.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler, tcp://HOST:PORT")
    where.add_argument("--workers", type=int, metavar="N", help="a local cluster of N worker processes")
    parser.add_argument("--planelab", required=True, metavar="PATH", help="planelab, the same path on every worker")
    parser.add_argument("--out", required=True, metavar="DIR", help="the shards' directory (made if missing)")
    parser.add_argument("--shard-size", type=int, metavar="K", help="trials per shard")
    parser.add_argument("--json", metavar="FILE", help="the merged JSON results")
    parser.add_argument("--csv", metavar="FILE", help="the merged per-trial CSV")
    parser.add_argument("--csv-aggregate", metavar="FILE", help="the merged aggregate CSV")
    parser.add_argument("--retries", type=int, default=2, metavar="R", help="runs of a task after its worker died")
    args = parser.parse_args(argv[:split])
    args.study = argv[split + 1:]
    if args.workers is not None and args.workers < 1:
        parser.error("--workers: at least 1")
    if args.shard_size is not None and args.shard_size < 1:
        parser.error("--shard-size: at least 1")
    if args.retries < 0:
        parser.error("--retries: at least 0")
    for option in args.study:
        if option.split("=", 1)[0] in RESERVED_OPTIONS:
            parser.error(f"{option.split('=', 1)[0]} is the runner's to set, not the study's")
    if not os.path.isfile(args.planelab) or not os.access(args.planelab, os.X_OK):
        raise UsageError(f"--planelab {args.planelab}: not an executable file")
    if args.scheduler is not None and not SCHEDULER_ADDRESS.match(args.scheduler):
        raise UsageError(f"--scheduler {args.scheduler}: not an address tcp://HOST:PORT")
    return args


def option_value(study, name):
    """The last value of --name in the study's options (as --name V or --name=V), or None."""
    value = None
    for k, option in enumerate(study):
        if option == name and k + 1 < len(study):
            value = study[k + 1]
        elif option.startswith(name + "="):
            value = option[len(name) + 1:]
    return value


def study_shape(study):
    """(trials, sweep levels) of the study: the command line's, else its --config file's, else planelab's 1."""
    config = {}
    config_file = option_value(study, "--config")
    if config_file is not None:
        with open(config_file, encoding="utf-8") as handle:
            document = json.load(handle)
        config = document.get("config", document) if isinstance(document, dict) else {}
    trials = option_value(study, "--trials") or config.get("trials", 1)
    sweep = option_value(study, "--sweep") or config.get("sweep")
    try:
        trials = int(trials)
        levels = int(sweep.rsplit(":", 1)[1]) if sweep else 1
    except (ValueError, IndexError) as error:
        raise UsageError(f"cannot read --trials or --sweep of the study: {error}") from error
    if trials < 1 or levels < 1:
        raise UsageError("the study needs at least one trial and one sweep level")
    return trials, levels if sweep else None


def plan_shards(trials, levels, shard_size):
    """Every shard as (level or None, first, end), level by level."""
    shards = []
    for level in range(levels) if levels else [None]:
        for first in range(0, trials, shard_size):
            shards.append((level, first, min(first + shard_size, trials)))
    return shards


def default_shard_size(trials, levels, workers):
    per_level = max(1, math.ceil(4 * workers / (levels or 1)))
    return max(1, math.ceil(trials / per_level))


def shard_path(directory, shard):
    level, first, end = shard
    return os.path.join(directory, f"shard-L{'all' if level is None else level}-{first}-{end}.json")


def shard_arguments(shard):
    level, first, end = shard
    return ["--trial-range", f"{first}:{end}"] + ([] if level is None else ["--sweep-level", str(level)])


def shard_holds(results, shard, levels):
    """Whether a shard's results are of exactly `shard`: its marker, and runs holding its trials in order."""
    level, first, end = shard
    marker = results["shard"]
    if marker.get("trials") != [first, end] or marker.get("sweep_level") != level:
        return False
    runs = results["runs"]
    if not isinstance(runs, list) or len(runs) != (1 if level is not None or levels is None else levels):
        return False
    return all([trial["trial"] for trial in run["trials"]] == list(range(first, end)) for run in runs)


def present_and_valid(path, shard, levels, study_hash):
    """Whether the file at `path` is a whole results file of exactly this shard, of the study `study_hash`."""
    if study_hash is None:
        return False
    try:
        with open(path, encoding="utf-8") as handle:
            results = json.load(handle)
        return results["shard"]["study_hash"] == study_hash and shard_holds(results, shard, levels)
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return False


def write_atomically(path, text):
    temporary = f"{path}.part{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write(text)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, path)


def check_study_record(directory, study):
    """DIR/study.json names the study whose shards DIR holds: made on the first run, compared on a rerun.
    (error or None, the study hash it recorded or None)."""
    record = {"study": study}
    path = os.path.join(directory, STUDY_RECORD)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as handle:
            recorded = json.load(handle)
        if not isinstance(recorded, dict) or recorded.get("study") != study:
            return f"{directory} holds the shards of another study ({path}); use another --out", None
        return None, recorded.get("study_hash")
    write_atomically(path, json.dumps(record, indent=1) + "\n")
    return None, None


def record_study_hash(directory, study, study_hash):
    """The hash of the study's first shard, which every shard a rerun keeps must carry."""
    path = os.path.join(directory, STUDY_RECORD)
    write_atomically(path, json.dumps({"study": study, "study_hash": study_hash}, indent=1) + "\n")


def die_with_parent():
    """A function for the child to run before it execs: it is then killed when the thread of the worker that
    started it ends (Linux's PR_SET_PDEATHSIG). prctl is looked up here, in the parent: the child, forked from
    a process with threads, only calls it."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    pr_set_pdeathsig = 1
    return lambda: prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)


def run_shard(planelab, study, shard_options, threads):
    """The task: one shard run by planelab on a worker. (status, JSON text, standard error).

    CHOLMOD's supernodal factorisation starts a team of four OpenMP threads whatever OMP_NUM_THREADS says
    (Dask's nanny sets it to 1), and they spin: four shards on four cores would want sixteen. The team is
    capped at the shard's `threads` with OMP_THREAD_LIMIT, unless the worker's environment sets it ("0",
    all cores, sets no cap); the results are the same bit for bit, and as fast on one core.
    """
    environment = dict(os.environ)
    if threads != "0":
        environment.setdefault("OMP_THREAD_LIMIT", threads)
    done = subprocess.run([planelab] + study + shard_options + ["--json", "-"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=False, env=environment,
                          preexec_fn=die_with_parent())
    if done.returncode < 0:
        raise ShardKilled(f"planelab {' '.join(shard_options)} killed by signal {-done.returncode}")
    return done.returncode, done.stdout, done.stderr


def connect(args):
    from distributed import Client, LocalCluster  # noqa: PLC0415 (after the usage checks)

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout=CONNECT_TIMEOUT_S)
        except (OSError, TimeoutError, ValueError) as error:
            raise UsageError(f"--scheduler {args.scheduler}: no scheduler answers ({error})") from error
        return client, None, max(1, len(client.scheduler_info().get("workers", {})))
    workers = args.workers or len(os.sched_getaffinity(0))
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None)
    return Client(cluster), cluster, workers


def run_shards(client, args, pending, study_hash):
    """Submits the pending shards and writes each as it arrives, recording the study hash of the first that
    arrives when none is recorded. 0, or 1 when one failed."""
    from distributed import as_completed  # noqa: PLC0415

    threads = option_value(args.study, "--threads")
    study = args.study if threads else args.study + ["--threads", "1"]
    futures = {}
    for shard in pending:
        future = client.submit(run_shard, args.planelab, study, shard_arguments(shard), threads or "1", pure=False,
                               retries=args.retries, key=f"planelab-{os.path.basename(shard_path('', shard))}")
        futures[future] = shard
    started = time.monotonic()
    for count, future in enumerate(as_completed(futures), start=1):
        shard = futures[future]
        try:
            status, text, err = future.result()
        except Exception as error:  # noqa: BLE001 (the task's own failure after its retries: ShardKilled)
            status, text, err = 1, "", f"planelab_dask: {error}, {args.retries} retries spent\n"
        if status == 0 and study_hash is None:
            try:
                study_hash = json.loads(text)["shard"]["study_hash"]
            except (ValueError, KeyError, TypeError):
                status, err = 1, "planelab_dask: a shard's results hold no study hash\n"
            else:
                record_study_hash(args.out, args.study, study_hash)
        if status != 0:
            sys.stderr.write(err)
            print(f"planelab_dask: shard {' '.join(shard_arguments(shard))} failed (exit {status})", file=sys.stderr)
            client.cancel(list(futures))
            return 1
        write_atomically(shard_path(args.out, shard), text)
        print(f"planelab_dask: {count}/{len(pending)} shards done ({' '.join(shard_arguments(shard))}), "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
    return 0


def merge(args, shards):
    command = [args.planelab, "merge"]
    for option, path in (("--json", args.json), ("--csv", args.csv), ("--csv-aggregate", args.csv_aggregate)):
        if path:
            command += [option, path]
    return subprocess.run(command + [shard_path(args.out, shard) for shard in shards], check=False).returncode


def usage_error(error):
    print("usage: planelab_dask.py [--scheduler ADDRESS | --workers N] --planelab PATH --out DIR "
          "[--shard-size K] [--json FILE] [--csv FILE] -- STUDY-OPTIONS...", file=sys.stderr)
    print(f"planelab_dask.py: error: {error}", file=sys.stderr)
    return 2


def main(argv):
    try:
        args = parse_arguments(argv)
        trials, levels = study_shape(args.study)
    except UsageError as error:
        return usage_error(error)
    try:
        import distributed  # noqa: F401,PLC0415
    except ImportError as error:
        print(f"planelab_dask: the Python module distributed cannot be imported ({error}); it is Debian's "
              "python3-distributed", file=sys.stderr)
        return 3
    try:
        client, cluster, workers = connect(args)
    except UsageError as error:
        return usage_error(error)
    try:
        os.makedirs(args.out, exist_ok=True)
        problem, study_hash = check_study_record(args.out, args.study)
        if problem:
            print(f"planelab_dask: error: {problem}", file=sys.stderr)
            return 1
        size = args.shard_size or default_shard_size(trials, levels, workers)
        shards = plan_shards(trials, levels, size)
        pending = [shard for shard in shards
                   if not present_and_valid(shard_path(args.out, shard), shard, levels, study_hash)]
        print(f"planelab_dask: {len(shards)} shards of at most {size} trials on {workers} workers, "
              f"{len(shards) - len(pending)} already in {args.out}", file=sys.stderr, flush=True)
        if run_shards(client, args, pending, study_hash) != 0:
            return 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0 if merge(args, shards) == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
