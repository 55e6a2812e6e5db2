#!/usr/bin/python3
"""Writes bench/RESULTS.md and the relay latency plot from the raw figures of one scripts/bench run.

scripts/bench runs the benchmarks into one folder and hands it here: the relay's, the service's and
the counts' tables as the programs printed them, the relay's percentiles as CSV and Google
Benchmark's JSON for the trace cost. This file turns them into the report: a verdict at the top,
then one section per benchmark (the prose around its tables), the trace table, the plot and the
machine. bench/FINDINGS.md, the record of what each pass measured and changed, is linked, not copied.

A new benchmark adds one function to SECTIONS that returns its markdown. The verdict needs nothing
more: it reads every goal cell (a table cell or a line ending in ": met" or ": MISSED") and every
fault column (FAULT_COLUMNS) of whatever the sections render, under the heading it stands under.
"""

import argparse
import csv
import datetime
import json
import os
import re
import subprocess
import sys

# The trace goal: what ILog::Write costs one thread beyond the write(2) of the same line.
TRACE_GOAL_CPU_NS = 600
# The relay CSV's paths in the plot's order, with their names and colours there.
PLOT_PATHS = (("direct", "direct", "#1b9e77"), ("minimal", "minimal relay", "#7570b3"),
              ("relayed", "agent", "#d95f02"))
# Table columns that count faults: the verdict adds them up whatever their table.
FAULT_COLUMNS = {"lost": "replies lost", "failed calls": "calls failed",
                 "refused connections": "connections refused"}
# Columns that, after the first, still say which case a row is.
KEY_COLUMNS = ("clients", "path")
GOAL = re.compile(r":\s*(met|MISSED)\b")
NO_FIGURES = re.compile(r"\(no figures: ([^)]*)\)")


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



def read_relay_csv(csv_path):
    """{(size, clients): {path: (p50, p90, p99)}} and the sizes and client counts in the order met."""
    cells, sizes, clients = {}, [], []
    with open(csv_path, encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f):
            size, count = int(row["size"]), int(row["clients"])
            sizes += [size] if size not in sizes else []
            clients += [count] if count not in clients else []
            cells.setdefault((size, count), {})[row["path"]] = tuple(
                float(row[k]) for k in ("p50_us", "p90_us", "p99_us"))
    return cells, sizes, clients


def size_name(size):
    return f"{size // 1024} KiB" if size >= 1024 else f"{size} B"


def write_plot(csv_path, plot_path):
    """Returns the report's line for the plot: the image, or why there is none.

    One panel per message size, the client counts as categories along it, one bar per path (the
    p50) with a whisker up to its p99: no line joins cases that are not points of one series.
    """
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "(no plot: matplotlib was not available)"
    cells, sizes, clients = read_relay_csv(csv_path)
    if not cells:
        return "(no plot: the relay latency run wrote no rows)"
    nan = (float("nan"),) * 3
    width = 0.8 / len(PLOT_PATHS)
    fig, axes = plt.subplots(1, len(sizes), figsize=(4 * len(sizes) + 1, 5), dpi=100, squeeze=False)
    for ax, size in zip(axes[0], sizes):
        for k, (path, name, colour) in enumerate(PLOT_PATHS):
            xs = [i + (k - (len(PLOT_PATHS) - 1) / 2) * width for i in range(len(clients))]
            p50 = [cells.get((size, c), {}).get(path, nan)[0] for c in clients]
            p99 = [cells.get((size, c), {}).get(path, nan)[2] for c in clients]
            ax.bar(xs, p50, width, color=colour, label=name)
            ax.errorbar(xs, p50, yerr=[[0] * len(p50), [hi - lo for lo, hi in zip(p50, p99)]],
                        fmt="none", ecolor="#333333", elinewidth=1, capsize=2)
        ax.set_title(size_name(size))
        ax.set_xticks(range(len(clients)), [str(c) for c in clients])
        ax.set_xlabel("concurrent clients")
        ax.set_ylim(bottom=0)
        ax.grid(axis="y")
        ax.set_axisbelow(True)
    axes[0][0].set_ylabel("round trip, µs (bar: p50, whisker: up to p99)")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.suptitle("Relay round trip: the agent (Transmit -> agent -> Dispatch -> worker) against "
                 "direct and the minimal relay", y=0.98)
    # Above the panels, never over a bar.
    fig.legend(handles, labels, loc="upper center", ncol=len(PLOT_PATHS), frameon=False,
               bbox_to_anchor=(0.5, 0.92))
    fig.subplots_adjust(top=0.78, bottom=0.12, left=0.07, right=0.98, wspace=0.25)
    os.makedirs(os.path.dirname(os.path.abspath(plot_path)), exist_ok=True)
    fig.savefig(plot_path)
    plt.close(fig)
    return f"![relay round trip p50 and p99 per size and client count, three paths]({os.path.basename(plot_path)})"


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
    # relay's threads and its front ends are placed apart (FINDINGS, ninth pass).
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



