#!/usr/bin/python3
"""Writes bench/RESULTS.md and the relay latency plot from the raw figures of one scripts/bench run.

scripts/bench runs the benchmarks into one folder and hands it here: the relay's, the service's and
the counts' tables as the programs printed them, the relay's percentiles as CSV and Google
Benchmark's JSON for the trace cost. This file turns them into the report: the trace table and its
goal verdict, the plot, the machine and the prose around each table.
"""

import argparse
import csv
import datetime
import json
import os
import subprocess
import sys

# The trace goal: what ILog::Write costs one thread beyond the write(2) of the same line.
TRACE_GOAL_CPU_NS = 600
PLOT_PATHS = ("direct", "minimal", "relayed")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True, help="the folder scripts/bench ran into")
    parser.add_argument("--out", required=True, help="the report to write")
    parser.add_argument("--plot", required=True, help="the relay latency plot to write")
    parser.add_argument("--command", required=True, help="the command line that made the run")
    parser.add_argument("--relay-rounds", required=True)
    parser.add_argument("--relay-seconds", required=True)
    parser.add_argument("--count-calls", required=True)
    parser.add_argument("--load-before", required=True, help="/proc/loadavg's first three fields")
    parser.add_argument("--load-after", required=True)
    parser.add_argument("--worker-lines", default="",
                        help="'no' when the worker wrote no line per relayed request")
    return parser.parse_args()


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def trace_table(json_path, text_path):
    with open(json_path, encoding="utf-8") as f:
        runs = {b["name"]: b for b in json.load(f)["benchmarks"]}

    def ns(name, field):
        unit = {"ns": 1, "us": 1e3, "ms": 1e6}[runs[name]["time_unit"]]
        return runs[name][field] * unit

    lines = [
        "| threads | ILog::Write ns/line | raw write() ns/line | ILog beyond write(2), real ns "
        "| the same, CPU ns | ILog lines/s | raw lines/s | goal |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for threads in (1, 8):
        log = f"BM_ILogWrite/real_time/threads:{threads}"
        raw = f"BM_RawWrite/real_time/threads:{threads}"
        extra = ns(log, "real_time") - ns(raw, "real_time")
        extra_cpu = ns(log, "cpu_time") - ns(raw, "cpu_time")
        if threads == 1:
            verdict = "met" if extra_cpu <= TRACE_GOAL_CPU_NS else "MISSED"
            goal = f"CPU beyond write(2) ≤ {TRACE_GOAL_CPU_NS} ns: {verdict}"
            cpu_text = f"{extra_cpu:.0f}"
        else:
            # With several threads the library's CPU time is the main thread's only.
            goal, cpu_text = "(no goal)", "—"
        lines.append(
            f"| {threads} | {ns(log, 'real_time'):.0f} | {ns(raw, 'real_time'):.0f} | {extra:.0f} "
            f"| {cpu_text} | {runs[log]['items_per_second']:.0f} "
            f"| {runs[raw]['items_per_second']:.0f} | {goal} |")
    verify = [l for l in read(text_path).splitlines() if l.startswith("verify:")]
    lines.append("")
    lines.append("Interleaving check after the run: " +
                 (verify[0][len("verify: "):].strip() if verify else "MISSING"))
    return "\n".join(lines) + "\n"


def trace(work):
    json_path, text_path = os.path.join(work, "trace.json"), os.path.join(work, "trace.txt")
    if not (os.path.exists(json_path) and os.path.exists(text_path)):
        return "(no figures: the trace benchmark wrote none)\n"
    return trace_table(json_path, text_path)


def relay_cells(csv_path):
    """Each size x clients cell in the order first met, with the last round's percentiles."""
    cells = {}
    with open(csv_path, encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f):
            size = int(row["size"])
            label = f"{size // 1024} KiB" if size >= 1024 else f"{size} B"
            cell = cells.setdefault(f"{label} x{row['clients']}", {})
            cell[row["path"]] = tuple(float(row[k]) for k in ("p50_us", "p90_us", "p99_us"))
    return cells


def write_plot(csv_path, plot_path):
    """Returns the report's line for the plot: the image, or why there is none."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "(no plot: matplotlib was not available)"
    cells = relay_cells(csv_path)
    labels = list(cells)
    xs = range(1, len(labels) + 1)

    def series(path, index):
        return [cells[k].get(path, (float("nan"),) * 3)[index] for k in labels]

    fig, ax = plt.subplots(figsize=(12, 6), dpi=100)
    # (path, percentile index, line style, width, legend)
    lines = [("direct", 0, "-", 2, "direct p50"), ("direct", 2, "--", 1, "direct p99"),
             ("minimal", 0, "-", 2, "minimal relay p50"), ("minimal", 1, ":", 1, "minimal relay p90"),
             ("minimal", 2, "--", 1, "minimal relay p99"), ("relayed", 0, "-", 2, "agent p50"),
             ("relayed", 1, ":", 1, "agent p90"), ("relayed", 2, "--", 1, "agent p99")]
    colours = {"direct": "#1b9e77", "minimal": "#7570b3", "relayed": "#d95f02"}
    for path, index, style, width, legend in lines:
        ax.plot(xs, series(path, index), linestyle=style, linewidth=width, marker="+",
                color=colours[path], label=legend)
    ax.set_title("Relay round trip percentiles: the agent (Transmit -> agent -> Dispatch -> "
                 "worker) against direct and the minimal relay")
    ax.set_ylabel("latency, microseconds (log scale)")
    ax.set_xlabel("message size x concurrent clients")
    ax.set_yscale("log")
    ax.grid(axis="y", which="major")
    ax.legend(loc="upper left")
    ax.set_xticks(list(xs), labels, rotation=-30, ha="left")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(plot_path)), exist_ok=True)
    fig.savefig(plot_path)
    plt.close(fig)
    return f"![relay latency percentiles against both baselines]({os.path.basename(plot_path)})"


def plot(work, plot_path):
    csv_path = os.path.join(work, "relay.csv")
    if not os.path.exists(csv_path):
        return "(no plot: the relay latency run wrote no figures)"
    return write_plot(csv_path, plot_path)


def first_line(command):
    try:
        return subprocess.run(command, capture_output=True, text=True,
                              check=True).stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return f"({command[0]}: unknown)"


def machine_lines(args):
    cpu = "unknown CPU"
    for line in read("/proc/cpuinfo").splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    # The service runs in a session of its own, and with the kernel's session groups on, its
    # relay's threads and its front ends are placed apart (bench/FINDINGS.md, ninth pass).
    try:
        autogroup = read("/proc/sys/kernel/sched_autogroup_enabled").strip()
    except OSError:
        autogroup = "unknown"
    return (f"Machine: {len(os.sched_getaffinity(0))} CPUs, {cpu}; kernel {os.uname().release} "
            f"(sched_autogroup_enabled {autogroup}); {first_line(['cmake', '--version'])};\n"
            f"{first_line(['c++', '--version'])}; build: default preset (RelWithDebInfo). "
            "Load average (1, 5, 15 min)\n"
            f"before the run {args.load_before}, after it {args.load_after}: the machine is shared, "
            "so others' work runs alongside.")


def report(args):
    work = args.work

    def part(name):
        path = os.path.join(work, name)
        return read(path) if os.path.exists(path) else f"(no figures: {name} was not written)\n"

    rounds, seconds = args.relay_rounds, args.relay_seconds
    if args.worker_lines == "no":
        worker_lines = ("the worker ran with --quiet-relay, so that like the minimal relay's echo it\n"
                        "writes nothing per relayed request (the demo's worker writes a line to its output and its log);")
    else:
        worker_lines = "the worker wrote a line per request to its output and its log (scripts/bench --worker-lines);"
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    sections = [
        f"""# Benchmark results

Generated by `{args.command}` on {now}: every figure below comes
from that one run, each pair measured side by side in it.

{machine_lines(args)}

## 1. Relay round trip

Three paths, one client code (a blocking Unix stream socket per client, the frame out in one
sendmsg, the reply read on the calling thread; every reply compared byte for byte):
relayed = the Transmit endpoint of the running KvAgent service, ReceiveData, the Dispatch
transport, the worker's echo and back; direct = the worker's own endpoint (one hop, the same
echo); {worker_lines} minimal = bench/MinimalRelay.cpp, one blocking thread per connection pair, no queues, a
4-byte length frame, client -> relay -> echo server. The clients, the worker and the echo server
share the bench's session; the service runs in a session of its own, and so does the minimal
relay (setsid), since the kernel's session groups place a relay that shares its clients' session
better than one that cannot (bench/FINDINGS.md, tenth pass). {rounds} round(s) of {seconds} s per path and
cell, the order of the paths rotating round by round; each client makes one call at a time.

{part("relay.md")}
{plot(work, args.plot)}

### Front ends 1 to 1024 (64 B, {seconds} s each, the agent beside the minimal relay)

Failed calls: a reply that did not come, a failure result, a short or wrong reply; refused: a
connection not taken. Peak threads and RSS of the relaying process (the agent, the minimal
relay), sampled from /proc every 5 ms during the round.

{part("scale.md")}
### Resident memory after three 64-client bursts of 64 KiB ({seconds} s each)

{part("bursts.md")}
### System calls and context switches per message

perf stat attached to the relaying process (all its threads), switched on and off over its
control fifo around exactly {args.count_calls} calls of one client, which has connected and made 20
calls before; socket I/O = sendmsg, recvmsg, sendto, recvfrom, read, write, readv, writev. The
agent has been sent the logon control (128) first, as on a host with a user logged on: until
then it scans every process for a desktop shell every 5 s (two opens, reads and closes and a
readlink per process), which is no part of the relay and fell into the counted span in some runs.

{part("counts.md")}
## 2 and 4. Service latency, idle cost and footprint

Both services under the POSIX service manager in a private root, the worker running, nothing
attached to either process. Times are on the bench's own clock, from StartServiceW (or the stop
control) until QueryServiceStatus, asked again as soon as each answer comes, shows running (or
stopped); the stop is timed also once the worker holds its call links to the agent, opened by
bursts of relayed calls at once, against the sample's plain stop. The idle span starts when `sc control KvAgent 128`'s
equivalent (ControlService 128, whose handler sends the logon command) has returned.

{part("service.md")}## 3. Trace cost

Google Benchmark, real time. ILog::Write(1, 0x6000, L"FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\\n", ...)
through CodeLog.dll, against write() of the very bytes of one such line to the same O_APPEND file.

{trace(work)}"""
    ]
    findings = os.path.join(os.path.dirname(os.path.abspath(__file__)), "FINDINGS.md")
    if os.path.exists(findings):
        sections.append("\n" + read(findings))
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(sections))


if __name__ == "__main__":
    report(parse_args())
    sys.exit(0)
