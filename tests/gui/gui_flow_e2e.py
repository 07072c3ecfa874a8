#!/usr/bin/env python3
"""End-to-end test of the window program's flow as a new user meets it.

Under its own X server (as gui_e2e.py), with a simulated data set of four 3000 x 2000
images made by orvane-sim in a temporary folder:
  A. a double click on the example card starts the example and nothing else: the second
     click does not reach the session screen that the first one opened;
  B. the images with an empty catalogue: the plate step fails and the status line shows
     that step's own message; a double click on TRY AGAIN starts one new run and does not
     cancel it through the CANCEL button that takes TRY AGAIN's place; files dropped on
     the session screen are announced there;
  C. images whose header centre names no place on the sky: the catalogue step refuses it
     with its message, before any download or reduction;
  D. the images with their catalogue: CANCEL during the plate step goes home at once, the
     run stops (its stop is recorded with how long it took and the frames drawn
     meanwhile, printed, not judged), the plate step never completes;
  E. narrow (480 px) and short (900 x 560) windows: the cards, the log and the buttons
     stay inside the window, and so does the settings window (screenshots narrow_home.png,
     narrow_session.png, short_session.png, short_settings.png).
"""
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_e2e  # noqa: E402
from gui_e2e import (Program, check_clean_log, fail, in_temporary_folder,  # noqa: E402
                     run_main, screenshot, steps_of)
from gui_settings_e2e import click, has, wait_record, widget, xdo  # noqa: E402

SCENARIO = """name = flow
seed = 4242
width = 3000
height = 2000
ra = 11 42 00
dec = +03 00 00
focal_length_mm = 1000
pixel_um = 3.76
fwhm_arcsec = 2.6
star_density = 1.2
star_faint_mag = 19.0
exposure_s = 20
frames = 4
mover = name A1 mag 16.5 rate 0.5 pa 255 x 0.4 y 0.5
"""


def tiny_fits(path, objctra, objctdec):
    """A 32 x 32 16-bit FITS image with a pointing hint."""
    cards = ["SIMPLE  =                    T", "BITPIX  =                   16",
             "NAXIS   =                    2", "NAXIS1  =                   32",
             "NAXIS2  =                   32", "DATE-OBS= '2026-03-18T01:12:30'",
             "EXPTIME =                 60.0", "OBJCTRA = '%s'" % objctra,
             "OBJCTDEC= '%s'" % objctdec, "END"]
    header = "".join(c.ljust(80) for c in cards)
    header += " " * (-len(header) % 2880)
    data = struct.pack(">%dh" % (32 * 32), *([100] * (32 * 32)))
    data += b"\0" * (-len(data) % 2880)
    with open(path, "wb") as f:
        f.write(header.encode("ascii") + data)


def start(args, work, programs, name):
    p = Program(args.orvane, work, name, data_home=os.path.join(work, "data"))
    programs.append(p)
    p.wait_for(lambda r: any(x.get("widget") == "card2" for x in r), 120, "the home screen")
    p.find_window()
    time.sleep(0.5)
    return p


def close(p, close_tool):
    subprocess.run([close_tool, p.window], check=True)
    try:
        code = p.proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        fail("orvane did not close")
    if code != 0:
        fail("exit code %d" % code)
    check_clean_log(p)


def drop(args, p, paths, at="card2"):
    r = widget(p, at)
    subprocess.run([args.drop_tool, p.window, str(r["x"] + 20), str(r["y"] + 10)] + paths,
                   check=True)


def laid_out_inside(p, items, w, h, bottom_margin=0, timeout=60):
    """Waits until the latest places of the items lie inside a w x h window (the layout
    follows a resize a few frames later); fails with the last places otherwise."""
    def inside(r):
        return (r["x"] >= 0 and r["x"] + r["w"] <= w and r["y"] >= 0
                and r["y"] + r["h"] <= h - bottom_margin)
    end = time.monotonic() + timeout
    while True:
        recs = p.records()
        last = {}
        for r in recs:
            if r.get("widget") in items:
                last[r["widget"]] = r
        if len(last) == len(items) and all(inside(r) for r in last.values()):
            return
        if time.monotonic() > end:
            fail("not inside the %d x %d window: %s" % (w, h, list(last.values())))
        time.sleep(0.2)


