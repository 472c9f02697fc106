#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Proprietary
"""Tables of ratios against tee ! queue from the CSV of bench/run-handoff.sh.

    python3 bench/handoff-ratios.py build/handoff.csv

Each scenario (the CSV's label) is compared with the tee case of the same
scenario; with several runs every figure is the median over the runs.
The tables are Markdown, ready for bench/README.md.
"""
import csv
import statistics
import sys
from collections import defaultdict

COLUMNS = [
    ("tee", "tee ! queue"),
    ("proxy", "proxysink/src"),
    ("app", "appsink/src"),
    ("cache proposal default", "cache, proposal, /tmp"),
    ("cache proposal /dev/shm", "cache, proposal, tmpfs"),
    ("cache pool default", "cache, own pool, /tmp"),
    ("cache pool /dev/shm", "cache, own pool, tmpfs"),
]
CACHE = [c for c in COLUMNS if c[0].startswith("cache")]
NUMERIC = [
    "buf_per_s", "deliv_min_pct", "deliv_mean_pct", "lat_p50_us", "lat_p99_us",
    "cpu_us_per_buf", "faults_per_buf", "majflt_per_buf", "warmup", "buffers",
]
# Only in runs that counted system calls; the counters slow context switches
# down, so the other figures come from runs without them where there are any.
COUNTED = [
    "syscalls_per_buf", "mmap_per_buf", "munmap_per_buf", "fallocate_per_buf",
    "futex_per_buf",
]


def key_of(row):
    if row["variant"] != "cache":
        return row["variant"]
    alloc = "proposal" if row["alloc"].startswith("propos") else "pool"
    return "cache %s %s" % (alloc, row["dir"])


def load(path):
    runs = defaultdict(list)
    order = []
    bad = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["status"] != "ok":
                bad.append("%s %s: %s" % (row["label"], key_of(row), row["status"]))
            label = row["label"]
            if label not in order:
                order.append(label)
            runs[(label, key_of(row))].append(row)
    med = {}
    for k, rows in runs.items():
        counted = [r for r in rows if r["syscalls_per_buf"] != ""]
        plain = [r for r in rows if r["syscalls_per_buf"] == ""] or counted
        m = {}
        for field, src in [(f, plain) for f in NUMERIC] + [(f, counted) for f in COUNTED]:
            values = [float(r[field]) for r in src if r[field] != ""]
            m[field] = statistics.median(values) if values else None
        m["n"] = len(rows)
        m["warm_full"] = all(r["warm_full"] == "yes" for r in counted or plain)
        m["mm"] = None
        if m["mmap_per_buf"] is not None:
            m["mm"] = m["mmap_per_buf"] + m["munmap_per_buf"] + m["fallocate_per_buf"]
        med[k] = m
    return order, med, bad


def fmt_abs(v, unit=""):
    if v is None:
        return "-"
    if v >= 10000:
        return "%.0fk%s" % (v / 1000, unit)
    if v >= 100:
        return "%.0f%s" % (v, unit)
    if v >= 10:
        return "%.1f%s" % (v, unit)
    return "%.2f%s" % (v, unit)


def ratio(v, base):
    if v is None or not base:
        return "-"
    r = v / base
    if r >= 10:
        return "%.1fx" % r
    if r >= 0.1:
        return "%.2fx" % r
    if r >= 0.01:
        return "%.3fx" % r
    return "%.4fx" % r


