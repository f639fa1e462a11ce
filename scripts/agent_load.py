#!/usr/bin/env python3
"""Runs the agent against many fake database hosts on loopback and measures it; shared by scripts/bench-scale
(subcommand "scale") and scripts/soak (subcommand "soak"), which build the programs first and say what they do.

The fakes: build/tests/fake_db_server with N stand-alone hosts, each with a fake munin-node of its own, a profiled
database and a server log that gains a line every second, recording when each request arrives; and
build/tests/fake_central_server serving a configuration document that lists and assigns every host (the agent
is the primary agent, so it also discovers them), printing one line per request it receives. The agent's
threads, memory, descriptors and processor time are read from /proc every few seconds."""
import argparse
import json
import math
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024

# Collection intervals in milliseconds per profile, as the configuration document's options name them.
PROFILES = {
    "realistic": {"metrics": 10000, "others": 60000, "dbstats": 60000},
    "stress": {"metrics": 1000, "others": 5000, "dbstats": 10000},
}
# The agent's cycle when the document sets no period of its own.
DEFAULT_CYCLE_SECONDS = 55
# Status metrics are batched per host and posted at least this far apart (the metrics consumer's post interval).
METRICS_POST_SECONDS = 10
# The agent posts its own statistics every minute.
AGENT_STATS_SECONDS = 60
# Threads made on demand and kept, which do not count against churn: the generic consumer pool's handlers, and on
# fibers the pool for calls that block outside the kit (at most 32, each ending after half a minute idle).
POOL_THREAD_NAMES = ("generic consum", "blocking call")