def after(records, pred_start, pred):
    """Whether a record matching pred follows the last record matching pred_start."""
    last = max((i for i, r in enumerate(records) if pred_start(r)), default=-1)
    return any(pred(r) for r in records[last + 1:])


def screens(records):
    return [r["screen"] for r in records if "screen" in r]


def part_double_click(args, work, programs):
    p = start(args, work, programs, "double")
    click(p, "card2", double=True, delay_ms=150)
    p.wait_for(lambda r: "Session" in screens(r), 30, "the session screen")
    wait_record(p, lambda r: r.get("step") == 2, "the plate step", timeout=300)
    time.sleep(1.0)
    recs = p.records()
    if screens(recs) != ["Session"] and screens(recs)[:2] != ["Session", "Viewer"]:
        fail("a double click on the example card went on to: %s" % screens(recs))
    if any(r.get("job") == "stopped" for r in recs):
        fail("the example run was stopped by the second click")
    print("A. double click on the example card: screens %s" % screens(recs))
    close(p, args.close_tool)


def part_failed_step(args, work, programs, images, empty_catalogue, extra):
    """extra: a file to drop during the session (given with the empty catalogue)."""
    p = start(args, work, programs, "failed")
    drop(args, p, images + [empty_catalogue])
    wait_record(p, lambda r: r.get("step") == 2 and r["status"] == "failed",
                "the failed plate step", timeout=600)
    time.sleep(0.5)
    recs = p.records()
    failed = steps_of(recs)[2]["text"]
    status = [r["status"] for r in recs if "status" in r and "step" not in r][-1]
    if not failed.startswith("Catalog empty or unreadable") or status != failed:
        fail("failed plate step %r with the status %r" % (failed, status))
    print("B. failed step and status: %r" % status)

    # A file dropped on the session screen waits and says so.
    drop(args, p, [extra, empty_catalogue], at="try_again")
    wait_record(p, lambda r: r.get("widget") == "drops_waiting", "the notice of the dropped file")

    # A double click on TRY AGAIN: one new run, not cancelled by the second click.
    def runs(rs):  # each run marks its images step once
        return sum(1 for r in rs if r.get("step") == 0 and r["status"] == "done")
    runs_before = runs(recs)
    click(p, "try_again", double=True, delay_ms=150)
    p.wait_for(lambda rs: runs(rs) > runs_before, 60, "the new run")
    wait_record(p, lambda r: r.get("step") == 2 and r["status"] == "failed",
                "the new run's failed plate step", timeout=600)
    recs = p.records()
    if "Home" in screens(recs):
        fail("a double click on TRY AGAIN went home: %s" % screens(recs))
    if any(r.get("job") == "stopped" for r in recs):
        fail("the second click of the double click stopped the new run")
    print("B. double click on TRY AGAIN: %d run(s) started, screens %s" %
          (runs(recs) - runs_before, screens(recs)))

    # E. The short and narrow windows, on the failed session screen.
    for name, w, h in (("short_session", 900, 560), ("narrow_session", 480, 800)):
        xdo("windowsize", p.window, w, h)
        # inside the window's padding (18 pixels at the bottom)
        laid_out_inside(p, ("try_again", "back_to_start"), w, h, bottom_margin=18)
        time.sleep(0.5)
        screenshot(os.path.join(args.out, name + ".png"))
    click(p, "back_to_start")
    # The dropped file opens once home.
    p.wait_for(lambda rs: screens(rs)[-1:] == ["Session"] and after(
        rs, lambda r: r.get("screen") == "Home", lambda r: r.get("screen") == "Session"),
        60, "the session of the waiting dropped file")
    print("B. the file dropped during the session opened once home")
    close(p, args.close_tool)


