#!/usr/bin/python3
"""A fault-injection campaign against the crash server and its clients.

Each run starts zefrCrashServer.exe and one test host in a Wine prefix of the
campaign's own, has the host ask for a dump, and injects one fault while the
dump is taken:
  kill-server     kill -9 of the server at a random moment 0-500 ms after the
                  request reached it
  kill-early      kill -9 of the server 20-55 ms after the request, while its
                  writer is starting
  kill-writer     kill -9 of the writer at a random moment 0-500 ms after it
                  appeared
  stop-short      the server stopped (SIGSTOP) for 20 s, less than the
                  client's bound for a server that holds it suspended
  stop-long       the server stopped for longer than that bound
  full-disk       the dump directory on a small tmpfs filled to a random level
                  (needs root for the mount; skipped with the reason without)
  none            no fault
Then it counts, per run: a frozen host (still running after its bound), a
partial dump (a .dmp that the dump reader refuses), a left-over .tmp (any
*.tmp in the dump directory once the host, its server and the writers are
gone and a next server has started), a stuck writer (a writer process still
alive 10 s after its server ended), a missed dump (where the promises apply:
no fault, or a server stopped for less than the bound, the host must be
given a dump that exists).
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ["kill-server", "kill-early", "kill-writer", "stop-short", "stop-long", "full-disk", "none"]
# The default mix: the long stops take a minute and more each, so they come
# rarely. The default count comes to about 15 minutes: 80 runs of this mix
# took 131 s on a loaded machine, and the about 4 long stops of 400 runs add
# some 80 s each.
WEIGHTS = {"kill-server": 30, "kill-early": 25, "kill-writer": 25, "stop-short": 3, "stop-long": 1,
           "full-disk": 10, "none": 6}
# The client's bound for a server that holds it suspended without progress
# (client/ThreadResumption.h, HeldWithoutProgressBound).
HELD_BOUND_S = 60
SHORT_STOP_S = 20
LONG_STOP_S = HELD_BOUND_S + 15
COLUMNS = ["runs", "frozen hosts", "partial dumps", "left-over .tmp", "stuck writers", "missed dumps"]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Campaign:
    def __init__(self, build, prefix, work, log):
        self.build = build
        self.env = dict(os.environ)
        self.env["WINEPREFIX"] = prefix
        self.prefix = prefix
        self.work = work
        self.log = log
        self.server_exe = os.path.join(build, "bin", "zefrCrashServer.exe")
        self.host_exe = os.path.join(build, "bin", "zefr_test_host.exe")
        native = os.environ.get("ZEFR_NATIVE_BUILD_DIR", os.path.join(ROOT, "build-native"))
        self.reader = os.path.join(native, "bin", "zefr-dumpinfo")
        self.can_mount = os.geteuid() == 0 and self._try_mount()

    def _try_mount(self):
        probe = os.path.join(self.work, "mount-probe")
        os.makedirs(probe, exist_ok=True)
        ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "zefr-chaos", probe],
                            stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            subprocess.run(["umount", probe])
        os.rmdir(probe)
        return ok

    def wine(self, program, arguments, **kwargs):
        return subprocess.Popen([os.path.join(ROOT, "scripts", "wine"), program] + arguments, env=self.env,
                                **kwargs)

    # Processes of this campaign's prefix: (pid, command line).
    def prefix_processes(self):
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    environ = f.read().split(b"\0")
                if ("WINEPREFIX=" + self.prefix).encode() not in environ:
                    continue
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                found.append((int(name), command))
            except OSError:
                continue
        return found

    def writers(self):
        return [pid for pid, command in self.prefix_processes() if "--write-dump" in command]

    @staticmethod
    def wait_for_line(path, text, bound):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            try:
                with open(path, "r", errors="replace") as f:
                    if text in f.read():
                        return True
            except OSError:
                pass
            time.sleep(0.005)
        return False

    def start_server(self, run_dir, name):
        log = os.path.join(run_dir, name + ".log")
        server = self.wine(self.server_exe, ["--log", windows_path(log)], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.wait_for_line(log, "ready pid=", 60):
            server.kill()
            server.wait()
            return None, log
        return server, log

    @staticmethod
    def end_server(server):
        if server is None or server.poll() is not None:
            return
        try:
            os.kill(server.pid, signal.SIGCONT)
            server.stdin.close()  # the end of its input stops it
        except OSError:
            pass
        try:
            server.wait(timeout=40)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()

    def dump_is_whole(self, path):
        if not os.path.exists(self.reader):
            return True
        return subprocess.run([self.reader, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=120).returncode == 0

    def run_one(self, number, kind, rng):
        run_dir = os.path.join(self.work, "run-%04d" % number)
        os.makedirs(run_dir)
        dumps = os.path.join(run_dir, "dumps")
        mounted = False
        fill = 0
        if kind == "full-disk":
            os.makedirs(dumps)
            size_kb = 4096
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kb, "zefr-chaos", dumps], check=True)
            mounted = True
            fill = rng.randint(0, size_kb)
            with open(os.path.join(dumps, "filler"), "wb") as f:
                try:
                    f.write(b"\0" * (fill * 1024))
                except OSError:
                    pass
        else:
            os.makedirs(dumps)
        result = {"frozen": 0, "partial": 0, "tmp": 0, "stuck": 0, "missed": 0, "note": ""}
        server, server_log = self.start_server(run_dir, "server")
        if server is None:
            result["note"] = "the server did not start"
            self._clean_mount(dumps, mounted)
            return result
        host_out = os.path.join(run_dir, "host.out")
        with open(host_out, "wb") as out:
            host = self.wine(self.host_exe, ["--dir", windows_path(dumps), "--options", "0x11", "--require-server",
                                             "--init", "app2", "--generate", "kind=0"], stdout=out,
                             stderr=subprocess.STDOUT)
        fault_at = None
        detail = ""
        if kind in ("kill-server", "kill-early", "stop-short", "stop-long"):
            if self.wait_for_line(server_log, "dump-queued pid=", 60):
                delay = rng.uniform(0, 0.5) if kind == "kill-server" else rng.uniform(0.020, 0.055)
                if kind.startswith("stop"):
                    delay = rng.uniform(0, 0.1)
                time.sleep(delay)
                fault_at = time.monotonic()
                detail = "after %d ms" % (delay * 1000)
                if kind.startswith("kill"):
                    os.kill(server.pid, signal.SIGKILL)
                else:
                    os.kill(server.pid, signal.SIGSTOP)
        elif kind == "kill-writer":
            end = time.monotonic() + 30
            while time.monotonic() < end and host.poll() is None:
                writers = self.writers()
                if writers:
                    delay = rng.uniform(0, 0.5)
                    time.sleep(delay)
                    detail = "after %d ms" % (delay * 1000)
                    for pid in writers:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except OSError:
                            pass
                    break
                time.sleep(0.002)
        elif kind == "full-disk":
            detail = "filled %d of 4096 KiB" % fill

        # The host's bound: its own wait for a dump, and for a server that
        # holds it suspended the client's bound after the last progress.
        bound = 90 if kind != "stop-long" else HELD_BOUND_S + 60
        stop_for = SHORT_STOP_S if kind == "stop-short" else LONG_STOP_S if kind == "stop-long" else 0
        host_end = time.monotonic() + bound
        continued = stop_for == 0
        while host.poll() is None and time.monotonic() < host_end:
            if not continued and time.monotonic() - fault_at >= stop_for:
                os.kill(server.pid, signal.SIGCONT)
                continued = True
            time.sleep(0.05)
        host_ended_at = time.monotonic()
        if kind == "stop-long" and fault_at is not None and host.poll() is not None:
            if host_ended_at - fault_at > LONG_STOP_S - 1:
                result["frozen"] = 1
                result["note"] = "the host ended only after the server was continued"
        if host.poll() is None:
            result["frozen"] = 1
            result["note"] = "the host still ran %d s after its dump request" % bound
            host.kill()
            host.wait()
        if not continued:
            os.kill(server.pid, signal.SIGCONT)

        # The server ends (or has died); its writers must follow.
        server_gone_at = time.monotonic()
        self.end_server(server)
        while self.writers() and time.monotonic() - server_gone_at < 10:
            time.sleep(0.1)
        stuck = self.writers()
        if stuck:
            result["stuck"] = 1
            result["note"] += " writer still alive 10 s after its server"
            for pid in stuck:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

        # A next server and the next start of the host clean up after a
        # dead writer; what is still there then is left over.
        next_server, _ = self.start_server(run_dir, "next-server")
        with open(os.path.join(run_dir, "next-host.out"), "wb") as out:
            subprocess.run([os.path.join(ROOT, "scripts", "wine"), self.host_exe, "--dir", windows_path(dumps),
                            "--options", "0x11", "--max", "100", "--init", "app2"], env=self.env, stdout=out,
                           stderr=subprocess.STDOUT, timeout=120)
        self.end_server(next_server)

        dmps, tmps = [], []
        for directory, _, files in os.walk(dumps):
            for name in files:
                path = os.path.join(directory, name)
                if name.endswith(".dmp"):
                    dmps.append(path)
                elif name.endswith(".tmp"):
                    tmps.append(path)
        result["tmp"] = 1 if tmps else 0
        if tmps:
            result["note"] += " left: " + ",".join(os.path.basename(t) for t in tmps)
        for path in dmps:
            if not self.dump_is_whole(path):
                result["partial"] = 1
                result["note"] += " partial: " + os.path.basename(path)
        if kind in ("none", "stop-short"):
            with open(host_out, "r", errors="replace") as f:
                output = f.read()
            path_given = ""
            for line in output.splitlines():
                fields = line.split("\t")
                if fields[0] == "generate":
                    for field in fields[1:]:
                        if field.startswith("path="):
                            path_given = field[len("path="):]
            on_host = path_given[2:].replace("\\", "/") if path_given.startswith("Z:") else ""
            if not on_host or not os.path.exists(on_host):
                result["missed"] = 1
                result["note"] += " no dump given to the host"
        result["detail"] = detail
        self._clean_mount(dumps, mounted)
        return result

    @staticmethod
    def _clean_mount(dumps, mounted):
        if mounted:
            subprocess.run(["umount", dumps])
            if subprocess.run(["mountpoint", "-q", dumps]).returncode == 0:
                subprocess.run(["umount", "-l", dumps])


def print_table(title, rows, out):
    out.write("%s\n" % title)
    out.write("%-12s" % "kind" + "".join("%16s" % c for c in COLUMNS) + "\n")
    totals = [0] * len(COLUMNS)
    for kind in KINDS:
        values = rows.get(kind)
        if not values:
            continue
        out.write("%-12s" % kind + "".join("%16d" % v for v in values) + "\n")
        totals = [a + b for a, b in zip(totals, values)]
    out.write("%-12s" % "all" + "".join("%16d" % v for v in totals) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--keep", action="store_true", help="keep the runs' folders")
    args = parser.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]
    for kind in kinds:
        if kind not in KINDS:
            parser.error("unknown kind %s" % kind)
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    work = os.path.join(args.build, "chaos")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    prefix = os.path.join(args.build, "wine-prefix-chaos")
    campaign = Campaign(args.build, prefix, work, sys.stdout)
    if "full-disk" in kinds and not campaign.can_mount:
        print("chaos: full-disk skipped: mounting a small tmpfs needs root (running as uid %d)" % os.geteuid())
        kinds.remove("full-disk")
    for program in (campaign.server_exe, campaign.host_exe):
        if not os.path.exists(program):
            sys.exit("chaos: %s is missing: run scripts/build first" % program)
    subprocess.run([os.path.join(ROOT, "scripts", "wine")], env=campaign.env, check=True)
    print("chaos: %d runs, seed %d, kinds %s" % (args.runs, seed, ",".join(kinds)))
    weights = [WEIGHTS[k] for k in kinds]
    rows = {}
    started = time.monotonic()
    with open(os.path.join(work, "runs.log"), "w") as record:
        for number in range(args.runs):
            kind = rng.choices(kinds, weights)[0]
            result = campaign.run_one(number, kind, rng)
            row = rows.setdefault(kind, [0] * len(COLUMNS))
            values = [1, result["frozen"], result["partial"], result["tmp"], result["stuck"], result["missed"]]
            rows[kind] = [a + b for a, b in zip(row, values)]
            line = "run %d %s %s frozen=%d partial=%d tmp=%d stuck=%d missed=%d %s" % (
                number, kind, result.get("detail", ""), result["frozen"], result["partial"], result["tmp"],
                result["stuck"], result["missed"], result["note"].strip())
            record.write(line + "\n")
            record.flush()
            if any(values[1:]):
                print(line)
            if not args.keep and not any(values[1:]):
                shutil.rmtree(os.path.join(work, "run-%04d" % number), ignore_errors=True)
    subprocess.run(["wineserver", "-k"], env=campaign.env)
    print_table("chaos: %d runs in %.0f s (seed %d)" % (args.runs, time.monotonic() - started, seed), rows,
                sys.stdout)
    failed = sum(sum(v[1:]) for v in rows.values())
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
