#!/usr/bin/env python3
"""End-to-end test of the settings window, the file browser and dropped files.

Under its own X server (xvfb-run, 1440x900x24, software OpenGL), with a private
per-user folder and a private HOME holding the example data set and a few
awkward entries (hidden, broken link, a name that is not UTF-8, a picture):
  A. settings: a number is changed, a value out of range and one that is not a
     number are refused (the setting keeps its value) and the row is restored;
     a choice is changed; two equipment profiles are saved (one with a "/" in
     its name) and the first is switched back to; Portuguese is chosen;
  B. a restart remembers the language and the current profile; the window is
     shown in Portuguese, then English is chosen again; the output folder is
     chosen in the browser's folder mode;
  C. "Open my images" opens the browser in HOME, which goes into the example
     folder and opens its four images with Ctrl+click: a session starts with them;
  D. files are dropped onto the window through XDND: a folder with a picture is
     refused with a message and nothing starts; then the example's images (one
     copy with a non-UTF-8 name), its catalogue and .cfg start a session.
Screenshots go into --out. Exit code 77 (skipped) only when Xvfb is missing.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_e2e  # noqa: E402
from gui_e2e import (Program, check_clean_log, fail, in_temporary_folder,  # noqa: E402
                     run_main, screenshot, steps_of)

NON_UTF8 = b"caf\xe9.fits"


def widget(p, name, timeout=20):
    recs = p.wait_for(lambda r: any(x.get("widget") == name for x in r), timeout, name)
    return [x for x in recs if x.get("widget") == name][-1]


def xdo(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def key(combo):
    # The window samples the keys once a frame: hold them for a few frames.
    xdo("keydown", combo)
    time.sleep(0.15)
    xdo("keyup", combo)
    time.sleep(0.1)


def click(p, name, double=False, ctrl=False, delay_ms=120):
    time.sleep(0.4)  # the frames after the last action place the controls anew
    r = widget(p, name)
    xdo("mousemove", "--window", p.window, r["x"] + min(r["w"] // 2, 60), r["y"] + r["h"] // 2)
    time.sleep(0.25)  # a few frames, so that the hover is seen
    if ctrl:
        xdo("keydown", "ctrl")
        time.sleep(0.15)
    if double:
        xdo("click", "--repeat", 2, "--delay", delay_ms, 1)
    else:
        xdo("click", 1)
    if ctrl:
        time.sleep(0.15)
        xdo("keyup", "ctrl")
    time.sleep(0.25)


def type_into(p, name, text):
    click(p, name)
    key("ctrl+a")
    xdo("type", "--delay", 60, "--", text)
    key("Return")


def has(p, pred):
    return any(pred(r) for r in p.records())


def wait_record(p, pred, what, timeout=20):
    p.wait_for(lambda rs: any(pred(r) for r in rs), timeout, what)


def settings_of(p, key):
    return [r["value"] for r in p.records() if r.get("setting") == key]


def scroll_settings(p, clicks):
    r = widget(p, "settings_window")
    xdo("mousemove", "--window", p.window, r["x"] + r["w"] // 2, r["y"] + r["h"] // 2)
    time.sleep(0.2)
    xdo("click", "--repeat", clicks, "--delay", 30, 5)
    time.sleep(0.6)  # the controls' new places reach the trace


def close_settings(p):
    r = widget(p, "settings_window")
    xdo("mousemove", "--window", p.window, r["x"] + r["w"] - 18, r["y"] + 14)
    time.sleep(0.25)
    xdo("click", 1)
    time.sleep(0.4)


def close_program(p, close_tool):
    subprocess.run([close_tool, p.window], check=True)
    try:
        code = p.proc.wait(timeout=120)  # only tells a hang from a loaded machine
    except subprocess.TimeoutExpired:
        fail("orvane did not close")
    if code != 0:
        fail("exit code %d" % code)
    check_clean_log(p)


def start(args, work, programs, name, data):
    p = Program(args.orvane, work, name, data_home=data)
    programs.append(p)
    widget(p, "settings_button", 120)
    p.find_window()
    time.sleep(0.5)
    return p


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def part_settings(args, work, programs, data):
    p = start(args, work, programs, "settings", data)
    click(p, "settings_button")
    widget(p, "field:focal_length_mm")

    # A number.
    type_into(p, "field:focal_length_mm", "2450")
    wait_record(p, lambda r: r.get("setting") == "focal_length_mm" and r["value"] == "2450",
                "focal length 2450")
    # Out of range (0 ... 1000): nothing is stored, the row says why.
    type_into(p, "field:gain", "-3")
    wait_record(p, lambda r: r.get("invalid") == "gain" and r["message"] == "out of range",
                "out of range")
    # Not a number (the partial texts "1" and "12" are out of range: 100 ... 10000000).
    type_into(p, "field:saturation", "12x")
    wait_record(p, lambda r: r.get("invalid") == "saturation" and r["message"] == "not a number",
                "not a number")
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "settings_invalid.png"))
    for key in ("gain", "saturation"):
        if settings_of(p, key):
            fail("an invalid text was stored under %s: %s" % (key, settings_of(p, key)))
    click(p, "restore:gain")
    wait_record(p, lambda r: r.get("setting") == "gain" and r["value"] == "0",
                "the default of gain")

    # A choice.
    click(p, "field:time_reference")
    click(p, "option:time_reference:1")
    wait_record(p, lambda r: r.get("setting") == "time_reference" and r["value"] == "1",
                "time stamp Middle")

    # Two profiles; then back to the first.
    type_into(p, "profile_name", "C11 / ASI533")
    click(p, "save_profile")
    wait_record(p, lambda r: r.get("profile") == "C11 / ASI533" and r["event"] == "saved",
                "the first profile")
    type_into(p, "field:focal_length_mm", "530")
    type_into(p, "profile_name", "Refractor")
    click(p, "save_profile")
    wait_record(p, lambda r: r.get("profile") == "Refractor" and r["event"] == "saved",
                "the second profile")
    click(p, "profile:C11 / ASI533")
    wait_record(p, lambda r: r.get("profile") == "C11 / ASI533" and r["event"] == "applied"
                and r["focal_length_mm"] == "2450", "the switch back to the first profile")
    text = read(os.path.join(data, "brindlework", "Orvane", "profiles.txt"))
    expect = ("current\tC11 / ASI533\nC11 / ASI533\t2450\t0.0038\t0.0038\t0\tXXX\n"
              "Refractor\t530\t0.0038\t0.0038\t0\tXXX\n")
    if text != expect:
        fail("profiles.txt is %r, expected %r" % (text, expect))
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "settings_profiles.png"))

    # Portuguese, at once.
    click(p, "lang_combo")
    click(p, "lang:pt")
    wait_record(p, lambda r: r.get("language") == "pt", "Portuguese")
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "settings_pt.png"))
    if read(os.path.join(data, "brindlework", "Orvane", "lang.txt")) != "pt\n":
        fail("lang.txt does not hold pt")
    close_program(p, args.close_tool)


def part_remembered(args, work, programs, data):
    p = start(args, work, programs, "restart", data)
    recs = p.records()
    if not any(r.get("language") == "pt" for r in recs):
        fail("the language was not remembered")
    if not any(r.get("profile") == "C11 / ASI533" and r["event"] == "applied"
               and r["focal_length_mm"] == "2450" for r in recs):
        fail("the current profile was not applied at start-up")
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "home_pt.png"))
    click(p, "settings_button")
    widget(p, "lang_combo")
    click(p, "lang_combo")
    click(p, "lang:en")
    wait_record(p, lambda r: r.get("language") == "en", "English")
    if read(os.path.join(data, "brindlework", "Orvane", "lang.txt")) != "en\n":
        fail("lang.txt does not hold en")
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "settings_en.png"))

    # The output folder: the browser in folder mode, over the settings window;
    # "Use folder" with nothing selected gives the folder on show.
    scroll_settings(p, 60)
    screenshot(os.path.join(args.out, "settings_bottom.png"))
    click(p, "choose_folder")
    wait_record(p, lambda r: r.get("browser") == "open", "the folder browser")
    widget(p, "entry:plates")
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "browser_folder.png"))
    if has(p, lambda r: r.get("widget") == "entry:picture.png"):
        fail("the folder browser lists a file")
    click(p, "browser_open")
    wait_record(p, lambda r: r.get("browser") == "chosen", "the chosen folder")
    chosen = [r for r in p.records() if r.get("browser") == "chosen"][-1]["paths"]
    if chosen != [os.environ["HOME"]]:
        fail("the folder browser chose %s" % chosen)
    close_settings(p)
    close_program(p, args.close_tool)


def part_browser(args, work, programs, data, home):
    p = start(args, work, programs, "browser", data)
    click(p, "card1")
    wait_record(p, lambda r: r.get("browser") == "open", "the browser")
    widget(p, "entry:example")
    time.sleep(0.5)
    screenshot(os.path.join(args.out, "browser_home.png"))
    names = {r["widget"][6:] for r in p.records() if r.get("widget", "").startswith("entry:")}
    for hidden in (".hidden", "broken"):
        if hidden in names:
            fail("the browser lists " + hidden)
    if "caf\ufffd.fits" not in names:
        fail("the file with a non-UTF-8 name is not listed: %s" % sorted(names))

    def shown(folder):
        return lambda r: r.get("browser") == "folder" and r["folder"] == folder

    def open_folder(name, folder):
        # Two clicks that fall into one frame of a busy machine are one click:
        # a user would double-click again, a little slower (the double-click
        # time is 0.3 s).
        for delay_ms in (120, 200, 260, 160, 280):
            click(p, "entry:" + name, double=True, delay_ms=delay_ms)
            end = time.monotonic() + 5
            while time.monotonic() < end:
                if has(p, shown(folder)):
                    return
                time.sleep(0.1)
        fail("double-clicking %s did not open %s" % (name, folder))

    click(p, "browser_up")
    wait_record(p, shown(os.path.dirname(home)), "the folder above HOME")
    open_folder(os.path.basename(home), home)
    open_folder("example", os.path.join(home, "example"))
    widget(p, "entry:frame_04.fits")
    click(p, "entry:frame_01.fits")
    for n in (2, 3, 4):
        click(p, "entry:frame_%02d.fits" % n, ctrl=True)
    time.sleep(0.3)
    screenshot(os.path.join(args.out, "browser_example.png"))
    click(p, "browser_open")
    wait_record(p, lambda r: r.get("browser") == "chosen", "the chosen files")
    chosen = [r for r in p.records() if r.get("browser") == "chosen"][-1]["paths"]
    if [os.path.basename(x) for x in chosen] != ["frame_%02d.fits" % n for n in (1, 2, 3, 4)]:
        fail("the browser chose %s" % chosen)
    wait_record(p, lambda r: r.get("step") == 0 and r["status"] == "done", "the images step")
    step0 = steps_of(p.records())[0]
    if step0["text"] != "4 images":
        fail("step 0 says %r" % step0["text"])
    close_program(p, args.close_tool)


def drop(args, p, paths):
    r = widget(p, "card2")
    subprocess.run([args.drop_tool, p.window, str(r["x"] + 40), str(r["y"] + 40)] + paths,
                   check=True)


def part_drops(args, work, programs, data, home, example):
    p = start(args, work, programs, "drops", data)
    junk = os.path.join(home, "picture.png")
    drop(args, p, [os.path.join(example, "frame_01.fits"), os.path.join(home, "plates"), junk])
    wait_record(p, lambda r: "refused" in r, "the refusal of a folder")
    refused = [r for r in p.records() if "refused" in r][-1]["refused"]
    if "plates is a folder" not in refused:
        fail("refusal text: %r" % refused)
    time.sleep(0.6)
    screenshot(os.path.join(args.out, "drop_refused.png"))
    if has(p, lambda r: r.get("screen") == "Session"):
        fail("a refused drop started a session")
    drop(args, p, [junk])
    p.wait_for(lambda rs: len([r for r in rs if "refused" in r]) >= 2, 20, "the second refusal")
    refused = [r for r in p.records() if "refused" in r][-1]["refused"]
    if "picture.png is not a FITS or SBIG image" not in refused:
        fail("refusal text: %r" % refused)

    odd = os.path.join(os.fsencode(home), NON_UTF8)
    shutil.copy(os.path.join(example, "frame_04.fits"), odd)
    files = [os.path.join(example, n) for n in
             ("frame_01.fits", "frame_02.fits", "frame_03.fits", "catalog.tsv", "example.cfg")]
    drop(args, p, files + [os.fsdecode(odd)])
    p.wait_for(lambda rs: any(r.get("screen") == "Session" for r in rs), 20, "the session screen")
    wait_record(p, lambda r: r.get("step") == 0 and r["status"] == "done", "the images step")
    steps = steps_of(p.records())
    if steps[0]["text"] != "4 images":
        fail("step 0 says %r" % steps[0]["text"])
    wait_record(p, lambda r: r.get("step") == 1 and r["status"] in ("done", "failed"),
                "the catalogue step")
    if steps_of(p.records())[1]["text"] != "catalog.tsv":
        fail("the dropped catalogue was not used: %r" % steps_of(p.records())[1])
    close_program(p, args.close_tool)


def inner(args):
    gui_e2e.require_tools("xdotool", "import")
    os.makedirs(args.out, exist_ok=True)
    in_temporary_folder("orvane_gui_settings_", lambda work, programs: run_checks(args, work,
                                                                                  programs))
    print("screenshots: " + ", ".join(os.path.join(args.out, n) for n in (
        "settings_invalid.png", "settings_profiles.png", "settings_pt.png", "home_pt.png",
        "settings_en.png", "settings_bottom.png", "browser_folder.png", "browser_home.png",
        "browser_example.png", "drop_refused.png")))
    print("PASS")


def run_checks(args, work, programs):
    example = os.path.join(os.path.dirname(os.path.abspath(args.orvane)), "assets", "example")
    if not os.path.isfile(os.path.join(example, "frame_04.fits")):
        fail("no example data set beside the program: " + example)
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "plates"))
    os.symlink(example, os.path.join(home, "example"))
    os.symlink(os.path.join(home, "nowhere"), os.path.join(home, "broken"))
    for name in (".hidden", "picture.png"):
        with open(os.path.join(home, name), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + bytes(64))
    with open(os.path.join(os.fsencode(home), NON_UTF8), "wb") as f:
        f.write(b"SIMPLE  =                    T")
    os.environ["HOME"] = home
    data = os.path.join(work, "data")
    os.makedirs(data)

    part_settings(args, work, programs, data)
    part_remembered(args, work, programs, data)
    part_browser(args, work, programs, data, home)
    part_drops(args, work, programs, data, home, example)


if __name__ == "__main__":
    run_main(__file__, inner, ["--close-tool", "--drop-tool"])