def intervals_of(profile):
    p = PROFILES[profile]
    others = p["others"]
    return {"metrics": p["metrics"], "dbstats": p["dbstats"], "listDatabases": others, "munin": others,
            "profiler": others, "logs": others, "top": others, "chunks": others}


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def wait_for(predicate, limit, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Process:
    """A child in a session of its own, so that its whole group can be ended."""

    def __init__(self, argv, output_path):
        self.output_path = output_path
        with open(output_path, "ab") as output:
            self.popen = subprocess.Popen(argv, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          start_new_session=True, preexec_fn=raise_descriptor_limit)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def stop(self, sig=signal.SIGTERM, limit=60):
        if self.alive():
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass
        try:
            self.popen.wait(limit)
        except subprocess.TimeoutExpired:
            os.killpg(self.pid, signal.SIGKILL)
            self.popen.wait()


class FakeDb:
    """fake_db_server with N stand-alone hosts on fixed ports, so that a restart takes the same ones."""

    def __init__(self, build, work, hosts, first_port):
        self.build, self.work, self.hosts, self.first_port = build, work, hosts, first_port
        self.process = None
        self.starts = 0
        self.keys = []
        self.munin_ports = []

    def start(self):
        self.starts += 1
        output = os.path.join(self.work, "db-%d.out" % self.starts)
        self.arrivals = os.path.join(self.work, "arrivals-%d.txt" % self.starts)
        self.process = Process([os.path.join(self.build, "tests", "fake_db_server"), "--quiet",
                                "--kind", "standalone:%d" % self.hosts, "--munin", "--profiler", "--log-lines", "1",
                                "--first-port", str(self.first_port), "--arrivals", self.arrivals], output)
        lines = []

        def ready():
            nonlocal lines
            with open(output) as f:
                lines = [line.split() for line in f if line.startswith("127.0.0.1:")]
            return len(lines) >= self.hosts or not self.process.alive()

        wait_for(ready, 120)
        if len(lines) < self.hosts:
            raise RuntimeError("the fake database server did not start: " + open(output).read()[-2000:])
        self.keys = [fields[0] for fields in lines]
        self.munin_ports = [int(fields[2].rsplit(":", 1)[1]) for fields in lines]

    def ports(self):
        return {int(key.rsplit(":", 1)[1]) for key in self.keys} | set(self.munin_ports)

    def stop(self, sig=signal.SIGTERM):
        if self.process:
            self.process.stop(sig)


class FakeCentral:
    """fake_central_server printing one line per request; the document file is read again on SIGHUP."""

    def __init__(self, build, work, conf_path):
        self.build, self.conf_path = build, conf_path
        self.output = os.path.join(work, "central.out")
        self.process = None
        self.port = 0
        self.url = ""

    def start(self):
        argv = [os.path.join(self.build, "tests", "fake_central_server"), "--summary", "--conf", self.conf_path]
        if self.port:
            argv += ["--port", str(self.port)]
        before = os.path.getsize(self.output) if os.path.exists(self.output) else 0
        self.process = Process(argv, self.output)
        found = []

        def ready():
            with open(self.output) as f:
                f.seek(before)
                found[:] = re.findall(r"fake central server listening on (\S+)", f.read())
            return bool(found) or not self.process.alive()

        wait_for(ready, 30)
        if not found:
            raise RuntimeError("the fake central server did not start")
        self.url = found[0]
        self.port = int(self.url.rsplit(":", 1)[1])

    def reread(self):
        os.kill(self.process.pid, signal.SIGHUP)

    def stop(self):
        if self.process:
            self.process.stop()

    def requests(self):
        """(seconds, method, path, body bytes) of every request so far."""
        found = []
        with open(self.output) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 4 and fields[0][0].isdigit():
                    found.append((float(fields[0]), fields[1], fields[2], int(fields[3])))
        return found

    def fetches(self):
        return [r[0] for r in self.requests()
                if r[1] == "GET" and r[2].startswith("/conf/v5/") and not r[2].endswith("/logout")]

    def await_fetch_after(self, since, limit):
        found = []

        def fetched():
            found[:] = [t for t in self.fetches() if t > since]
            return bool(found)

        wait_for(fetched, limit, 0.2)
        return found[0] if found else None


def conf_document(keys, munin_ports, assigned, profile, cycle_ms=0):
    registry = {}
    for key, munin_port in zip(keys, munin_ports):
        name, port = key.rsplit(":", 1)
        registry[key] = {"id": key, "hostname": name, "port": int(port), "types": [], "status": "ACTIVE",
                         "logs": True, "profiler": True, "top": True, "munin": False, "muninPort": munin_port}
    return {"registry": registry, "assignments": list(keys) if assigned else [], "chunks": [],
            "options": {"agentLogLevel": "info", "collectionIntervalFactor": 1, "collectionInterval": cycle_ms,
                        "primary": True, "disableDbstats": False, "intervals": intervals_of(profile)}}


def write_json(path, document):
    with open(path + ".tmp", "w") as f:
        json.dump(document, f)
    os.replace(path + ".tmp", path)


def free_port_base(count):
    """A run of ports below the ephemeral range that nothing listens on now."""
    low, _ = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    listening = listening_ports()
    for _ in range(200):
        base = random.randrange(10000, max(10001, low - count - 1))
        if not any(port in listening for port in range(base, base + count)):
            return base
    raise RuntimeError("no free run of %d ports" % count)


def tcp_table():
    """(state, local port, remote port, inode) of every TCP socket in this network namespace."""
    rows = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    rows.append((fields[3], int(fields[1].rsplit(":", 1)[1], 16),
                                 int(fields[2].rsplit(":", 1)[1], 16), fields[9]))
        except FileNotFoundError:
            pass
    return rows


def listening_ports():
    return {local for state, local, _, _ in tcp_table() if state == "0A"}


class Agent:
    def __init__(self, binary, work, url, extra_args=()):
        self.work = work
        self.log = os.path.join(work, "agent.log")
        settings = os.path.join(work, "monitoring-agent.config")
        with open(settings, "w") as f:
            f.write("kzmBaseUrl=%s\nkzmGroupId=load-group\nkzmApiKey=load-api-key\nlogNetworkInterval=5\n"
                    "logFile=%s\n" % (url, self.log))
        self.process = Process([binary, "-conf", settings] + list(extra_args), os.path.join(work, "agent.out"))
        self.pid = self.process.pid

    def alive(self):
        return self.process.alive()

    def stop(self):
        self.process.stop(signal.SIGTERM, 60)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def established_to(self, ports):
        """The agent's established TCP connections to any of these ports."""
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        return sum(1 for state, _, remote, inode in tcp_table()
                   if state == "01" and remote in ports and inode in inodes)

    def sample(self):
        """One reading of /proc: a dict, or None once the process is gone."""
        base = "/proc/%d" % self.pid
        try:
            with open(base + "/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open(base + "/stat") as f:
                stat = f.read().rsplit(")", 1)[1].split()
            fds = len(os.listdir(base + "/fd"))
            pool = 0
            for task in os.listdir(base + "/task"):
                try:
                    with open("%s/task/%s/comm" % (base, task)) as f:
                        pool += f.read().startswith(POOL_THREAD_NAMES)
                except OSError:
                    pass
        except (OSError, ValueError):
            return None
        if "VmRSS" not in status:
            # An ended process not yet reaped (a zombie) keeps its status but no memory.
            return None
        return {"t": time.monotonic(), "threads": int(status["Threads"]), "pool": pool,
                "rss": int(status["VmRSS"].split()[0]) * 1024, "vsz": int(status["VmSize"].split()[0]) * 1024,
                "fds": fds, "cpu": (int(stat[11]) + int(stat[12])) / CLOCK_TICKS}


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(fraction * len(ordered)) - 1))]


