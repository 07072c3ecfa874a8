#!/usr/bin/env python3
"""Idle cost of the window program: the CPU time it uses per second of wall time while it
shows the home screen and nothing happens, under Xvfb with software OpenGL (the machine
without a GPU).

    python3 bench/idle_cpu.py --build build [--seconds 10]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    # utime, stime, and those of waited-for children
    return (int(fields[11]) + int(fields[12])) / tick


def inner(args):
    with tempfile.TemporaryDirectory(prefix="orvane_idle_") as work:
        trace = os.path.join(work, "trace.jsonl")
        env = dict(os.environ, ORVANE_TRACE=trace, XDG_DATA_HOME=work, LIBGL_ALWAYS_SOFTWARE="1",
                   MESA_GL_VERSION_OVERRIDE="3.0", SDL_AUDIODRIVER="dummy")
        proc = subprocess.Popen([os.path.join(args.build, "bin", "orvane")], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 120
            while time.monotonic() < end:
                if os.path.exists(trace) and '"ready"' in open(trace).read():
                    break
                time.sleep(0.2)
            time.sleep(3.0)  # settle
            c0, t0 = cpu_seconds(proc.pid), time.monotonic()
            time.sleep(args.seconds)
            c1, t1 = cpu_seconds(proc.pid), time.monotonic()
            print("idle home screen: %.1f%% of one core (%.2f s CPU in %.1f s)" %
                  (100 * (c1 - c0) / (t1 - t0), c1 - c0, t1 - t0))
        finally:
            proc.terminate()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--inner", action="store_true")
    args = ap.parse_args()
    if args.inner:
        inner(args)
        return
    if not shutil.which("xvfb-run"):
        sys.exit("xvfb-run is missing")
    sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1440x900x24", sys.executable,
                              os.path.abspath(__file__), "--inner", "--build",
                              os.path.abspath(args.build), "--seconds", str(args.seconds)]))


if __name__ == "__main__":
    main()