def table(title, header, rows):
    print("\n" + title + "\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print("| " + " | ".join(r) + " |")


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/handoff.csv"
    order, med, bad = load(path)
    get = lambda label, key, field: (med.get((label, key)) or {}).get(field)

    # Throughput, with each cache reader's share where a reader may lose.
    rows = []
    for label in order:
        if not label.startswith("flood"):
            continue
        base = get(label, "tee", "buf_per_s")
        row = [label, fmt_abs(base, "/s")]
        for key, _ in COLUMNS[1:]:
            cell = ratio(get(label, key, "buf_per_s"), base)
            deliv = get(label, key, "deliv_min_pct")
            if key.startswith("cache") and deliv is not None:
                cell += " (%.1f %%)" % deliv
            row.append(cell)
        rows.append(row)
    table("Writer buffers/s, against tee; for the cache, in brackets the share "
          "of measured buffers that the worst reader got",
          ["scenario"] + [c[1] for c in COLUMNS], rows)

    rows = []
    for label in order:
        if not label.startswith("paced"):
            continue
        base = get(label, "tee", "lat_p50_us")
        base99 = get(label, "tee", "lat_p99_us")
        row = [label, "%s / %s" % (fmt_abs(base, " us"), fmt_abs(base99, " us"))]
        pace = get(label, "tee", "buf_per_s")
        for key, _ in COLUMNS[1:]:
            cell = "%s / %s" % (ratio(get(label, key, "lat_p50_us"), base),
                                ratio(get(label, key, "lat_p99_us"), base99))
            rate = get(label, key, "buf_per_s")
            if rate is not None and pace and rate < 0.95 * pace:
                cell += " (writer: %s)" % fmt_abs(rate, "/s")
            row.append(cell)
        rows.append(row)
    table("Latency p50 / p99 from the writer's push to a reader's arrival, "
          "against tee; in brackets the writer's rate where it could not keep "
          "the pace", ["scenario"] + [c[1] for c in COLUMNS], rows)

    rows = []
    for label in order:
        base = get(label, "tee", "cpu_us_per_buf")
        row = [label, fmt_abs(base, " us")]
        for key, _ in COLUMNS[1:]:
            row.append(ratio(get(label, key, "cpu_us_per_buf"), base))
        rows.append(row)
    table("CPU time of the process per written buffer, against tee",
          ["scenario"] + [c[1] for c in COLUMNS], rows)

    rows = []
    cols = [c for c in [COLUMNS[0]] + CACHE
            if any((med.get((l, c[0])) or {}).get("mm") is not None for l in order)]
    for label in order:
        if all((med.get((label, c[0])) or {}).get("mm") is None for c in cols):
            continue
        row = [label]
        for key, _ in cols:
            m = med.get((label, key))
            if m is None or m["mm"] is None:
                row.append("-")
                continue
            row.append("%s / %s / %s / %s%s" % (
                fmt_abs(m["mm"]), fmt_abs(m["futex_per_buf"]),
                fmt_abs(m["syscalls_per_buf"]), fmt_abs(m["faults_per_buf"]),
                "" if m["warm_full"] else " *"))
        rows.append(row)
    table("Per written buffer: mmap+munmap+fallocate / futex / all system "
          "calls / page faults (whole process, after the warm-up; * where "
          "the warm-up ran out of time before the store was full once)",
          ["scenario"] + [c[1] for c in cols], rows)

    rows = []
    for label in order:
        row = [label]
        for alloc in ("proposal", "pool"):
            field = "lat_p50_us" if label.startswith("paced") else "buf_per_s"
            ext4 = get(label, "cache %s default" % alloc, field)
            tmpfs = get(label, "cache %s /dev/shm" % alloc, field)
            if field == "buf_per_s":
                row.append(ratio(tmpfs, ext4))
            else:
                row.append(ratio(ext4, tmpfs))
        rows.append(row)
    table("Default directory against tmpfs: how many times slower /tmp is "
          "(buffers/s, or latency p50 when paced)",
          ["scenario", "proposal", "own pool"], rows)

    # The goals, one line each.
    print("\nGoals (writer takes the proposal, backing file in the default "
          "directory):")
    c = "cache proposal default"
    goals = [
        ("flood 1 reader 4 KiB >= 0.5x tee",
         ratio(get("flood-4k-1r", c, "buf_per_s"), get("flood-4k-1r", "tee", "buf_per_s"))),
        ("flood 8 readers 3 MiB pages none >= 1.0x tee, every reader >= 99 %",
         "%s, worst reader %s %%" % (
             ratio(get("flood-3m-8r-pages-none", c, "buf_per_s"),
                   get("flood-3m-8r-pages-none", "tee", "buf_per_s")),
             fmt_abs(get("flood-3m-8r-pages-none", c, "deliv_min_pct")))),
        ("paced 1000/s 8 readers 4 KiB latency p50 <= 1.5x tee",
         ratio(get("paced-4k-8r", c, "lat_p50_us"), get("paced-4k-8r", "tee", "lat_p50_us"))),
    ]
    worst = None
    for label in order:
        field = "lat_p50_us" if label.startswith("paced") else "buf_per_s"
        ext4 = get(label, c, field)
        tmpfs = get(label, "cache proposal /dev/shm", field)
        if ext4 and tmpfs:
            r = tmpfs / ext4 if field == "buf_per_s" else ext4 / tmpfs
            if worst is None or r > worst[0]:
                worst = (r, label)
    if worst:
        goals.append(("/tmp within 1.5x of tmpfs in every row",
                      "worst %.2fx (%s)" % worst))
    mm = [(get(l, c, "mm"), get(l, c, "faults_per_buf"), l) for l in order
          if l.startswith("flood") and get(l, c, "mm") is not None]
    if mm:
        w = max(mm, key=lambda t: t[0])
        f = max(mm, key=lambda t: t[1])
        goals.append(("< 0.1 mmap/munmap/fallocate per stored buffer (flood)",
                      "worst %.3f (%s)" % (w[0], w[2])))
        goals.append(("< 1 page fault per stored buffer (flood)",
                      "worst %.3f (%s)" % (f[1], f[2])))
    for name, value in goals:
        print("- %s: %s" % (name, value))
    if bad:
        print("\nCases that did not end cleanly: " + "; ".join(bad))


if __name__ == "__main__":
    main()
