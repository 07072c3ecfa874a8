#!/usr/bin/env python3
"""Smoothness of the image viewer with large plates (a measurement, not a test).

Simulates a scenario (by default the large-sensor one, 6000 x 4000 pixels, with four frames)
as the program's example data set, beside a copy of the window program, and drives that
program under Xvfb with Mesa's software renderer (llvmpipe):
  1. the run of the example, up to the viewer and its textures;
  2. 8 s of blinking;
  3. 8 s of panning at zoom 2.5 (dragging with the middle button);
  4. a change of stretch (invert), which renders and uploads every texture again.
It prints, from the program's trace: frame times (wall time between frames, and processor
time per frame of the UI thread and of the whole program, which includes the renderer's
threads and is what a busy machine does not inflate), engine_render time per megapixel,
upload time, texture memory and the program's resident memory.

  python3 bench/viewer_smoothness.py --build build [--scenario tools/scenarios/large_sensor.scn]
                                     [--frames 4]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import gui_e2e  # noqa: E402
from gui_e2e import Program  # noqa: E402


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def frame_stats(records, label):
    rows = [r for r in records if "viewer_frames" in r]
    if not rows:
        print("%s: no frame records" % label)
        return
    n = sum(r["viewer_frames"] for r in rows)
    wall = sum(r["mean_ms"] * r["viewer_frames"] for r in rows) / n
    proc = sum(r["process_cpu_ms"] * r["viewer_frames"] for r in rows) / n
    ui = sum(r["ui_cpu_ms"] * r["viewer_frames"] for r in rows) / n
    p95 = max(r["p95_ms"] for r in rows)
    print("%s: %d frames; wall %.1f ms mean (worst 2-s p95 %.1f ms); processor per frame %.1f ms "
          "(UI thread %.2f ms)" % (label, n, wall, p95, proc, ui))


def drag_middle(window, x, y, seconds):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y)], check=True)
    subprocess.run(["xdotool", "mousedown", "2"], check=True)
    end = time.monotonic() + seconds
    step = 6
    while time.monotonic() < end:
        for dx in (step, -step):
            for _ in range(25):
                subprocess.run(["xdotool", "mousemove_relative", "--", str(dx), str(dx // 2)])
                time.sleep(0.016)
    subprocess.run(["xdotool", "mouseup", "2"], check=True)


def inner(args):
    with tempfile.TemporaryDirectory(prefix="orvane_smooth_") as work:
        program = os.path.join(work, "orvane")
        shutil.copy2(os.path.join(args.build, "bin", "orvane"), program)
        shutil.copytree(os.path.join(args.build, "bin", "assets", "fonts"),
                        os.path.join(work, "assets", "fonts"))
        with open(args.scenario) as f:
            text = f.read()
        text = re.sub(r"(?m)^name\s*=.*$", "name = example", text)
        text = re.sub(r"(?m)^frames\s*=.*$", "frames = %d" % args.frames, text)
        scn = os.path.join(work, "example.scn")
        with open(scn, "w") as f:
            f.write(text)
        subprocess.run([os.path.join(args.build, "bin", "orvane-sim"), scn,
                        os.path.join(work, "assets", "example")], check=True)

        p = Program(program, work, "smooth")
        try:
            measure(p)
        finally:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()
            p.log.close()


def measure(p):
    p.wait_for(lambda r: any(x.get("widget") == "card2" for x in r), 120, "the home screen")
    p.find_window()
    p.click_widget("card2")
    t0 = time.monotonic()
    p.wait_for(lambda r: any(x.get("screen") == "Viewer" for x in r), 3600, "the viewer")
    print("run of the example: %.0f s" % (time.monotonic() - t0))
    recs = p.wait_for(lambda r: any("textures_ready" in x for x in r), 600, "the textures")
    for t in [x for x in recs if "texture" in x]:
        mp = t["w"] * t["h"] / 1e6
        print("texture %d: %d x %d (%d tile(s)), engine_render %.0f ms processor = %.2f ms per "
              "megapixel, upload %.0f ms" % (t["texture"], t["w"], t["h"], t["tiles"],
                                              t["render_cpu_ms"], t["render_cpu_ms"] / mp,
                                              t["upload_ms"]))
    ready = [x for x in recs if "textures_ready" in x][-1]
    print("texture memory: %.0f MB for %d plates; program resident %.0f MB" % (
        ready["texture_mb"], ready["textures_ready"], resident_mb(p.proc.pid)))

    time.sleep(2)
    mark = len(p.records())
    time.sleep(8)
    frame_stats(p.records()[mark:], "blinking")

    p.click_widget("frame_btn_0")
    time.sleep(1)
    img = [x for x in p.records() if x.get("widget") == "image_area"][-1]
    cx, cy = img["x"] + img["w"] // 2, img["y"] + img["h"] // 2
    subprocess.run(["xdotool", "mousemove", "--window", p.window, str(cx), str(cy)], check=True)
    subprocess.run(["xdotool", "click", "--repeat", "2", "--delay", "80", "1"], check=True)
    time.sleep(2)
    mark = len(p.records())
    drag_middle(p.window, cx, cy, 8)
    frame_stats(p.records()[mark:], "panning at zoom 2.5")
    moves = [x for x in p.records()[mark:] if x.get("widget") == "image"]
    print("  the plate moved %d times while dragging; zoom %s" % (
        len(moves), [x["zoom"] for x in p.records() if "zoom" in x and "viewer_frames" not in x]))

    # A new stretch: every texture again, the shown one first.
    p.click_widget("tool_contrast")
    time.sleep(1)
    mark = len(p.records())
    p.click_widget("contrast_invert")
    recs = p.wait_for(lambda r: any("textures_ready" in x for x in r[mark:]), 600,
                      "the textures again")
    for t in [x for x in recs[mark:] if "texture" in x]:
        mp = t["w"] * t["h"] / 1e6
        print("re-stretch %d: engine_render %.0f ms = %.2f ms/MP, upload into the same texture "
              "%.0f ms (reused %s)" % (t["texture"], t["render_cpu_ms"], t["render_cpu_ms"] / mp,
                                       t["upload_ms"], t["reused"]))
    frame_stats(recs[mark:], "while re-stretching")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--scenario", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "..", "tools", "scenarios", "large_sensor.scn"))
    ap.add_argument("--frames", type=int, default=4)
    ap.add_argument("--inner", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.scenario = os.path.abspath(args.scenario)
    if args.inner:
        inner(args)
        return
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1440x900x24", sys.executable,
           os.path.abspath(__file__), "--inner", "--build", args.build, "--scenario", args.scenario,
           "--frames", str(args.frames)]
    sys.exit(subprocess.call(cmd))


if __name__ == "__main__":
    main()