def part_unreadable_centre(args, work, programs):
    folder = os.path.join(work, "nowhere")
    os.makedirs(folder)
    paths = []
    for i in range(3):
        paths.append(os.path.join(folder, "n%d.fits" % i))
        tiny_fits(paths[-1], "25 00 00", "+95 00 00")
    p = start(args, work, programs, "centre")
    drop(args, p, paths)
    wait_record(p, lambda r: r.get("step") == 1 and r["status"] == "failed",
                "the refused centre", timeout=120)
    text = steps_of(p.records())[1]["text"]
    if not text.startswith('Field centre not understood (RA "25 00 00", Dec "+95 00 00")'):
        fail("centre step: %r" % text)
    if any(r.get("step") == 2 for r in p.records()) or any(
            "Downloading" in str(r.get("status", "")) for r in p.records()):
        fail("the run went on with a centre that names no place")
    print("C. unreadable centre: %r" % text)
    close(p, args.close_tool)


def part_short_settings(args, work, programs):
    """E. The settings window stays inside a short main window."""
    p = start(args, work, programs, "settings")
    xdo("windowsize", p.window, 900, 560)
    laid_out_inside(p, ("card2",), 900, 560)
    click(p, "settings_button")
    laid_out_inside(p, ("settings_window",), 900, 560)
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "short_settings.png"))
    close(p, args.close_tool)


def part_cancel(args, work, programs, images, catalogue):
    p = start(args, work, programs, "cancel")
    # E. The narrow home screen first.
    xdo("windowsize", p.window, 480, 800)
    laid_out_inside(p, ("card1", "card2", "settings_button"), 480, 800)
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "narrow_home.png"))
    xdo("windowsize", p.window, 1440, 900)
    p.wait_for(lambda rs: [r for r in rs if r.get("widget") == "card2"][-1]["w"] == 620, 60,
               "the wide home screen")

    drop(args, p, images + [catalogue])
    wait_record(p, lambda r: r.get("step") == 2 and r["status"] == "running", "the plate step",
                timeout=300)
    time.sleep(1.0)
    click(p, "cancel")
    recs = p.wait_for(lambda rs: any(r.get("job") == "stopped" for r in rs), 120,
                      "the end of the stopped run")
    if screens(recs)[-1] != "Home":
        fail("CANCEL did not go home: %s" % screens(recs))
    s2 = steps_of([r for r in recs if "step" in r or r.get("run") == "reset"]).get(2, {})
    if s2.get("status") == "done":
        fail("the plate step completed after CANCEL")
    stopped = [r for r in recs if r.get("job") == "stopped"][-1]
    frames = [r["stopped"] for r in recs if "stopped" in r]
    print("D. CANCEL during the plate step of 4 x 3000 x 2000: the run ended %d ms after the "
          "request; %s" % (stopped["after_ms"],
                           ("frames meanwhile %(frames)d, longest %(longest_frame_ms)d ms" % frames[-1])
                           if frames else "no frame drawn meanwhile"))
    close(p, args.close_tool)


def run_checks(args, work, programs):
    # Nothing here may reach the internet: every service points at a closed local port.
    unreachable = "127.0.0.1:9"
    os.environ["ORVANE_VIZIER_MIRRORS"] = ",".join([unreachable] * 3)
    for name in ("ORVANE_SESAME_HOST", "ORVANE_TAP_HOST", "ORVANE_SKYBOT_HOST", "ORVANE_MPC_HOST"):
        os.environ[name] = unreachable
    data = os.path.join(work, "sim")
    scn = os.path.join(work, "flow.scn")
    with open(scn, "w") as f:
        f.write(SCENARIO)
    subprocess.run([args.sim_tool, scn, data], check=True, stdout=subprocess.DEVNULL)
    images = [os.path.join(data, "frame_%02d.fits" % i) for i in range(1, 5)]
    empty = os.path.join(work, "empty.tsv")
    open(empty, "w").close()
    extra = os.path.join(work, "later.fits")
    shutil.copy(images[0], extra)

    part_double_click(args, work, programs)
    part_failed_step(args, work, programs, images, empty, extra)
    part_unreadable_centre(args, work, programs)
    part_short_settings(args, work, programs)
    part_cancel(args, work, programs, images, os.path.join(data, "catalog.tsv"))


def inner(args):
    gui_e2e.require_tools("xdotool", "import")
    os.makedirs(args.out, exist_ok=True)
    in_temporary_folder("orvane_gui_flow_", lambda work, programs: run_checks(args, work,
                                                                              programs))
    print("PASS")


if __name__ == "__main__":
    run_main(__file__, inner, ["--close-tool", "--drop-tool", "--sim-tool"])
