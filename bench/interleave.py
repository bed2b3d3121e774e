#!/usr/bin/env python3
"""Times whole processes in interleaved rounds (A B C A B C ...), so that a machine whose
speed drifts during the run moves every command alike. Prints the median wall time of
each command and, for each command after the first, the median of its per-round ratio
against the first (the yardstick).

  interleave.py RUNS NAME=COMMAND NAME=COMMAND ...

A COMMAND is split as a shell splits words and started without a shell; its output is
thrown away. A run that exits non-zero stops the benchmark.
"""
import os
import shlex
import statistics
import sys
import time


def run_once(argv):
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        start = time.perf_counter_ns()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                            (os.POSIX_SPAWN_DUP2, devnull, 1),
                                            (os.POSIX_SPAWN_DUP2, devnull, 2)])
        _, status, _ = os.wait4(pid, 0)
        elapsed = (time.perf_counter_ns() - start) / 1e6
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"interleave: {shlex.join(argv)} exited with {os.waitstatus_to_exitcode(status)}")
    return elapsed


def main():
    runs = int(sys.argv[1])
    commands = []
    for spec in sys.argv[2:]:
        name, _, command = spec.partition("=")
        commands.append((name, shlex.split(command)))
    times = {name: [] for name, _ in commands}
    for _ in range(max(3, runs // 10)):  # warm-up: page cache, CPU frequency
        for _, argv in commands:
            run_once(argv)
    for i in range(runs):
        # Rotate who goes first so that no command always follows the same one.
        order = commands[i % len(commands):] + commands[:i % len(commands)]
        for name, argv in order:
            times[name].append(run_once(argv))
    base_name = commands[0][0]
    for name, _ in commands:
        line = f"{name:44s} median {statistics.median(times[name]):8.3f} ms"
        if name != base_name:
            ratios = [a / b for a, b in zip(times[name], times[base_name])]
            line += f"   ratio to {base_name}: {statistics.median(ratios):.3f}"
        print(line)


if __name__ == "__main__":
    main()
