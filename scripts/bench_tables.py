#!/usr/bin/env python3
"""Turns the JSON results of the benchmarks (scripts/bench.sh) into the tables of
docs/performance.md. Usage: bench_tables.py RESULTS_DIR [--update DOC]

RESULTS_DIR holds bench_NAME.json (Google Benchmark JSON) and bench_NAME.txt (what the
program printed). With --update the part of DOC between the lines
"<!-- bench tables begin -->" and "<!-- bench tables end -->" is replaced by the tables."""
import glob
import json
import os
import sys

BEGIN = "<!-- bench tables begin -->"
END = "<!-- bench tables end -->"


def load(results, name):
    """The runs of bench_NAME.json, or of its shards bench_NAME.K.json (scripts/bench.sh runs
    bench_session so), merged in the order the program registers them."""
    paths = [os.path.join(results, "bench_%s.json" % name)]
    paths += sorted(glob.glob(os.path.join(results, "bench_%s.*.json" % glob.escape(name))))
    context, runs = {}, []
    for path in paths:
        # A program none of whose benchmarks the filter matched leaves an empty file.
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            continue
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        runs += data.get("benchmarks", [])
    runs.sort(key=lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0)))
    return context, {b["name"]: b for b in runs}


def workflow(name):
    # BM_Wire/AvrFlashRead/FUNCARD_24C64/iterations:3/manual_time -> AvrFlashRead (FUNCARD_24C64)
    parts = name.split("/")
    return "%s (%s)" % (parts[1], parts[2]) if len(parts) > 2 else name


def num(v, digits=1):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return "%.0f" % v
    return ("%." + str(digits) + "f") % v


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def select(runs, prefix):
    return [(n, b) for n, b in runs.items() if n.startswith(prefix) and "error_occurred" not in b]


def in_workflow_order(runs, rows):
    """`rows` (name, run) in the order bench_session registers its workflows (that of
    BM_Adapter, which runs them all), whatever shard each came from."""
    order = {}
    for n, _ in select(runs, "BM_Adapter/"):
        order.setdefault(workflow(n), len(order))
    return sorted(rows, key=lambda r: order.get(workflow(r[0]), len(order)))


