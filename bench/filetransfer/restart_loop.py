#!/usr/bin/python3
"""One agent-to-agent transfer killed and continued, over and over: two
jxagents of a release build (transfer_bench.Agents: each logged on to a
simulated server of its own, ft_use_md5 'Y', ft_rst_timer 1) move a file
through bench/filetransfer/pacing_proxy (capped, so that a cycle moves a part of
the file); after a random time the sending or the receiving agent (in
turn) gets `kill -9`, starts again in its directory and logs on; the server
sends FTXSEND with restart '1' and ah_idnr2 (the first run's id) and the
transfer goes on, until `--kills` kills were made. A transfer that completes
between two kills is checked (MD5 of source and destination, no temporary
file left) and a new one begins; the last one is run to its end without a
kill and checked the same way. Reports every byte lost or changed (none is
expected): the first differing offset and the count of differing bytes.

    /usr/bin/python3 bench/filetransfer/restart_loop.py [--kills 100] [--mb 256]
        [--rate 16000000] [--min 0.5] [--max 2.5]

Loopback only; every process it starts is ended at the end.
"""
import argparse
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import transfer_bench as tb  # noqa: E402


def differences(a, b):
    """(first differing offset or None, differing bytes, sizes)."""
    first, count = None, 0
    with open(a, "rb") as fa, open(b, "rb") as fb:
        offset = 0
        while True:
            x, y = fa.read(tb.MiB), fb.read(tb.MiB)
            if not x and not y:
                break
            for i in range(max(len(x), len(y))):
                if i >= len(x) or i >= len(y) or x[i] != y[i]:
                    if first is None:
                        first = offset + i
                    count += 1
            offset += max(len(x), len(y))
    return first, count, (os.path.getsize(a), os.path.getsize(b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--mb", type=int, default=256, help="size of the file (MiB)")
    parser.add_argument("--rate", type=float, default=16e6, help="proxy cap, bytes/s")
    parser.add_argument("--min", type=float, default=0.5, help="shortest run before a kill (s)")
    parser.add_argument("--max", type=float, default=2.5, help="longest run before a kill (s)")
    parser.add_argument("--same-id", action="store_true",
                        help="each continued run reuses the first run's id (ah_idnr = "
                        "ah_idnr2); default: an id of its own, ah_idnr2 naming the first")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="ftx-restart-", dir=args.work)
    agents = proxy = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    started = time.monotonic()
    lost = []
    kills = {tb.A: 0, tb.B: 0}
    completed = 0
    resumed = []
    try:
        src = os.path.join(work, "file.src")
        tb.write_random(src, args.mb * tb.MiB)
        digest = tb.md5(src)
        agents = tb.Agents(ft_use_md5=b"Y", ft_rst_timer=1)
        proxy = tb.Proxy(agents.agents[tb.B].port, rate=args.rate)
        dst_dir = os.path.join(work, "dst")
        chain = 0

        def check(dst):
            nonlocal completed
            completed += 1
            leftovers = tb.temp_files(dst_dir)
            if tb.md5(dst) != digest or leftovers:
                first, count, sizes = differences(src, dst)
                lost.append((chain, first, count, sizes, leftovers))
                print("  transfer %d: DIFFERS at %s, %d bytes, sizes %s, temporary %s"
                      % (chain, first, count, sizes, leftovers), flush=True)
            else:
                print("  transfer %d complete and equal" % chain, flush=True)

        def begin():
            nonlocal chain
            chain += 1
            if os.path.isdir(dst_dir):
                shutil.rmtree(dst_dir)
            os.makedirs(dst_dir)
            return os.path.join(dst_dir, "file.bin"), agents.next_number()

        def next_number(first):
            return first if args.same_id else agents.next_number()

        dst, first = begin()
        number, restart = first, b"0"
        victim = tb.A
        made = 0
        while True:
            last = made >= args.kills
            opened = agents.agents[tb.B].log.read().count("U00011411 %d|" % number)
            if args.verbose:
                print("  send %d restart %s (kills %d, %.1f s)" % (
                    number, restart.decode(), made, time.monotonic() - started), flush=True)
            agents.start(number, src, dst, proxy.port, compress=b"0", restart=restart,
                        ah_idnr2=first, async_quit_max=16, async_quit_num=8)
            if last:
                if not agents.wait_end(number):
                    raise AssertionError("the last run %d did not complete" % number)
                check(dst)
                break
            # Once the receiver writes the file, a random moment of the run,
            # then kill -9 (the sender and the receiver in turn); a run that
            # ends first is checked.
            ended = None
            limit = time.monotonic() + 120
            while (agents.agents[tb.B].log.read().count("U00011411 %d|" % number) <= opened and
                   ended is None):
                assert time.monotonic() < limit, "no receiving session:\n" + agents.tail()
                ended = agents.ended(number, tb.A)
                time.sleep(0.005)
            deadline = time.monotonic() + rng.uniform(args.min, args.max)
            while ended is None and time.monotonic() < deadline:
                ended = agents.ended(number, tb.A)
                if ended is not None:
                    break
                time.sleep(0.01)
            if ended is not None:
                agents.wait_end(number)
                if ended:
                    check(dst)
                    dst, first = begin()
                    number, restart = first, b"0"
                else:
                    number, restart = next_number(first), b"1"
                continue
            if restart == b"1":
                # Where this run went on from (the sender logs it as it opens the file).
                points = re.findall(r"restart point Restart point \[(\d+),",
                                    agents.agents[tb.A].log.read())
                resumed.append(int(points[-1]) if points else 0)
            agents.kill(victim)
            kills[victim] += 1
            made += 1
            if victim == tb.A:
                # The receiver sees the link end, lets its file go and ends
                # its session (before a new one of the same id begins).
                agents.wait_end(number, names=(tb.B,), timeout=120)
                limit = time.monotonic() + 60
                for temp in tb.temp_files(dst_dir):
                    while tb.is_open_by(agents.pid(tb.B), os.path.realpath(temp)):
                        assert time.monotonic() < limit, "the receiver holds %s" % temp
                        time.sleep(0.01)
            else:
                # The sender sees the link end: its session ends 'E'.
                agents.wait_end(number, names=(tb.A,), timeout=120)
            agents.restart(victim)
            victim = tb.B if victim == tb.A else tb.A
            number, restart = next_number(first), b"1"
            if made % 10 == 0:
                print("  %d kills (%.0f s)" % (made, time.monotonic() - started), flush=True)
    finally:
        # Every step of the clean-up runs, whatever an earlier one raised.
        for closer in (proxy and proxy.close, agents and agents.close):
            try:
                if closer:
                    closer()
            except Exception as e:  # noqa: BLE001
                print("cleanup: %s" % e, file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    later = [p for p in resumed if p > 0]
    print("restart loop (seed %d): %d kills (sender %d, receiver %d), %d transfers completed, "
          "%d of %d continued runs went on from a restart point (median %.0f MiB), "
          "%s, %.0f s, load %s" % (seed, sum(kills.values()), kills[tb.A], kills[tb.B],
                                   completed, len(later), len(resumed),
                                   tb.median(later) / tb.MiB if later else 0, "NO BYTE LOST" if not lost else
                                   "%d transfers differ: %s" % (len(lost), lost),
                                   time.monotonic() - started, tb.load_average()))
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