def mean(values):
    return sum(values) / len(values) if values else float("nan")


# What each kind's collection sends first, told apart at the fake host: (kind, interval key, test of the
# arrival's "WHAT"). Database statistics and the profiler also read the database list: a list read followed on its
# connection by dbstats belongs to database statistics, one that follows buildInfo to the profiler.
TIMED_KINDS = [
    ("status metrics", "metrics", lambda what: what.startswith("serverStatus,") and "advisoryHostFQDNs" not in what),
    ("database stats", "dbstats", lambda what: what == "dbstats"),
    ("database lists", "listDatabases", lambda what: what == "listDatabases"),
    ("host logs", "logs", lambda what: what == "getLog=global"),
    ("profiler", "profiler", lambda what: what.startswith("profile")),
    ("top", "top", lambda what: what == "top"),
    ("munin", "munin", lambda what: what == "munin fetch cpu"),
]


def timer_errors(arrival_paths, profile, since):
    """Per kind: inter-arrival minus interval in milliseconds, for every host, of arrivals after since. A kind's
    burst (dbstats of each database) counts once, by its first request. The first gap of each host and kind is
    left out: the first collection comes at once and the second after the interval plus the random stagger."""
    per_connection = {}
    for path in arrival_paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                fields = line.rstrip("\n").split(" ", 3)
                if len(fields) == 4:
                    per_connection.setdefault((fields[1], fields[2]), []).append((float(fields[0]), fields[3]))
    intervals = intervals_of(profile)
    arrivals = {}
    for (host, _), requests in per_connection.items():
        for i, (t, what) in enumerate(requests):
            if what == "listDatabases" and ((i + 1 < len(requests) and requests[i + 1][1] == "dbstats") or
                                            (i > 0 and requests[i - 1][1] == "buildInfo")):
                continue
            for kind, _, test in TIMED_KINDS:
                if test(what):
                    arrivals.setdefault((kind, host), []).append(t)
                    break
    errors = {kind: [] for kind, _, _ in TIMED_KINDS}
    for kind, key, _ in TIMED_KINDS:
        interval = intervals[key] / 1000.0
        for (arrival_kind, _), times in arrivals.items():
            if arrival_kind != kind:
                continue
            times.sort()
            starts = []
            for t in times:
                if not starts or t - starts[-1] > interval / 4:
                    starts.append(t)
            starts = [t for t in starts[1:] if t >= since]
            errors[kind] += [(b - a - interval) * 1000 for a, b in zip(starts, starts[1:])]
    return errors