class Run:
    """One scripts/bench run: its folder of raw figures and the settings it ran with."""

    def __init__(self, args):
        self.args = args
        self.work = args.work

    def part(self, name):
        path = os.path.join(self.work, name)
        return read(path) if os.path.exists(path) else f"(no figures: {name} was not written)\n"

    def quick(self):
        return "--quick" in self.args.command.split()

    def findings(self, words="FINDINGS"):
        """A link to bench/FINDINGS.md from wherever the report is written."""
        findings = os.path.join(os.path.dirname(os.path.abspath(__file__)), "FINDINGS.md")
        link = os.path.relpath(findings, os.path.dirname(os.path.abspath(self.args.out)))
        return f"[{words}]({link})"


def relay_section(run):
    args = run.args
    rounds, seconds = args.relay_rounds, args.relay_seconds
    if args.worker_lines == "no":
        worker_lines = ("the worker ran with --quiet-relay, so that like the minimal relay's echo it\n"
                        "writes nothing per relayed request (the demo's worker writes a line to its output and its log);")
    else:
        worker_lines = "the worker wrote a line per request to its output and its log (scripts/bench --worker-lines);"
    return f"""## 1. Relay round trip

Three paths, one client code (a blocking Unix stream socket per client, the frame out in one
sendmsg, the reply read on the calling thread; every reply compared byte for byte):
relayed = the Transmit endpoint of the running KvAgent service, ReceiveData, the Dispatch
transport, the worker's echo and back; direct = the worker's own endpoint (one hop, the same
echo); {worker_lines} minimal = bench/MinimalRelay.cpp, one blocking thread per connection pair, no queues, a
4-byte length frame, client -> relay -> echo server. The clients, the worker and the echo server
share the bench's session; the service runs in a session of its own, and so does the minimal
relay (setsid), since the kernel's session groups place a relay that shares its clients' session
better than one that cannot ({run.findings()}, tenth pass). {rounds} round(s) of {seconds} s per path and
cell, the order of the paths rotating round by round; each client makes one call at a time.

{run.part("relay.md")}
{plot(run.work, args.plot)}

### Front ends 1 to 1024 (64 B, {seconds} s each, the agent beside the minimal relay)

Failed calls: a reply that did not come, a failure result, a short or wrong reply; refused: a
connection not taken. Peak threads and RSS of the relaying process (the agent, the minimal
relay), sampled from /proc every 5 ms during the round.

{run.part("scale.md")}
### Resident memory after three 64-client bursts of 64 KiB ({seconds} s each)

{run.part("bursts.md")}
### System calls and context switches per message

perf stat attached to the relaying process (all its threads), switched on and off over its
control fifo around exactly {args.count_calls} calls of one client, which has connected and made 20
calls before; socket I/O = sendmsg, recvmsg, sendto, recvfrom, read, write, readv, writev. The
agent has been sent the logon control (128) first, as on a host with a user logged on: until
then it scans every process for a desktop shell every 5 s (two opens, reads and closes and a
readlink per process), which is no part of the relay and fell into the counted span in some runs.

{run.part("counts.md")}
### Every front end's turn at 256 and 1024 (64 B, {seconds} s, {rounds} round(s), the agent beside the minimal relay)

Calls per second of each front end over the round; bottom decile = the front end a tenth of the
way up from the slowest; worst call = the longest single call of any front end.

{run.part("fairness.md")}
### The transport's edges

After a 1024-client round (idle = just before it; 10 s after); the product's relay client
(kv::ipc::Connect, one call, hang up) beside 4 processes that connect and hang up in a loop; a
newcomer's p50 (each call on a new connection) with 4096 connections idle after one call each,
against the idle agent's; 1000 connections each sending a 1 MiB frame but its last byte for 4 s
(peak RSS sampled every 5 ms), then gone.

{run.part("edges.md")}
### CPU per relayed message ({rounds} round(s) per path, the two relays alternating)

User and system time of each process from /proc/PID/stat (its ended threads included), read
just before and just after a fixed number of calls (every client connected and warmed up first;
{args.count_calls} calls at one front end, and {args.count_calls} times the front ends, up to 20 of
them, shared among more), divided by the calls; nothing attached to any process. The relaying process is the
agent or the minimal relay; the answering one, the worker or the echo server.

{run.part("cpu.md")}"""