def session_tables(runs):
    out = []
    wire = in_workflow_order(runs, select(runs, "BM_Wire/"))
    rows = []
    for n, b in wire:
        g = b.get
        rows.append([workflow(n), num(g("bytes"), 0), num(g("floor_ms")), num(g("indep_floor_ms")),
                     num(g("floor_x_indep"), 3), num(g("ms")), num(g("floorbox_ms")),
                     num(g("x_floor"), 3), num(g("x_floorbox"), 3), num(g("bare_ms")),
                     num(g("x_bare"), 3), num(g("port_ms")), num(g("sys_per_byte"), 2)])
    out.append("Wire time on the pseudo-terminal (`BM_Wire`): the session on `tarvik-sim`, on the "
               "independent floor-paced box, and (the shorter workflows) the bare and port loops:\n")
    out.append(table(["workflow", "bytes", "floor ms", "independent floor ms", "floor / independent",
                      "measured ms", "floor box ms", "x_floor", "x_floorbox", "bare loop ms",
                      "x_bare", "port ms", "syscalls/byte"], rows))
    skipped = [n for n, b in runs.items() if n.startswith("BM_") and "error_occurred" in b]
    if skipped:
        out.append("\nSkipped with an error: " + ", ".join("`%s` (%s)" % (n, runs[n].get(
            "error_message", "")) for n in skipped))

    adapter = {}
    for n, b in select(runs, "BM_Adapter/"):
        parts = n.split("/")
        adapter.setdefault((parts[1], parts[2]), {})[parts[3]] = b
    rows = []
    for (w, card), by in adapter.items():
        row = ["%s (%s)" % (w, card)]
        for ms in ("0", "1", "16"):
            b = by.get(ms)
            row.append("–" if b is None else "%s (%s)" % (num(b.get("ms") / 1e3, 2),
                                                          num(b.get("x_floor"), 2)))
        b = by.get("0", {})
        digest = b.get("digest")
        row.append("–" if digest is None else "`%08x`" % int(digest))
        for key in ("digest_as_before", "digest_as_second_read"):
            same = b.get(key)
            row.append("–" if same is None else ("yes" if same else "no"))
        rows.append(row)
    out.append("\nBehind the USB adapter model (`BM_Adapter`, in-process, virtual time): seconds "
               "per workflow, and in brackets over the floor without an adapter; the digest of "
               "the exchanges (one at a time, the virtual programmer's box), and whether it is "
               "the one the code made before the fast card protocol was begun (b5e1776), and "
               "the one since the second read of what a workflow destroys (284e622):\n")
    out.append(table(["workflow", "no adapter", "1 ms latency timer", "16 ms latency timer",
                      "exchanges' digest", "as at b5e1776", "as at 284e622"], rows))
    tool = select(runs, "BM_WireAdapter/")
    if tool:
        rows = []
        for n, b in tool:
            parts = n.split("/")
            ms = parts[3]
            model = adapter.get((parts[1], parts[2]), {}).get(ms)
            rows.append(["%s (%s)" % (parts[1], parts[2]), ms, num(b.get("ms")),
                         num(model.get("ms") if model else None)])
        out.append("\nThe same through `tarvik-sim --adapter-latency` as a process, real time:\n")
        out.append(table(["workflow", "latency ms", "tarvik-sim ms", "in-process model ms"], rows))

    openbox = {}
    for n, b in select(runs, "BM_OpenBox/"):
        parts = n.split("/")
        openbox.setdefault((parts[1], parts[2]), {})[(parts[3], parts[4])] = b
    if openbox:
        rows = []
        for (w, card), by in openbox.items():
            one, fly = by.get(("0", "0")), by.get(("0", "1"))
            if one is None:
                continue
            g = one.get
            rows.append(["%s (%s)" % (w, card), num(g("floor_ms")), num(g("ms")),
                         num(g("x_floor"), 3),
                         num(fly.get("ms")) if fly else "–",
                         num(fly.get("x_floor"), 3) if fly else "–",
                         num(g("awake_cycles_per_byte"), 0),
                         "%s (%s)" % (num(g("answer_cycles_median"), 0),
                                      num(g("answer_cycles_p90"), 0)),
                         "yes" if g("trace_differs") else "no"])
        out.append("\nThe open box (`BM_OpenBox`: box.hex on simavr's ATmega328P with the card "
                   "socket, in-process, virtual time); the floor is the independent one of the "
                   "same exchanges with the open box's programming times; cycles of the "
                   "16 MHz firmware:\n")
        out.append(table(["workflow", "floor ms", "one at a time ms", "x_floor", "in flight ms",
                          "x_floor in flight", "awake cycles per host byte",
                          "answer cycles, median (90 %)", "exchanges differ"], rows))
        rows = []
        for (w, card), by in openbox.items():
            first = by.get(("0", "0")) or by.get(("0", "1"))
            if first is None or first.get("limit_ms") is None:
                continue
            row = ["%s (%s)" % (w, card), num(first["limit_ms"] / 1e3, 2),
                   num(first.get("floor_ms") / 1e3, 2)]
            for ms in ("0", "1", "16"):
                for mode in ("0", "1"):
                    b = by.get((ms, mode))
                    row.append("–" if b is None else "%s (%s; %s)" % (
                        num(b.get("ms") / 1e3, 2), num(b.get("x_floor"), 2),
                        num(b.get("x_limit"), 2)))
            rows.append(row)
        if rows:
            out.append("\nThe open box's whole-card workflows against their floor and their "
                       "limit (bench/limit.h; section \"The limit\"): the limit and the floor in "
                       "seconds, then seconds per workflow and in brackets `x_floor`; `x_limit`, "
                       "behind the USB adapter model with a latency timer of 0, 1 and 16 ms, one "
                       "command at a time and in flight:\n")
            out.append(table(["workflow", "limit s", "floor s", "no adapter, one at a time",
                              "no adapter, in flight", "1 ms, one at a time", "1 ms, in flight",
                              "16 ms, one at a time", "16 ms, in flight"], rows))
        steps = []
        for (w, card), by in openbox.items():
            b = by.get(("16", "1"))
            if b is None or not b.get("label"):
                continue
            parts = [p.rsplit("=", 1) for p in b["label"].split("; ")]
            steps.append("- %s (%s): %s" % (w, card, ", ".join(
                "%s %s s" % (name.strip(), sec) for name, sec in parts if float(sec) >= 0.0005)))
        if steps:
            out.append("\nWhere the time goes on the open box, in flight behind a 16 ms adapter: "
                       "each step the workflow shows on the status line and its seconds:\n")
            out.append("\n".join(steps))

    rows = []
    for n, b in select(runs, "BM_Host/"):
        g = b.get
        rows.append([workflow(n), num(g("loop_ns_per_byte")), num(g("allocs_in_loops"), 0),
                     num(g("allocs_per_byte"), 3), num(g("progress_per_byte"), 2),
                     num(g("repaints"), 0), num(g("rest_us"))])
    out.append("\nThe host alone (`BM_Host`, replayed answers):\n")
    out.append(table(["workflow", "loop ns/byte", "allocations in loops", "allocations/byte",
                      "progress calls/byte", "repaints/run", "rest µs/run"], rows))
    rows = []
    for n, b in select(runs, "BM_InProcess/"):
        rows.append([workflow(n), num(b.get("ns_per_byte")), num(b.get("x_real"))])
    for n, b in select(runs, "BM_ShowDump"):
        rows.append(["`BM_ShowDump` (8 KB image)", num(b.get("ns_per_byte")), "–"])
    out.append("\nIn-process (`BM_InProcess`, host plus simulated box and card, virtual time):\n")
    out.append(table(["workflow", "host ns/byte", "x_real (virtual over host time)"], rows))
    return "\n".join(out)