def post_kind(path):
    if path.startswith("/agentlog/"):
        return "agent log"
    match = re.match(r"/ping/v2/[^/]+(/.*)?$", path)
    if not match:
        return "other"
    tail = match.group(1) or ""
    return {"": "discovery", "/metrics/status": "status metrics", "/dbstats": "database stats",
            "/listdatabases": "database lists", "/hostlogs": "host logs", "/profiler": "profiler", "/top": "top",
            "/metrics/munin": "munin", "/metrics/agent": "agent statistics"}.get(tail, "other")


def expected_post_rates(hosts, profile, cycle_seconds):
    i = {k: v / 1000.0 for k, v in intervals_of(profile).items()}
    return {"status metrics": hosts / max(i["metrics"], METRICS_POST_SECONDS),
            "database stats": hosts / i["dbstats"], "database lists": hosts / i["listDatabases"],
            "host logs": hosts / i["logs"], "profiler": hosts / i["profiler"], "top": hosts / i["top"],
            "munin": hosts / i["munin"], "discovery": 1 / cycle_seconds, "agent statistics": 1 / AGENT_STATS_SECONDS}


DISCOVERY_LINE = re.compile(r"Received discovery responses from (\d+)/(\d+) requests after (\S+)")


def duration_seconds(text):
    match = re.match(r"([0-9.]+)(ns|us|ms|s)$", text)
    if not match:
        return float("nan")
    return float(match.group(1)) * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[match.group(2)]


class Sampler:
    """Reads the agent's figures every period seconds while the caller waits through it."""

    def __init__(self, agent, period):
        self.agent, self.period = agent, period
        self.samples = []
        self.next = time.monotonic()

    def wait(self, seconds):
        """Samples until seconds have passed; False when the agent ended."""
        end = time.monotonic() + seconds
        while True:
            now = time.monotonic()
            if now >= self.next:
                reading = self.agent.sample()
                if reading is None or not self.agent.alive():
                    return False
                self.samples.append(reading)
                self.next = now + self.period
            if now >= end:
                return True
            time.sleep(max(0.0, min(end, self.next) - now))

    def since(self, t):
        return [s for s in self.samples if s["t"] >= t]


def fmt(value, pattern="%.1f"):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return pattern % value


def print_table(title, rows, columns):
    print("\n== " + title)
    widths = [max(len(r[0]) for r in rows)] + [max(len(c), *(len(r[1][i]) for r in rows)) for i, c in
                                                 enumerate(columns)]
    print("  ".join([" " * widths[0]] + [c.rjust(w) for c, w in zip(columns, widths[1:])]))
    for label, cells in rows:
        print("  ".join([label.ljust(widths[0])] + [c.rjust(w) for c, w in zip(cells, widths[1:])]))
    sys.stdout.flush()


