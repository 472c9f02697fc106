#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Proprietary
"""Paired ratios from the CSV of bench/run-cameras.sh.

    python3 bench/camera-ratios.py cameras.csv [COLUMN ...]

run-cameras.sh runs every variant once per round, in a random order; a
round ends where a variant comes again (or the number of cameras changes).
For each number of cameras and each variant other than tee this prints the
geometric mean of the per-round ratios against tee of every COLUMN (default
cpu_pct_per_camera) with its 95 % interval (Student's t over the logs), and
the range of the figures a user reads for the goals.
"""
import csv
import math
import statistics
import sys
from collections import defaultdict

# Two-sided 95 % quantiles of Student's t, by degrees of freedom.
T95 = {1: 12.71, 2: 4.30, 3: 3.18, 4: 2.78, 5: 2.57, 6: 2.45, 7: 2.36,
       8: 2.31, 9: 2.26, 10: 2.23, 12: 2.18, 15: 2.13, 20: 2.09, 30: 2.04}

RANGES = ["cpu_pct_per_camera", "recorder_fps_min", "viewer_fps_min",
          "age_p99_ms", "faults_per_frame", "alloc_calls_per_frame"]


def t95(df):
    keys = [k for k in sorted(T95) if k <= df]
    return T95[keys[-1]] if keys else T95[1]


def rounds_of(rows):
    """Groups rows into rounds: per number of cameras, one row per variant."""
    out = defaultdict(list)
    current, cams = {}, None
    for row in rows:
        if row["cameras"] != cams or row["variant"] in current:
            if current:
                out[cams].append(current)
            current, cams = {}, row["cameras"]
        current[row["variant"]] = row
    if current:
        out[cams].append(current)
    return out


def geomean_interval(ratios):
    logs = [math.log(r) for r in ratios]
    mean = statistics.mean(logs)
    if len(logs) < 2:
        return math.exp(mean), None, None
    half = t95(len(logs) - 1) * statistics.stdev(logs) / math.sqrt(len(logs))
    return math.exp(mean), math.exp(mean - half), math.exp(mean + half)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    columns = sys.argv[2:] or ["cpu_pct_per_camera"]
    with open(sys.argv[1], newline="") as f:
        rows = [r for r in csv.DictReader(f) if r.get("variant")]
    for cams, rounds in rounds_of(rows).items():
        variants = sorted({v for r in rounds for v in r})
        print("## %s cameras, %d rounds" % (cams, len(rounds)))
        for v in variants:
            vals = [r[v] for r in rounds if v in r]
            print("%-10s " % v + "; ".join(
                "%s %s-%s" % (c, min(x[c] for x in vals),
                              max(x[c] for x in vals)) for c in RANGES))
        for v in variants:
            if v == "tee":
                continue
            for c in columns:
                ratios = [float(r[v][c]) / float(r["tee"][c]) for r in rounds
                          if v in r and "tee" in r and float(r["tee"][c]) > 0]
                if not ratios:
                    continue
                g, lo, hi = geomean_interval(ratios)
                interval = "" if lo is None else " (%.2f-%.2f)" % (lo, hi)
                print("%s / tee, %s: %.2fx%s over %d rounds, median %.2fx" % (
                    v, c, g, interval, len(ratios), statistics.median(ratios)))


if __name__ == "__main__":
    main()
