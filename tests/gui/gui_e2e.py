#!/usr/bin/env python3
"""End-to-end test of the window program.

Under its own X server (xvfb-run, 1440x900x24, software OpenGL) it:
  1. starts orvane with a trace file (ORVANE_TRACE) and a private per-user folder,
     saves a screenshot of the home screen (home.png);
  2. clicks "Open example" with xdotool, waits for the run to end, checks in the
     trace that all five steps are done, saves a screenshot (session.png);
  3. starts orvane again, opens the example, closes the window (WM_DELETE_WINDOW)
     while the plates are being reduced, and checks that the program ends cleanly
     and says how (its exit record). How long the close takes is only printed: on a
     loaded machine the time says nothing about the program.
The per-user folders and traces live in a temporary folder of this process, removed
at the end. Exit code 77 (skipped) only when Xvfb is not installed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

STEP_NAMES = ["Images", "Reference catalog", "Astrometric plate", "Moving objects", "Identification"]


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def read_trace(path):
    records = []
    try:
        # A character being written may be cut at the end of the file.
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return records
    for i, line in enumerate(lines):
        line = line.strip()
        if not line:
            continue
        try:
            records.append(json.loads(line))
        except json.JSONDecodeError:
            if i != len(lines) - 1:  # only the line being written may be incomplete
                raise
    return records


class Program:
    def __init__(self, orvane, workdir, name, data_home=None):
        self.trace = os.path.join(workdir, name + "_trace.jsonl")
        self.data_home = data_home or os.path.join(workdir, name + "_data")
        os.makedirs(self.data_home, exist_ok=True)
        env = dict(os.environ)
        env.update({
            "ORVANE_TRACE": self.trace,
            "XDG_DATA_HOME": self.data_home,  # private per-user folder
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "MESA_GL_VERSION_OVERRIDE": "3.0",
            "SDL_AUDIODRIVER": "dummy",
        })
        self.log_path = os.path.join(workdir, name + "_stderr.txt")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([orvane], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.window = None

    def records(self):
        return read_trace(self.trace)

    def wait_for(self, predicate, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            recs = self.records()
            if predicate(recs):
                return recs
            if self.proc.poll() is not None:
                fail("orvane ended (code %s) while waiting for %s" % (self.proc.returncode, what))
            time.sleep(0.1)
        fail("timed out after %d s waiting for %s; trace: %s" % (timeout, what, self.records()[-5:]))

    def find_window(self):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            out = subprocess.run(["xdotool", "search", "--name", "^Orvane$"],
                                 capture_output=True, text=True).stdout.split()
            if out:
                self.window = out[0]
                return self.window
            time.sleep(0.2)
        fail("no window named Orvane")

    def click_widget(self, name):
        recs = [r for r in self.records() if r.get("widget") == name]
        if not recs:
            fail("the trace has no position for " + name)
        r = recs[-1]
        x, y = r["x"] + r["w"] // 2, r["y"] + r["h"] // 2
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y)], check=True)
        time.sleep(0.3)  # a few frames so that the hover is seen
        subprocess.run(["xdotool", "click", "1"], check=True)


def check_clean_log(program):
    program.log.flush()
    with open(program.log_path, errors="replace") as f:
        text = f.read()
    for marker in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
        if marker in text:
            print(text[-4000:])
            fail("sanitizer report in the program's output")


def close_cleanly(program, close_tool, when):
    """Closes the window as a window manager would; the program must end with 0, no sanitizer
    report in its output."""
    subprocess.run([close_tool, program.window], check=True)
    try:
        code = program.proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        fail("orvane did not close " + when)
    if code != 0:
        fail("exit code %d %s" % (code, when))
    check_clean_log(program)


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)
    if not os.path.getsize(path):
        fail("empty screenshot " + path)


def steps_of(records):
    steps = {}
    for r in records:
        if r.get("run") == "reset":
            steps = {}
        if "step" in r:
            steps[r["step"]] = r
    return steps


def run_finished(records):
    steps = steps_of(records)
    return any(r.get("run") == "finished" for r in records) or any(
        s["status"] == "failed" for s in steps.values())


# The Debian package of each outside program the window tests drive.
TOOL_PACKAGES = {"xdotool": "xdotool", "import": "imagemagick", "convert": "imagemagick",
                 "curl": "curl", "openssl": "openssl"}


def require_tools(*tools):
    """Fails, naming the package to install, when one of the programs is missing."""
    for tool in tools:
        if not shutil.which(tool):
            fail("%s is missing (install %s)" % (tool, TOOL_PACKAGES.get(tool, tool)))


def inner(args):
    require_tools("xdotool", "import")
    os.makedirs(args.out, exist_ok=True)
    in_temporary_folder("orvane_gui_", lambda work, programs: run_checks(args, work, programs))


def in_temporary_folder(prefix, checks):
    """Runs checks(work, programs) in a temporary folder removed at the end; every
    Program the checks add to the list is ended if it still runs (a failed check
    leaves no program behind)."""
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        programs = []
        try:
            checks(work, programs)
        finally:
            for p in programs:
                if p.proc.poll() is None:
                    p.proc.kill()
                    p.proc.wait()
                p.log.close()


def run_checks(args, work, programs):

    # 1-2. Home screen, the example run to its end.
    p = Program(args.orvane, work, "run")
    programs.append(p)
    p.wait_for(lambda r: any("ready" in x for x in r), 120, "the first frame")
    p.wait_for(lambda r: any(x.get("widget") == "card2" for x in r), 30, "the home screen")
    p.find_window()
    time.sleep(1.0)
    screenshot(os.path.join(args.out, "home.png"))
    started = time.monotonic()
    p.click_widget("card2")
    p.wait_for(lambda r: any(x.get("screen") == "Session" for x in r), 30, "the session screen")
    recs = p.wait_for(run_finished, 600, "the end of the example run")
    run_seconds = time.monotonic() - started
    time.sleep(1.0)
    screenshot(os.path.join(args.out, "session.png"))
    steps = steps_of(recs)
    for i, name in enumerate(STEP_NAMES):
        s = steps.get(i)
        if not s:
            fail("step %d (%s) never changed" % (i, name))
        if s["name"] != name or s["status"] != "done":
            fail("step %d: %s" % (i, json.dumps(s, ensure_ascii=False)))
        print("step %d %-18s %-6s %s  %s" % (i, name, s["status"], s["time"], s["text"]))
    if not steps[3]["text"].endswith(" object(s)"):
        fail("the example's asteroid is not among the moving objects: %r" % steps[3]["text"])
    # The example carries the orbits of its simulated asteroids: the identification names the
    # first mover, or, with no mover, counts both asteroids in the field.
    ident = steps[4]["text"]
    if not (ident.startswith("A1 (simulated)") or ident.startswith("B2 (simulated)")
            or ident == "2 known asteroids in the field"):
        fail("identification step: %r" % ident)
    print("example run: %.1f s" % run_seconds)
    close_cleanly(p, args.close_tool, "after the run")

    # 3. Closing the window while the plates are being reduced.
    q = Program(args.orvane, work, "close")
    programs.append(q)
    q.wait_for(lambda r: any(x.get("widget") == "card2" for x in r), 120, "the home screen")
    q.find_window()
    q.click_widget("card2")
    q.wait_for(lambda r: any(x.get("step") == 2 and x["status"] == "running" for x in r), 120,
               "the plate step")
    t0 = time.monotonic()
    subprocess.run([args.close_tool, q.window], check=True)
    # The program ends by itself once its own waits are over; the limit here only tells
    # a hang from a slow machine.
    try:
        code = q.proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        fail("orvane still running 120 s after the close")
    took = time.monotonic() - t0
    during = not run_finished(q.records())
    print("close during the run: exit %d after %.2f s (run still going: %s)" % (code, took, during))
    if code != 0:
        fail("exit code %d after closing during the run" % code)
    check_clean_log(q)
    exits = [r["exit"] for r in q.records() if "exit" in r]
    if len(exits) != 1 or exits[0] not in (0, "abandoned"):
        fail("exit records after closing during the run: %s" % exits)
    print("screenshots: %s, %s" % (os.path.join(args.out, "home.png"),
                                   os.path.join(args.out, "session.png")))
    print("PASS")


def run_main(script, inner_fn, tools):
    """Reads --orvane, --out and the given tool options; then runs inner_fn
    when called with --inner, else the script itself under its own xvfb-run."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--orvane", required=True)
    for tool in tools:
        ap.add_argument(tool, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--inner", action="store_true")
    args = ap.parse_args()
    if args.inner:
        inner_fn(args)
        return
    xvfb = shutil.which("xvfb-run")
    if not xvfb or not shutil.which("Xvfb"):
        print("SKIP: Xvfb is not installed")
        sys.exit(77)
    cmd = [xvfb, "-a", "-s", "-screen 0 1440x900x24", sys.executable, os.path.abspath(script),
           "--inner", "--orvane", args.orvane, "--out", args.out]
    for tool in tools:
        cmd += [tool, getattr(args, tool[2:].replace("-", "_"))]
    sys.exit(subprocess.call(cmd))


if __name__ == "__main__":
    run_main(__file__, inner, ["--close-tool"])