class Rig:
    """The fakes and the agent of one run, in a work directory of its own."""

    def __init__(self, args, hosts, profile, cycle_ms=0):
        self.args, self.hosts, self.profile, self.cycle_ms = args, hosts, profile, cycle_ms
        self.work = tempfile.mkdtemp(prefix="agent-load-")
        self.db = FakeDb(args.build, self.work, hosts, free_port_base(2 * hosts))
        self.conf_path = os.path.join(self.work, "conf.json")
        self.central = FakeCentral(args.build, self.work, self.conf_path)
        self.agent = None

    def serve(self, assigned_keys, munin_ports=None):
        if munin_ports is None:
            ports = dict(zip(self.db.keys, self.db.munin_ports))
            munin_ports = [ports[k] for k in assigned_keys]
        write_json(self.conf_path, conf_document(assigned_keys, munin_ports, True, self.profile, self.cycle_ms))

    def start(self):
        self.db.start()
        self.serve(self.db.keys)
        self.central.start()
        self.agent = Agent(self.args.agent, self.work, self.central.url)
        self.started = time.monotonic()

    def stop(self):
        if self.agent:
            self.agent.stop()
        self.central.stop()
        self.db.stop()

    def finish(self):
        self.stop()
        if self.args.keep:
            print("kept the run's files in " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def cycle_seconds(cycle_ms):
    return cycle_ms / 1000.0 if cycle_ms > 0 else DEFAULT_CYCLE_SECONDS


def measure_scale(args, hosts):
    """One timed run; a list of (label, text) figures."""
    rig = Rig(args, hosts, args.profile)
    figures = []
    try:
        rig.start()
        sampler = Sampler(rig.agent, args.sample)
        finished = sampler.wait(args.duration)
        end = time.monotonic()
        steady_from = rig.started + args.duration / 3.0
        log = rig.agent.log_text()
        rig.stop()
        figures.append(("ran to the end", "yes" if finished else "no: agent ended after %.0fs" %
                        (end - rig.started)))
        steady = sampler.since(steady_from) or sampler.samples
        for key, label, scale, pattern in (("threads", "threads", 1, "%.0f"), ("rss", "RSS MiB", MIB, "%.1f"),
                                           ("vsz", "virtual MiB", MIB, "%.0f"), ("fds", "descriptors", 1, "%.0f")):
            values = [s[key] / scale for s in steady]
            figures.append((label + " mean / max", "%s / %s" % (fmt(mean(values), pattern),
                                                                  fmt(max(values) if values else None, pattern))))
        cores = float("nan")
        if len(steady) >= 2:
            cores = (steady[-1]["cpu"] - steady[0]["cpu"]) / (steady[-1]["t"] - steady[0]["t"])
        figures.append(("CPU cores (user+system)", fmt(cores, "%.3f")))

        # Posts are counted over whole multiples of the longest interval, so that each host's periodic posts fall
        # into the window the same number of times whatever their phase.
        longest = max(intervals_of(args.profile).values()) / 1000.0
        seconds = max(longest, (end - steady_from) // longest * longest)
        requests = rig.central.requests()
        window = [r for r in requests if end - seconds <= r[0] <= end]
        expected = expected_post_rates(hosts, args.profile, cycle_seconds(0))
        counts = {}
        for r in window:
            if r[1] == "POST":
                counts[post_kind(r[2])] = counts.get(post_kind(r[2]), 0) + 1
        total = sum(counts.values()) / seconds
        figures.append(("posts/s over last %.0fs (expected)" % seconds, "%.1f (%.1f)" % (total, sum(expected.values()))))
        for kind in expected:
            figures.append(("  " + kind, "%.2f (%.2f)" % (counts.get(kind, 0) / seconds, expected[kind])))
        figures.append(("  agent log", "%.2f" % (counts.get("agent log", 0) / seconds)))
        figures.append(("dropped payloads", str(log.count("All package consumers busy"))))

        errors = timer_errors([rig.db.arrivals], args.profile, rig.started)
        every = []
        for kind, _, _ in TIMED_KINDS:
            values = errors[kind]
            every += values
            figures.append(("timer error ms p50/p99 " + kind, "%s / %s (%d)" % (
                fmt(percentile(values, 0.5), "%.0f"), fmt(percentile(values, 0.99), "%.0f"), len(values))))
        figures.append(("timer error ms p50/p99 all", "%s / %s" % (fmt(percentile(every, 0.5), "%.0f"),
                                                                   fmt(percentile(every, 0.99), "%.0f"))))

        fetches = rig.central.fetches()
        gaps = [b - a for a, b in zip(fetches, fetches[1:])]
        figures.append(("conf fetch gap s mean [min, max]", "%s [%s, %s] (%d)" % (
            fmt(mean(gaps), "%.2f"), fmt(min(gaps) if gaps else None, "%.2f"),
            fmt(max(gaps) if gaps else None, "%.2f"), len(gaps))))
        rounds = DISCOVERY_LINE.findall(log)
        if rounds:
            times = [duration_seconds(r[2]) for r in rounds]
            complete = sum(1 for r in rounds if r[0] == r[1])
            figures.append(("discovery rounds: last, max time", "%s/%s, %s (%d rounds, %d complete)" % (
                rounds[-1][0], rounds[-1][1], rounds[-1][2], len(rounds), complete)))
            figures.append(("discovery round s mean / max", "%s / %s" % (fmt(mean(times), "%.1f"),
                                                                        fmt(max(times), "%.1f"))))
        else:
            figures.append(("discovery rounds: last, max time", "none logged"))
        figures.append(("compression queue wait", "not exposed by the agent"))
        figures.append(("warn / error lines in the agent log", "%d / %d" % (
            len(re.findall(r"\.warn\] ", log)), len(re.findall(r"\.error\] ", log)))))
        return figures
    finally:
        rig.finish()


def run_churn(args, hosts):
    """Ten rounds of assigning and then removing all hosts; a table of the figures after each step."""
    cycle_ms = 10000
    rig = Rig(args, hosts, args.profile, cycle_ms)
    try:
        rig.db.start()
        rig.serve([])
        rig.central.start()
        rig.agent = Agent(args.agent, rig.work, rig.central.url)
        sampler = Sampler(rig.agent, 1)
        fake_ports = rig.db.ports()

        def settle(seconds):
            if not sampler.wait(seconds):
                raise RuntimeError("the agent ended; see " + rig.agent.log)
            return sampler.samples[-1]

        def switch(keys):
            rig.serve(keys)
            asked = time.monotonic()
            rig.central.reread()
            if rig.central.await_fetch_after(asked, 3 * cycle_ms / 1000.0) is None:
                raise RuntimeError("the agent fetched no document after the switch")

        settle(2 * cycle_ms / 1000.0)
        base = settle(2)
        rows = [("baseline", base, 0)]
        for round_number in range(1, 11):
            switch(rig.db.keys)
            assigned = settle(15)
            rows.append(("assigned %d" % round_number, assigned, rig.agent.established_to(fake_ports)))
            switch([])
            # Monitors and discovery collectors close their sessions once they see the document.
            wait_for(lambda: rig.agent.established_to(fake_ports) == 0, 30, 0.5)
            removed = settle(5)
            rows.append(("removed %d" % round_number, removed, rig.agent.established_to(fake_ports)))
        log = rig.agent.log_text()
        rig.stop()
        columns = ["threads", "pool", "others-base", "fds", "fds-base", "RSS MiB", "estab"]
        table = []
        for label, s, estab in rows:
            table.append((label, ["%d" % s["threads"], "%d" % s["pool"],
                                  "%+d" % ((s["threads"] - s["pool"]) - (base["threads"] - base["pool"])),
                                  "%d" % s["fds"], "%+d" % (s["fds"] - base["fds"]), "%.1f" % (s["rss"] / MIB),
                                  "%d" % estab]))
        print_table("churn: %d hosts assigned and removed ten times (%s profile, %d s cycle); pool = threads of "
                    "the generic consumer pool and of the pool for blocking calls, kept by design; estab = "
                    "connections to the fake hosts and munin-nodes"
                    % (hosts, args.profile, cycle_ms // 1000), table, columns)
        removed_rows = [r for r in rows if r[0].startswith("removed")]
        back = all((s["threads"] - s["pool"]) == (base["threads"] - base["pool"]) and s["fds"] == base["fds"]
                   for _, s, _ in removed_rows)
        closed = all(estab == 0 for _, _, estab in removed_rows)
        rss = [s["rss"] / MIB for _, s, _ in removed_rows]
        print("threads and descriptors back at baseline after every removal: %s" % ("yes" if back else "no"))
        print("every connection to a removed host closed: %s" % ("yes" if closed else "no"))
        print("RSS after each removal, MiB: %s" % ", ".join("%.1f" % v for v in rss))
        print("dropped payloads: %d" % log.count("All package consumers busy"))
        return back and closed
    finally:
        rig.finish()


def scale(args):
    hosts_list = [int(h) for h in args.hosts.split(",")]
    if args.churn:
        ok = True
        for hosts in hosts_list:
            ok = run_churn(args, hosts) and ok
        return 0 if ok else 1
    columns, results = [], []
    for hosts in hosts_list:
        print("running %d hosts, %s profile, %d s ..." % (hosts, args.profile, args.duration), file=sys.stderr)
        results.append(measure_scale(args, hosts))
        columns.append("N=%d" % hosts)
    labels = [label for label, _ in results[0]]
    rows = [(label, [dict(r).get(label, "-") for r in results]) for label in labels]
    print_table("agent %s, %s profile, %d s per run, steady state = last two thirds" %
                (args.agent, args.profile, args.duration), rows, columns)
    return 0


# The soak's trend test: over the per-minute samples after the first third of the run and after the first whole
# period of events (so that every one-off cost is behind: the first error builds the call-site resolver, the first
# reconnections fill the pools), the least-squares line's rise across that span must stay within the allowance:
# the larger of an absolute figure and a share of the mean.
TREND_SHARE = 0.05
TREND_ALLOWANCE = {"threads": 10, "fds": 10, "rss": 16 * MIB}


def trend_rise(points):
    """The fitted line's rise across the points' span."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return 0.0, my
    slope = sum((x - mx) * (y - my) for x, y in points) / sxx
    return slope * (points[-1][0] - points[0][0]), my


def sampling_until(sampler, predicate, limit):
    """Waits for predicate, up to limit seconds, sampling meanwhile."""
    deadline = time.monotonic() + limit
    while not predicate() and time.monotonic() < deadline:
        sampler.wait(0.5)


def soak(args):
    rig = Rig(args, args.hosts, "realistic")
    every = args.event_every
    # Offsets within each period: a fifth of the hosts leave and come back, the central server is away for a
    # minute, the database server is killed and started again on the same ports.
    schedule = [(every * 0.2, "hosts leave"), (every * 0.3, "hosts return"), (every * 0.5, "central stops"),
                (every * 0.5 + 60, "central starts"), (every * 0.8, "database restart")]
    events = []
    minute_samples = []
    ok = True
    try:
        rig.start()
        fake_ports_of = {}
        sampler = Sampler(rig.agent, 5)
        leaving = rig.db.keys[: max(1, args.hosts // 5)]
        print("soak: %d hosts, realistic profile, %d s, events every %d s; work files in %s" %
              (args.hosts, args.duration, every, rig.work))
        print("%7s %8s %6s %8s %6s  %s" % ("minute", "threads", "fds", "RSS MiB", "estab", "events"))
        next_minute = 60
        pending = []
        left_at = rig.started
        while True:
            elapsed = time.monotonic() - rig.started
            if elapsed >= args.duration:
                break
            period_start = elapsed - elapsed % every
            due = [(period_start + offset, name) for offset, name in schedule]
            upcoming = [(t, n) for t, n in due if t > elapsed] + [(period_start + every + o, n) for o, n in schedule]
            next_event, name = min(upcoming)
            wake = min(next_event, next_minute, args.duration)
            if not sampler.wait(max(0.0, wake - elapsed)):
                print("the agent ended; see " + rig.agent.log)
                ok = False
                break
            elapsed = time.monotonic() - rig.started
            if elapsed >= next_event - 0.01 and next_event < args.duration:
                if name == "hosts leave":
                    rig.serve([k for k in rig.db.keys if k not in leaving])
                    rig.central.reread()
                    left_at = time.monotonic()
                elif name == "hosts return":
                    # The agent sees the removal at its next fetch; its connections to those hosts must then close.
                    ports = {int(k.rsplit(":", 1)[1]) for k in leaving}
                    sampling_until(sampler, lambda: any(t > left_at for t in rig.central.fetches()),
                                   2 * DEFAULT_CYCLE_SECONDS)
                    sampling_until(sampler, lambda: rig.agent.established_to(ports) == 0, 30)
                    fake_ports_of["left"] = rig.agent.established_to(ports)
                    rig.serve(rig.db.keys)
                    rig.central.reread()
                elif name == "central stops":
                    rig.central.stop()
                elif name == "central starts":
                    rig.central.start()
                elif name == "database restart":
                    rig.db.stop(signal.SIGKILL)
                    rig.db.start()
                note = name
                if name == "hosts return":
                    note += " (%d connections were left to the removed hosts)" % fake_ports_of["left"]
                    if fake_ports_of["left"] != 0:
                        ok = False
                pending.append(note)
                events.append((elapsed, note))
            if elapsed >= next_minute - 0.01:
                s = sampler.samples[-1]
                minute_samples.append((next_minute / 60.0, s))
                print("%7d %8d %6d %8.1f %6d  %s" % (next_minute // 60, s["threads"], s["fds"], s["rss"] / MIB,
                                                     rig.agent.established_to(rig.db.ports()), "; ".join(pending)))
                sys.stdout.flush()
                pending = []
                next_minute += 60
        log = rig.agent.log_text()
        rig.stop()
        tail = [(m, s) for m, s in minute_samples if m >= max(len(minute_samples) / 3.0, every / 60.0)]
        print("\ntrend over the last %d minute samples (allowed rise: the larger of the absolute allowance and "
              "%d%% of the mean):" % (len(tail), TREND_SHARE * 100))
        if len(tail) < 3:
            print("  too few samples for a trend")
            ok = False
        else:
            for key, label, unit in (("threads", "threads", 1), ("fds", "descriptors", 1), ("rss", "RSS", MIB)):
                rise, level = trend_rise([(m, s[key]) for m, s in tail])
                allowed = max(TREND_ALLOWANCE[key], TREND_SHARE * level)
                verdict = "ok" if rise <= allowed else "RISING"
                ok = ok and rise <= allowed
                print("  %-12s mean %10.1f  fitted rise %+9.1f  allowed %8.1f  %s" %
                      (label, level / unit, rise / unit, allowed / unit, verdict))
        print("dropped payloads: %d" % log.count("All package consumers busy"))
        rounds = DISCOVERY_LINE.findall(log)
        print("discovery rounds: %d, complete %d" % (len(rounds), sum(1 for r in rounds if r[0] == r[1])))
        print("soak %s" % ("passed" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        rig.finish()


def main():
    parser = argparse.ArgumentParser(prog="agent_load.py")
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("scale", "soak"):
        p = sub.add_parser(name)
        p.add_argument("--build", required=True, help="the build directory with tests/fake_*_server")
        p.add_argument("--agent", required=True, help="the agent binary to measure")
        p.add_argument("--keep", action="store_true", help="keep the run's files (logs, arrivals, requests)")
    s = sub.choices["scale"]
    s.add_argument("--hosts", default="100", help="comma-separated host counts, one run each")
    s.add_argument("--profile", choices=sorted(PROFILES), default="realistic")
    s.add_argument("--duration", type=int, default=240)
    s.add_argument("--churn", action="store_true")
    s.add_argument("--sample", type=float, default=3, help="seconds between readings of /proc")
    k = sub.choices["soak"]
    k.add_argument("--hosts", type=int, default=200)
    k.add_argument("--duration", type=int, default=3600)
    k.add_argument("--event-every", type=int, default=600)
    args = parser.parse_args()
    return scale(args) if args.command == "scale" else soak(args)


if __name__ == "__main__":
    sys.exit(main())
