#!/usr/bin/python3
"""The headline figures of the file transfers and the keep-alive path in one
go, pinned to the given cores, written side by side into one markdown file.

It only runs the existing benchmarks with options, one after another, each
under `taskset -c CPUS`, and records `uptime` before and after each part:

  loopback  transfer_bench.py --parts loopback: FTXSEND compress 0 and 1 on
            random and on log text against sealed_pipe and scp
  proxy     transfer_bench.py --parts proxy: the same through pacing_proxy
            at 1 Gbit/s and 100 Mbit/s
  files     transfer_bench.py --parts files: small files against rsync -a
  ft        filetransfer/ft_bench.py: FT_SEND compress 0/1/2 against
            sealed_pipe, CPU per GB of each agent; EXQUERY during transfers
  exquery   monitor/exquery_during_check.py: EXQUERY during a file-event
            check over a large tree, against idle
  link      compress_bench --link on one core (the first of CPUS)

The defaults take about 25 minutes on a quiet machine. A release build with
the benchmarks, and sshd and rsync (filetransfer/setup_peers.sh), first:

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DJX_TESTS=OFF -DJX_BENCH=ON
    cmake --build build/release --target jxagent sealed_pipe pacing_proxy compress_bench
    /usr/bin/python3 bench/headline.py [--cpus 4-7] [--out headline.md] [--parts ...]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.normpath(os.path.join(_HERE, ".."))
PARTS = ("loopback", "proxy", "files", "ft", "exquery", "link")


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def now():
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())


def commands(args, work):
    """Each part's command line and the markdown file it writes (None: its
    standard output is the result)."""
    python = sys.executable
    transfer = [python, os.path.join(_HERE, "filetransfer", "transfer_bench.py"),
                "--work", work]
    build = args.build
    return {
        "loopback": (transfer + ["--parts", "loopback", "--mb", str(args.mb),
                                 "--runs", str(args.runs)], True),
        "proxy": (transfer + ["--parts", "proxy", "--proxy-mb", str(args.proxy_mb),
                              "--slow-mb", str(args.slow_mb),
                              "--proxy-runs", str(args.proxy_runs)], True),
        "files": (transfer + ["--parts", "files", "--files", str(args.files),
                              "--runs", str(args.files_runs)], True),
        "ft": ([python, os.path.join(_HERE, "filetransfer", "ft_bench.py"),
                "--mb", str(args.ft_mb), "--runs", str(args.ft_runs),
                "--test-mb", str(args.ft_test_mb)], True),
        "exquery": ([python, os.path.join(_HERE, "monitor", "exquery_during_check.py"),
                     "--build", build, "--files", str(args.check_files),
                     "--rounds", str(args.check_rounds), "--dir",
                     os.path.join(work, "check")], False),
        # One core: the encoder's speed against the link, not the machine's.
        "link": ([os.path.join(build, "bench", "compress", "compress_bench"), "--link",
                  "--runs", str(args.link_runs)], False),
    }


def missing(args):
    """What the parts asked for need and is not there."""
    wanted = set(args.parts)
    needs = [os.path.join(args.build, "agent", "core", "jxagent")]
    if wanted & {"loopback", "proxy", "files", "ft"}:
        needs.append(os.path.join(args.build, "bench", "filetransfer", "sealed_pipe"))
    if "proxy" in wanted:
        needs.append(os.path.join(args.build, "bench", "filetransfer", "pacing_proxy"))
    if "link" in wanted:
        needs.append(os.path.join(args.build, "bench", "compress", "compress_bench"))
    gone = [path for path in needs if not os.path.exists(path)]
    if wanted & {"loopback", "proxy", "files"} and (
            shutil.which("rsync") is None or not os.path.exists("/usr/sbin/sshd")):
        gone.append("sshd and rsync (bench/filetransfer/setup_peers.sh)")
    return gone


def run_part(name, argv, markdown, args, env, log):
    """Runs one part pinned; (its section of the markdown, success)."""
    cpus = args.cpus.split(",")[0].split("-")[0] if name == "link" else args.cpus
    if markdown:
        argv = argv + ["--markdown", markdown]
    argv = ["taskset", "-c", cpus] + argv
    before, started = uptime(), now()
    print("\n== %s (cores %s), %s\n   %s\n   %s" % (name, cpus, started, before, " ".join(argv)),
          flush=True)
    output = []
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, cwd=_ROOT)
    try:
        for line in process.stdout:
            print(line, end="", flush=True)
            log.write(line)
            output.append(line)
        code = process.wait()
    finally:
        if process.poll() is None:
            # Stopped from outside: as on Ctrl-C, each script's clean-up
            # ends the processes it started.
            process.send_signal(signal.SIGINT)
            try:
                process.wait(60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    after = uptime()
    section = ["## %s" % name, "", "`%s`, cores %s" % (" ".join(argv[3:]), cpus), "",
               "- before (%s): `%s`" % (started, before),
               "- after (%s): `%s`" % (now(), after), ""]
    if code == 0 and markdown and os.path.exists(markdown):
        with open(markdown) as f:
            section.append(f.read())
    else:
        if code != 0:
            section.append("**failed with exit code %d**; the last lines:\n" % code)
            output = output[-40:]
        section += ["```"] + [line.rstrip("\n") for line in output] + ["```", ""]
    return "\n".join(section), code == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpus", default="4-7", help="cores for every part (taskset list)")
    parser.add_argument("--build", default=os.path.join(_ROOT, "build", "release"))
    parser.add_argument("--out", default="headline.md", help="the markdown file written")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="a comma list of: " + ", ".join(PARTS))
    parser.add_argument("--work", default=None, help="directory for the data (default /tmp)")
    group = parser.add_argument_group("sizes (MiB) and rounds")
    group.add_argument("--mb", type=int, default=1024, help="loopback file size")
    group.add_argument("--runs", type=int, default=3, help="loopback runs")
    group.add_argument("--proxy-mb", type=int, default=512, help="size at 1 Gbit/s")
    group.add_argument("--slow-mb", type=int, default=128, help="size at 100 Mbit/s")
    group.add_argument("--proxy-runs", type=int, default=2)
    group.add_argument("--files", type=int, default=10000, help="small files against rsync")
    group.add_argument("--files-runs", type=int, default=1)
    group.add_argument("--ft-mb", type=int, default=256, help="FT_SEND file size")
    group.add_argument("--ft-runs", type=int, default=3)
    group.add_argument("--ft-test-mb", type=int, default=256,
                       help="FT_SEND test-mode transfers while EXQUERY is timed")
    group.add_argument("--check-files", type=int, default=100000, help="files in the checked tree")
    group.add_argument("--check-rounds", type=int, default=5)
    group.add_argument("--link-runs", type=int, default=7, help="compress_bench rounds")
    args = parser.parse_args()
    args.parts = [p for p in args.parts.split(",") if p]
    unknown = [p for p in args.parts if p not in PARTS]
    if unknown:
        parser.error("unknown parts: " + ", ".join(unknown))
    args.build = os.path.abspath(args.build)
    gone = missing(args)
    if gone:
        sys.exit("missing: %s\nbuild: cmake -S . -B build/release -G Ninja "
                 "-DCMAKE_BUILD_TYPE=Release -DJX_TESTS=OFF -DJX_BENCH=ON && cmake --build "
                 "build/release" % ", ".join(gone))
    env = dict(os.environ, JX_BINARY_DIR=args.build, JX_SOURCE_DIR=_ROOT)
    work = tempfile.mkdtemp(prefix="headline-", dir=args.work)
    head = subprocess.run(["git", "-C", _ROOT, "log", "-1", "--format=%h %s"],
                          capture_output=True, text=True).stdout.strip()
    started = now()
    sections = []
    failed = []
    running = None
    # A stop (SIGTERM) still ends the running part and its processes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        with open(os.path.join(work, "output.log"), "w") as log:
            for name in args.parts:
                running = name
                argv, writes = commands(args, work)[name]
                markdown = os.path.join(work, name + ".md") if writes else None
                section, ok = run_part(name, argv, markdown, args, env, log)
                sections.append(section)
                if not ok:
                    failed.append(name)
            running = None
    finally:
        text = "\n".join([
            "# Headline figures", "",
            "%s to %s; cores %s; build %s (source at %s)%s%s" % (
                started, now(), args.cpus, args.build, head or "?",
                "; failed: " + ", ".join(failed) if failed else "",
                "; stopped during " + running if running else ""), ""] + sections)
        with open(args.out, "w") as f:
            f.write(text + "\n")
        shutil.rmtree(work, ignore_errors=True)
        print("\nwritten: %s" % args.out)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