def service_section(run):
    return f"""## 2 and 4. Service latency, idle cost and footprint

Both services under the POSIX service manager in a private root, the worker running, nothing
attached to either process. Times are on the bench's own clock, from StartServiceW (or the stop
control) until QueryServiceStatus, asked again as soon as each answer comes, shows running (or
stopped); the stop is timed also once the worker holds its call links to the agent, opened by
bursts of relayed calls at once, against the sample's plain stop. The idle span starts when `sc control KvAgent 128`'s
equivalent (ControlService 128, whose handler sends the logon command) has returned.

{run.part("service.md")}"""


def trace_section(run):
    return f"""## 3. Trace cost

Google Benchmark, real time. ILog::Write(1, 0x6000, L"FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\\n", ...)
through CodeLog.dll, against write() of the very bytes of one such line to the same O_APPEND file.

{trace(run.work)}"""


# The report's sections in order; each returns its markdown, headed "## ".
SECTIONS = (relay_section, service_section, trace_section)


def cells_of(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def row_label(header, cells):
    """Which case a table row is: its first cell, and the next one when it is a key column."""
    parts = []
    for i in range(min(2, len(cells))):
        if i > 0 and header[i] not in KEY_COLUMNS:
            break
        parts.append(f"{cells[i]} {header[i]}" if is_number(cells[i]) and header[i] else cells[i])
    return ", ".join(parts)


def read_goals(markdown):
    """The goal outcomes, fault counts and missing figures of rendered markdown.

    Returns ([(heading, what, met)], {fault column: [(heading, count)]}, [missing part]).
    """
    goals, faults, missing = [], {}, []
    heading, header = "", None
    lines = markdown.splitlines()
    for n, line in enumerate(lines):
        missing += NO_FIGURES.findall(line)
        if line.startswith("#"):
            heading, header = line.lstrip("#").strip().split(" (")[0], None
            continue
        if not line.startswith("|"):
            header = None
            match = GOAL.search(line)
            if match:
                goals.append((heading, line.strip(), match.group(1) == "met"))
            continue
        if header is None:
            following = lines[n + 1] if n + 1 < len(lines) else ""
            if following.startswith("|---"):
                header = cells_of(line)
            continue
        if line.startswith("|---"):
            continue
        cells = cells_of(line)
        for i, cell in enumerate(cells[:len(header)]):
            column = header[i]
            if column in FAULT_COLUMNS and cell.isdigit():
                faults.setdefault(column, []).append((heading, int(cell)))
            match = GOAL.search(cell)
            if not match:
                continue
            measure = header[i - 1] if column == "goal" and i > 0 else column
            what = row_label(header, cells)
            what += f": {measure} {cell}" if measure not in ("", "figure") else f": {cell}"
            goals.append((heading, what, match.group(1) == "met"))
    return goals, faults, missing


def verdict(run, bodies):
    """The report's opening: goals met and missed, faults counted, figures missing."""
    goals, faults, missing = [], {}, []
    for body in bodies:
        g, f, m = read_goals(body)
        goals += g
        missing += m
        for column, counts in f.items():
            faults.setdefault(column, []).extend(counts)
    met = sum(1 for _, _, ok in goals if ok)
    lines = ["## Verdict", ""]
    if run.quick():
        lines += ["A quick run (short rounds, a 5-second idle span): a look, not a record.", ""]
    if not goals:
        lines.append("**No goal was measured.**")
    elif met == len(goals):
        lines.append(f"**All {len(goals)} goals met.**")
    else:
        lines.append(f"**{met} of {len(goals)} goals met; missed:**")
        lines.append("")
        lines += [f"- {heading}: {what}" for heading, what, ok in goals if not ok]
    per_part = {}
    for heading, _, ok in goals:
        seen = per_part.setdefault(heading, [0, 0])
        seen[0] += ok
        seen[1] += 1
    if per_part:
        lines += ["", "Goals met per part: " +
                  "; ".join(f"{h} {m}/{t}" for h, (m, t) in per_part.items()) + "."]
    if faults:
        counted = []
        for column, counts in faults.items():
            total = sum(c for _, c in counts)
            where = sorted({h for h, c in counts if c})
            counted.append(f"{FAULT_COLUMNS[column]} {total}" + (f" ({'; '.join(where)})" if where else ""))
        lines += ["", "Faults counted: " + ", ".join(counted) + "."]
    if missing:
        lines += ["", "**No figures** for: " + ", ".join(missing) + "."]
    lines += ["", "What each pass measured, changed and ruled out, and why the goals are what they "
              f"are: {run.findings('bench/FINDINGS.md')} (the passes the sections name)."]
    return "\n".join(lines) + "\n"


def report(args):
    run = Run(args)
    bodies = [section(run) for section in SECTIONS]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = (f"""# Benchmark results

Generated by `{args.command}` on {now}: every figure below comes
from that one run, each pair measured side by side in it.

{verdict(run, bodies)}
{machine_lines(args)}

""" + "\n".join(bodies))
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    report(parse_args())
    sys.exit(0)
