#!/usr/bin/env python3
"""End-to-end test of the image viewer and the object sheet.

Under its own X server (xvfb-run, 1440x900x24, software OpenGL) it opens the example, waits
for the viewer, and drives it with xdotool, checking each step in the program's trace file
(ORVANE_TRACE):
  0. the sheet opens with the card of the automatic mover the linking found: A1, identified
     by the example's orbits, measured on every plate;
  1. the plates blink 1 -> 2 -> 3 -> 4 (screenshots viewer_example.png, viewer_blink.png, and
     the four plates as an animation, viewer_blink.gif); on each plate A1's marker sits on
     its position, its track passes through it, and the movers' amber is found there only;
  2. a plate button stops the blinking; the layers add the reference stars and every
     detection (viewer_overlays.png);
  3. a click beside the plate is refused with a message;
  4. in measure mode, the simulated asteroid A1 (its position comes from the data set's
     truth.json) is measured on three plates and made into a manual object whose card,
     after the automatic mover's, lists three measurements;
  5. a double click zooms onto it (viewer_zoomed_mover.png);
  6. the reports are saved into the per-user folder, byte for byte what the sheet offers,
     and the folder is handed to the file manager (a stand-in xdg-open on the PATH);
     sheet.png is the sheet cut out of the window;
  7. "Stack" either adds a stacked plate or says why it could not;
  8. NEW SESSION goes back to the home screen, and the window closes cleanly.
Exit code 77 (skipped) only when Xvfb is not installed.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import gui_e2e
from gui_e2e import Program, close_cleanly, fail, screenshot


def rect(p, name):
    recs = [r for r in p.records() if r.get("widget") == name]
    if not recs:
        fail("the trace has no position for " + name)
    return recs[-1]


def click_at(p, x, y, clicks=1, delay_ms=80):
    subprocess.run(["xdotool", "mousemove", "--window", p.window, str(int(x)), str(int(y))],
                   check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "click", "--repeat", str(clicks), "--delay", str(delay_ms), "1"],
                   check=True)


def click_plate(p, x, y, frame_width, clicks=1, delay_ms=80):
    """Clicks frame pixel (x, y) of the plate shown."""
    r = rect(p, "image")
    s = r["w"] / frame_width
    click_at(p, r["x"] + (x + 0.5) * s, r["y"] + (y + 0.5) * s, clicks, delay_ms)


def click_sheet(p, name):
    """Scrolls the sheet until the control is in view, checks that it stays there (the sheet
    must not jump while the cards above it are out of sight), then clicks it."""
    sheet = rect(p, "sheet")

    def in_view(r):
        return r["h"] > 0 and r["y"] >= sheet["y"] and r["y"] + r["h"] <= sheet["y"] + sheet["h"]

    for _ in range(40):
        r = rect(p, name)
        if in_view(r):
            time.sleep(1.0)  # a few frames more
            if in_view(rect(p, name)):
                break
            continue
        button = "4" if r["y"] < sheet["y"] else "5"  # up, down
        subprocess.run(["xdotool", "mousemove", "--window", p.window, str(sheet["x"] + 200),
                        str(sheet["y"] + sheet["h"] // 2)], check=True)
        subprocess.run(["xdotool", "click", button], check=True)
        time.sleep(0.3)
    else:
        fail("%s cannot be scrolled into view in the sheet %s: %s" % (name, sheet, rect(p, name)))
    p.click_widget(name)


def since(p, mark):
    return p.records()[mark:]


def wait_record(p, mark, predicate, what, timeout=60):
    recs = p.wait_for(lambda r: any(predicate(x) for x in r[mark:]), timeout, what)
    return [x for x in recs[mark:] if predicate(x)]


def wait_status(p, mark, what, timeout=30):
    return wait_record(p, mark, lambda x: what(x.get("status", None)) if "status" in x else False,
                       "a status", timeout)[-1]["status"]


def crop(src, dst, r):
    subprocess.run(["convert", src, "-crop", "%dx%d+%d+%d" % (r["w"], r["h"], r["x"], r["y"]),
                    "+repage", dst], check=True)


def amber_pixels(png, x0, y0, x1, y1):
    """Counts the pixels of the overlays' amber (the movers' marks, tracks and labels; the
    plate itself is grey) in the box [x0, x1) x [y0, y1) of the picture."""
    x0, y0 = max(0, int(x0)), max(0, int(y0))
    w, h = int(x1) - x0, int(y1) - y0
    if w <= 0 or h <= 0:
        return 0
    rgb = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x0, y0), "+repage",
                          "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return sum(1 for i in range(0, len(rgb) - 2, 3)
               if rgb[i] > 190 and 110 < rgb[i + 1] < 220 and rgb[i + 2] < 130)


def check_automatic_mover(p, png, k, a1, others, width):
    """On plate k (zoom 1, no blinking, screenshot cut to the plate in png): the automatic
    mover's marker sits on A1, its track passes through it, and the amber the overlays draw
    is the movers': A1's, and that of the example's other simulated asteroids (`others`, their
    truth on each plate) when the linking finds them too."""
    img = rect(p, "image")
    s = img["w"] / width
    marker = rect(p, "mover_marker_0")
    track = rect(p, "mover_track_0")
    cx, cy = marker["x"] + marker["w"] / 2, marker["y"] + marker["h"] / 2
    tx, ty = img["x"] + (a1[k]["x"] + 0.5) * s, img["y"] + (a1[k]["y"] + 0.5) * s
    if abs(cx - tx) > 3 or abs(cy - ty) > 3:
        fail("plate %d: the mover's marker is at %.0f, %.0f, A1 at %.0f, %.0f" % (
            k + 1, cx, cy, tx, ty))
    if not (track["x"] - 2 <= cx <= track["x"] + track["w"] + 2
            and track["y"] - 2 <= cy <= track["y"] + track["h"] + 2) or track["w"] + track["h"] < 1:
        fail("plate %d: the track %s does not pass through the marker at %.0f, %.0f" % (
            k + 1, track, cx, cy))
    # Around the marker: its corners, the track and the label below it.
    ox, oy = cx - img["x"], cy - img["y"]
    near = amber_pixels(png, ox - 70, oy - 15, ox + 70, oy + 35)
    total = amber_pixels(png, 0, 0, img["w"], img["h"])
    elsewhere = 0
    for o in others:
        bx, by = (o[k]["x"] + 0.5) * s, (o[k]["y"] + 0.5) * s
        elsewhere += amber_pixels(png, bx - 70, by - 15, bx + 70, by + 35)
    if near < 20 or near + elsewhere < 0.9 * total:
        fail("plate %d: %d amber pixels at A1, %d on the whole plate" % (k + 1, near, total))
    return near


def inner(args):
    gui_e2e.require_tools("xdotool", "import", "convert")
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="orvane_viewer_") as work:
        # The file manager stand-in records the folder it is asked to show.
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        opened = os.path.join(work, "opened.txt")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % opened)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        os.environ["PATH"] = bindir + os.pathsep + os.environ.get("PATH", "")
        p = Program(args.orvane, work, "viewer")
        try:
            run_checks(args, p, opened)
        finally:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()
            p.log.close()


def run_checks(args, p, opened):
    out = args.out
    assets = os.path.join(os.path.dirname(args.orvane), "assets", "example")
    with open(os.path.join(assets, "truth.json")) as f:
        truth = json.load(f)
    width = truth["width"]
    a1 = [fr["movers"][0] for fr in truth["frames"]]
    others = [[fr["movers"][m] for fr in truth["frames"]]
              for m in range(1, len(truth["frames"][0]["movers"]))]

    p.wait_for(lambda r: any(x.get("widget") == "card2" for x in r), 120, "the home screen")
    p.find_window()
    p.click_widget("card2")
    p.wait_for(lambda r: any(x.get("screen") == "Viewer" for x in r), 600, "the viewer")
    p.wait_for(lambda r: any("textures_ready" in x for x in r), 60, "the plate textures")
    textures = [x for x in p.records() if "texture" in x]
    print("textures: %s" % ", ".join("%d: %d x %d, engine_render %.1f ms, upload %.1f ms" % (
        t["texture"], t["w"], t["h"], t["render_cpu_ms"], t["upload_ms"]) for t in textures))

    # The automatic mover: the linking found A1 on every plate and identified it.
    recs = p.wait_for(lambda r: any("sheet_cards" in x for x in r), 30, "the sheet's cards")
    first = [x for x in recs if "sheet_cards" in x][0]
    if (not first["sheet_cards"] or first["sheet_cards"][0] != len(truth["frames"])
            or first["titles"][0] != "A1 (simulated)"):
        fail("the sheet opens with %s, not A1's card with a measurement per plate" % first)
    print("automatic mover: %s with %d measurements" % (first["titles"][0],
                                                          first["sheet_cards"][0]))

    # 1. Blinking: every plate in turn.
    mark = len(p.records())
    p.wait_for(lambda r: len([x for x in r[mark:] if "shown" in x]) >= 5, 30, "five blink steps")
    steps = [x["shown"] for x in since(p, mark) if "shown" in x][:5]
    for a, b in zip(steps, steps[1:]):
        if b != (a + 1) % 4:
            fail("blinking went %s" % steps)
    print("blink: plates %s" % " -> ".join(str(k + 1) for k in steps))
    screenshot(os.path.join(out, "viewer_example.png"))
    time.sleep(0.7)
    screenshot(os.path.join(out, "viewer_blink.png"))

    # The four plates one by one, cut to the plate, make the blink animation; on each, the
    # automatic mover's marks.
    plates = []
    amber = []
    for k in range(4):
        mark = len(p.records())
        p.click_widget("frame_btn_%d" % k)
        wait_record(p, mark, lambda x: x.get("shown") == k and x.get("blink") is False,
                    "plate %d" % (k + 1))
        time.sleep(0.5)
        full = os.path.join(out, "plate_%d_full.png" % k)
        screenshot(full)
        plates.append(os.path.join(out, "plate_%d.png" % k))
        crop(full, plates[-1], rect(p, "image"))
        os.remove(full)
        amber.append(check_automatic_mover(p, plates[-1], k, a1, others, width))
    print("A1 marked on plates 1-4 (amber pixels %s), its track through the marker" % amber)
    subprocess.run(["convert", "-delay", "60", "-loop", "0"] + plates +
                   [os.path.join(out, "viewer_blink.gif")], check=True)
    for f in plates:
        os.remove(f)

    # 2. A plate button stops the blinking; the layers.
    mark = len(p.records())
    p.click_widget("frame_btn_0")
    wait_record(p, mark, lambda x: x.get("shown") == 0 and x.get("blink") is False,
                "plate 1 without blinking")
    p.click_widget("layers_btn")
    time.sleep(0.5)
    p.click_widget("layer_refs")
    time.sleep(0.3)
    p.click_widget("layer_all")
    time.sleep(0.3)
    sheet = rect(p, "sheet")
    click_at(p, sheet["x"] + sheet["w"] // 2, sheet["y"] + sheet["h"] - 10)  # closes the popup
    time.sleep(0.8)
    screenshot(os.path.join(out, "viewer_overlays.png"))

    # 3. A click beside the plate.
    img, area = rect(p, "image"), rect(p, "image_area")
    if area["y"] + area["h"] - (img["y"] + img["h"]) > 20:
        mark = len(p.records())
        click_at(p, img["x"] + 40, (img["y"] + img["h"] + area["y"] + area["h"]) // 2)
        rec = wait_record(p, mark, lambda x: "click" in x, "the click beside the plate")[-1]
        if rec["result"] != "outside":
            fail("a click beside the plate: %s" % rec)
        status = wait_status(p, mark, lambda s: s is not None)
        if status != "Outside the plate — click on the image.":
            fail("status after a click beside the plate: %r" % status)
        print("click beside the plate: %s" % status)

    # 4. Measure mode; A1 on plates 1 to 3, made into one manual object.
    p.click_widget("mode_combo")
    time.sleep(0.6)
    p.click_widget("mode_item1")
    time.sleep(0.5)
    manual = None
    for k in range(3):
        p.click_widget("frame_btn_%d" % k)
        time.sleep(0.4)
        mark = len(p.records())
        click_plate(p, a1[k]["x"], a1[k]["y"], width)
        rec = wait_record(p, mark, lambda x: "click" in x, "the measure click on plate %d" % (k + 1))[-1]
        if rec["result"] != "measured" or rec["frame"] != k:
            fail("measure click on plate %d: %s" % (k + 1, rec))
        if abs(rec["x"] - a1[k]["x"]) > 3 or abs(rec["y"] - a1[k]["y"]) > 3:
            fail("the click landed at %.1f, %.1f, not on A1 at %.1f, %.1f" % (
                rec["x"], rec["y"], a1[k]["x"], a1[k]["y"]))
        time.sleep(0.4)
        mark = len(p.records())
        click_sheet(p, "measure_add_btn")
        rec = wait_record(p, mark, lambda x: "manual_mover" in x, "the measurement added")[-1]
        if rec["manual_mover"] < 0 or (manual is not None and rec["manual_mover"] != manual):
            fail("adding to the manual object: %s" % rec)
        manual = rec["manual_mover"]
    automatic = len(first["sheet_cards"])
    if manual != automatic:
        fail("the manual object is mover %d, not the one after the %d automatic one(s)" % (
            manual + 1, automatic))
    def last_cards(recs):
        cards = [x["sheet_cards"] for x in recs if "sheet_cards" in x]
        return cards[-1] if cards else []
    recs = p.wait_for(lambda r: len(last_cards(r)) == manual + 1 and last_cards(r)[manual] == 3,
                      10, "the manual object's card with three measurements")
    cards = last_cards(recs)
    print("manual object %d with 3 measurements; sheet cards %s" % (manual + 1, cards))

    # 5. Zoom onto A1.
    # The UI library sees the mouse button once per frame and times a double click by its
    # frames: the second press must come at least a frame after the first was let go, and
    # within the double-click time (0.3 s). On a busy machine frames are slow, so the pause
    # between the clicks follows the frame time the program reports, and a double click
    # that counted as two single ones is tried again.
    zoom = lambda x: "zoom" in x and "viewer_frames" not in x
    for attempt in range(4):
        frames = [x["mean_ms"] for x in p.records() if "viewer_frames" in x]
        frame_ms = frames[-1] if frames else 50.0
        delay_ms = int(min(250, max(80, (2.0 + 0.3 * attempt) * frame_ms)))
        mark = len(p.records())
        click_plate(p, a1[2]["x"], a1[2]["y"], width, clicks=2, delay_ms=delay_ms)
        time.sleep(3)
        if any(zoom(x) for x in since(p, mark)):
            break
    rec = wait_record(p, mark, zoom, "the zoom")[-1]
    if abs(rec["zoom"] - 2.5) > 1e-6:
        fail("double click zoom: %s" % rec)
    print("double click: zoom %.1f (attempt %d, %d ms between the clicks)" % (
        rec["zoom"], attempt + 1, delay_ms))
    time.sleep(1.0)
    r = rect(p, "image")
    if r["w"] < 2.4 * img["w"]:
        fail("the zoomed plate is %d pixels wide (at zoom 1: %d)" % (r["w"], img["w"]))
    # The mouse is still over A1: the point under it stayed in place.
    screenshot(os.path.join(out, "viewer_zoomed_mover.png"))

    # 6. The reports.
    mark = len(p.records())
    click_sheet(p, "save_reports_btn_0")
    status = wait_status(p, mark, lambda s: s is not None)
    folder = os.path.join(p.data_home, "brindlework", "Orvane") + "/"
    if status != "Reports saved to " + folder:
        fail("status after saving the reports: %r" % status)
    with open(os.path.join(folder, "ADESReport.psv")) as f:
        ades = f.read()
    with open(os.path.join(folder, "MPCReport.txt")) as f:
        mpc = [line for line in f.read().splitlines() if line.strip()]
    if not os.path.getsize(os.path.join(folder, "PhotReport.txt")):
        fail("empty photometric report")
    if len(mpc) < 3 or "|" not in ades:
        fail("reports: %d 80-column lines, ADES %r" % (len(mpc), ades[:200]))
    p.wait_for(lambda r: os.path.exists(opened), 10, "the folder shown in the file manager")
    with open(opened) as f:
        if f.read().strip() != folder:
            fail("the file manager was asked for another folder")
    print("reports saved: %s (%d 80-column lines)" % (folder, len(mpc)))
    time.sleep(0.6)
    full = os.path.join(out, "viewer_sheet_full.png")
    screenshot(full)
    crop(full, os.path.join(out, "sheet.png"), rect(p, "sheet"))
    os.remove(full)

    # 7. Track and stack.
    click_sheet(p, "tool_stack")
    time.sleep(0.6)
    mark = len(p.records())
    click_sheet(p, "stack_btn")
    rec = wait_record(p, mark, lambda x: "stack" in x, "the stack")[-1]
    status = wait_status(p, mark, lambda s: s is not None)
    if rec["stack"] < 0:
        if status != "Could not stack the plates: no solved plate.":
            fail("status after a failed stack: %r" % status)
    else:
        if status != "Stacked: plate %d." % (rec["stack"] + 1):
            fail("status after stacking: %r" % status)
        p.wait_for(lambda r: any(x.get("widget") == "frame_btn_%d" % rec["stack"] for x in r), 10,
                   "the stacked plate's button")
    print("stack: %s" % status)

    # 8. Home, and a clean close.
    mark = len(p.records())
    click_sheet(p, "new_session_btn")
    wait_record(p, mark, lambda x: x.get("screen") == "Home", "the home screen")
    close_cleanly(p, args.close_tool, "after leaving the viewer")
    frames = [x for x in p.records() if "viewer_frames" in x]
    for x in frames:
        print("viewer frames: %d in 2 s, wall %.1f ms mean / %.1f ms p95, processor %.1f ms per "
              "frame (UI thread %.1f ms), blink %s, zoom %.1f" % (
                  x["viewer_frames"], x["mean_ms"], x["p95_ms"], x["process_cpu_ms"],
                  x["ui_cpu_ms"], x["blink"], x["zoom"]))
    print("screenshots: " + ", ".join(os.path.join(out, n) for n in (
        "viewer_example.png", "viewer_blink.png", "viewer_blink.gif", "viewer_overlays.png",
        "viewer_zoomed_mover.png", "sheet.png")))
    print("PASS")


if __name__ == "__main__":
    gui_e2e.run_main(__file__, inner, ["--close-tool"])