def other_table(results, names):
    rows = []
    for name in names:
        _, runs = load(results, name)
        for n, b in runs.items():
            if "error_occurred" in b:
                continue
            extra = ", ".join("%s=%s" % (k, num(v, 3)) for k, v in b.items()
                              if isinstance(v, float) and k not in (
                                  "real_time", "cpu_time", "iterations", "repetitions",
                                  "repetition_index", "threads", "family_index",
                                  "per_family_instance_index"))
            rows.append(["bench_" + name, n, "%s %s" % (num(b["real_time"], 3), b["time_unit"]),
                         extra])
    return table(["program", "benchmark", "time", "counters"], rows)


def main():
    results = sys.argv[1]
    context, runs = load(results, "session")
    parts = []
    if context:
        parts.append("Run of %s on %d CPUs (load average %s), Google Benchmark library built as %s.\n" % (
            context.get("date", "?"), context.get("num_cpus", 0),
            ", ".join("%.1f" % x for x in context.get("load_avg", [])),
            context.get("library_build_type", "?")))
    parts.append(session_tables(runs))
    limits = os.path.join(results, "limits.txt")
    if os.path.exists(limits):
        parts.append("\nThe limits' arithmetic (`bench_session --limits`; bench/limit.h), each "
                     "part in seconds:\n")
        parts.append("\n".join("    " + l.rstrip() for l in open(limits)))
    parts.append("\nThe other benchmarks:\n")
    parts.append(other_table(results, ["link", "pic_card", "avr_card", "hex"]))
    hex_txt = os.path.join(results, "bench_hex.txt")
    if os.path.exists(hex_txt):
        lines = [l.strip() for l in open(hex_txt) if l.startswith(("64 KiB", "as a process",
                                                                    "the conversion", "srec_cat"))]
        if lines:
            parts.append("\nHEX file conversion against srec_cat (`bench_hex`):\n")
            parts.append("\n".join("    " + l for l in lines))
    text = "\n".join(parts) + "\n"
    if len(sys.argv) > 3 and sys.argv[2] == "--update":
        doc = sys.argv[3]
        with open(doc) as f:
            old = f.read()
        if BEGIN not in old or END not in old:
            sys.exit("no %s ... %s in %s" % (BEGIN, END, doc))
        head, rest = old.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        with open(doc, "w") as f:
            f.write(head + BEGIN + "\n" + text + END + tail)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
