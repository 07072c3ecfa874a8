#!/usr/bin/env python3
"""End-to-end test of the online services in the window program.

Every service host points at the local HTTPS server of the network tests
(tests/net/mirror_server.py, "services" behaviour: SkyBoT, VizieR, SIMBAD and the MPC as
recorded answers). Under its own X server it opens the example and checks through the
program's trace file (ORVANE_TRACE):
  1. the movers are named from SkyBoT's answer (identify_results.png), and the time the
     step "Identification" took;
  2. an identify click on the plate asks the four services; the card shows the asteroid with
     a row per answer (inspector.png); time from the click to the answer shown;
  3. with the server holding its answers, a second click and the card's close button: the
     lookup ends (time from the click on the close button to the end of the lookup);
  4. "SUBMIT TO MPC" opens the dialog, which refuses the example's measurements
     (submit_dialog.png); nothing is posted;
  5. the window closes cleanly;
then, with a simulated night of the user's own (no pointing in the headers, dropped onto the
window):
  6. the run asks for the field centre; "M42" is found by name through Sesame
     (center_dialog.png); the true centre is typed instead and CONTINUE runs the session;
  7. the ADES report is submitted in test mode with a double click on the button: one post,
     the MPC's answer shown (submit_answer.png), time from the click to the answer; then for
     real, once: a second click sends nothing and says so.
Exit code 77 (skipped) only when Xvfb is not installed.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

import gui_e2e
from gui_e2e import Program, close_cleanly, fail, screenshot
from gui_viewer_e2e import click_sheet, rect

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net", "mirror_server.py")


def start_server(work):
    state = os.path.join(work, "server")
    os.makedirs(state)
    proc = subprocess.Popen([sys.executable, SERVER, state])
    end = time.monotonic() + 30
    while not os.path.exists(os.path.join(state, "ports")):
        if time.monotonic() > end or proc.poll() is not None:
            fail("the local server did not start")
        time.sleep(0.05)
    ports = {}
    with open(os.path.join(state, "ports")) as f:
        for line in f:
            mode, port = line.split()
            ports[mode] = int(port)
    host = "127.0.0.1:%d" % ports["services"]
    for var in ("ORVANE_SKYBOT_HOST", "ORVANE_TAP_HOST", "ORVANE_SESAME_HOST",
                "ORVANE_VIZIER_MIRRORS", "ORVANE_MPC_HOST"):
        os.environ[var] = host
    os.environ["ORVANE_CURL_CACERT"] = os.path.join(state, "cert.pem")
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1"
    return proc, state


def wait_fast(p, predicate, timeout, what, mark=0):
    """Polls the trace (from record `mark` on) every 10 ms; returns (matching record, seconds
    since the call)."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        for r in p.records()[mark:]:
            if predicate(r):
                return r, time.monotonic() - t0
        if p.proc.poll() is not None:
            fail("orvane ended while waiting for " + what)
        time.sleep(0.01)
    fail("timed out waiting for " + what)


def xdo(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def type_into(p, name, text):
    """Clicks into a text field, replaces its text and confirms with Return."""
    click_widget_now(p, name)
    for combo in ("ctrl+a", None):
        if combo:
            xdo("keydown", combo)
            time.sleep(0.15)
            xdo("keyup", combo)
            time.sleep(0.1)
    xdo("type", "--delay", 60, "--", text)
    time.sleep(0.3)


def posts(state):
    return len([f for f in os.listdir(state) if f.startswith("post_") and f.endswith(".bin")])


def click_widget_now(p, name):
    """Moves onto the control first, then clicks; returns the time of the click."""
    r = rect(p, name)
    subprocess.run(["xdotool", "mousemove", "--window", p.window, str(r["x"] + r["w"] // 2),
                    str(r["y"] + r["h"] // 2)], check=True)
    time.sleep(0.4)
    t = time.monotonic()
    subprocess.run(["xdotool", "click", "1"], check=True)
    return t


def inner(args):
    gui_e2e.require_tools("xdotool", "import", "curl", "openssl")
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="orvane_online_") as work:
        server, state = start_server(work)
        try:
            for name, checks in (("online", run_checks), ("own", run_own_night)):
                p = Program(args.orvane, work, name)
                try:
                    checks(args, p, state, work)
                finally:
                    if p.proc.poll() is None:
                        p.proc.kill()
                        p.proc.wait()
                    p.log.close()
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait()
        print("PASS")


def run_checks(args, p, state, work):
    out = args.out
    p.wait_for(lambda r: any(x.get("widget") == "card2" for x in r), 120, "the home screen")
    p.find_window()
    p.click_widget("card2")

    # 1. Identification from SkyBoT.
    wait_fast(p, lambda x: x.get("step") == 4 and x.get("status") == "running", 600,
              "the step Identification")
    t_start = time.monotonic()
    step, _ = wait_fast(p, lambda x: x.get("step") == 4 and x.get("status") in ("done", "failed"),
                        300, "the end of the identification")
    identify_s = time.monotonic() - t_start
    if step["status"] != "done":
        fail("identification: %s" % step)
    p.wait_for(lambda r: any(x.get("screen") == "Viewer" for x in r), 120, "the viewer")
    recs = p.wait_for(lambda r: any("sheet_cards" in x for x in r), 30, "the sheet's cards")
    titles = [x for x in recs if "sheet_cards" in x][-1]["titles"]
    if not titles or "G!kun||'homdima" not in titles[0]:
        fail("the movers were not named from SkyBoT: %s" % titles)
    print("identification: %s in %.2f s (step Identification, trace polled every 10 ms)" % (
        titles[0], identify_s))
    time.sleep(1.0)
    screenshot(os.path.join(out, "identify_results.png"))

    # 2. An identify click on the first plate.
    p.click_widget("frame_btn_0")
    time.sleep(0.5)
    r = rect(p, "image")
    x, y = r["x"] + r["w"] // 3, r["y"] + r["h"] // 3
    subprocess.run(["xdotool", "mousemove", "--window", p.window, str(x), str(y)], check=True)
    time.sleep(0.4)
    mark = len(p.records())
    t0 = time.monotonic()
    subprocess.run(["xdotool", "click", "1"], check=True)
    ask, _ = wait_fast(p, lambda x: "inspect" in x, 60, "the identify click", mark)
    n = ask["inspect"]
    done, _ = wait_fast(p, lambda x: x.get("inspected") == n, 120, "the inspector's answer")
    answer_s = time.monotonic() - t0
    print("inspector: click to answer shown %.0f ms in the program, %.0f ms from the mouse click "
          "(four services, local server)" % (done["t_ms"] - ask["t_ms"], answer_s * 1000))
    time.sleep(1.0)
    screenshot(os.path.join(out, "inspector.png"))

    # 3. The server holds its answers; the card is closed while the lookup waits.
    hold = os.path.join(state, "hold")
    open(hold, "w").close()
    try:
        mark = len(p.records())
        subprocess.run(["xdotool", "mousemove", "--window", p.window, str(x + 40), str(y + 30)],
                       check=True)
        time.sleep(0.4)
        subprocess.run(["xdotool", "click", "1"], check=True)
        ask, _ = wait_fast(p, lambda x: "inspect" in x, 60, "the second click", mark)
        m = ask["inspect"]
        time.sleep(1.0)
        screenshot(os.path.join(out, "inspector_busy.png"))
        t_close = click_widget_now(p, "inspector_close")
        end, _ = wait_fast(p, lambda x: x.get("inspect_end") == m, 30, "the end of the lookup")
        seen_ms = (time.monotonic() - t_close) * 1000
        closed, _ = wait_fast(p, lambda x: x.get("inspector_closed") == m, 5, "the card closed")
        if any(x.get("inspected") == m for x in p.records()):
            fail("the closed card's lookup was shown")
        print("inspector: card closed to lookup ended %d ms in the program (goal <= 100 ms); "
              "%.0f ms from the mouse click" % (end["t_ms"] - closed["t_ms"], seen_ms))
    finally:
        os.remove(hold)

    # 4. The submission dialog refuses the example.
    mark = len(p.records())
    posts_before = len([f for f in os.listdir(state) if f.startswith("post_")])
    click_sheet(p, "submit_btn_0")
    p.wait_for(lambda r: any(x.get("widget") == "mpc_submit" for x in r), 30, "the dialog")
    time.sleep(1.0)
    screenshot(os.path.join(out, "submit_dialog.png"))
    click_widget_now(p, "mpc_submit")  # disabled for example data
    time.sleep(1.0)
    if any("submit_test" in x or "submit_real" in x for x in p.records()[mark:]):
        fail("the example's measurements were submitted")
    if len([f for f in os.listdir(state) if f.startswith("post_")]) != posts_before:
        fail("something was posted")
    click_widget_now(p, "mpc_close")
    time.sleep(0.5)
    print("submission dialog: the example cannot be submitted")
    close_cleanly(p, args.close_tool, "after the online checks")


def run_own_night(args, p, state, work):
    out = args.out
    night = os.path.join(work, "night")
    sim = os.path.join(os.path.dirname(args.orvane), "orvane-sim")
    scenario = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                            "scenarios", "fast_mover.scn")
    subprocess.run([sim, scenario, night], check=True, stdout=subprocess.DEVNULL)
    files = sorted(os.path.join(night, f) for f in os.listdir(night)
                   if f.endswith(".fits") or f.endswith(".tsv") or f.endswith(".cfg"))
    p.wait_for(lambda r: any(x.get("widget") == "card2" for x in r), 120, "the home screen")
    p.find_window()
    r = rect(p, "card2")
    subprocess.run([args.drop_tool, p.window, str(r["x"] + 40), str(r["y"] + 40)] + files,
                   check=True)

    # 6. No centre in the headers: the dialog; a name search; the true centre typed.
    p.wait_for(lambda r: any(x.get("widget") == "center_search" for x in r), 300,
               "the field-centre dialog")
    time.sleep(0.5)
    # A click or key lost to a slow frame is tried again, as a user would.
    for attempt in range(3):
        type_into(p, "center_name", "M42")
        mark = len(p.records())
        t0 = click_widget_now(p, "center_search")
        started = time.monotonic()
        while time.monotonic() - started < 5:
            if any("resolve" in x for x in p.records()[mark:]):
                break
            time.sleep(0.05)
        else:
            continue
        break
    res, _ = wait_fast(p, lambda x: "resolved" in x, 60, "the name resolution", mark)
    end, _ = wait_fast(p, lambda x: "resolve_end" in x, 5, "the name resolution", mark)
    start, _ = wait_fast(p, lambda x: "resolve" in x, 5, "the name resolution", mark)
    if res["resolved"] != "found":
        fail("M42: %s" % res)
    print("name resolution: M42 %s in %d ms in the program, %.0f ms from the mouse click" % (
        res["resolved"], end["t_ms"] - start["t_ms"], (time.monotonic() - t0) * 1000))
    time.sleep(1.0)
    screenshot(os.path.join(out, "center_dialog.png"))
    type_into(p, "center_ra", "14 20 00")
    type_into(p, "center_dec", "-05 10 00")
    click_widget_now(p, "center_continue")
    p.wait_for(lambda r: any(x.get("screen") == "Viewer" for x in r), 600, "the viewer")
    p.wait_for(lambda r: any("sheet_cards" in x and x["sheet_cards"] for x in r), 60,
               "a mover's card")

    # 7. Test mode, double click: one post, the answer shown.
    click_sheet(p, "submit_btn_0")
    p.wait_for(lambda r: any(x.get("widget") == "mpc_email" for x in r), 30, "the dialog")
    time.sleep(0.5)
    type_into(p, "mpc_email", "observer@example.pt")
    before = posts(state)
    mark = len(p.records())
    rr = rect(p, "mpc_submit")
    xdo("mousemove", "--window", p.window, rr["x"] + rr["w"] // 2, rr["y"] + rr["h"] // 2)
    time.sleep(0.4)
    t0 = time.monotonic()
    xdo("click", "--repeat", 2, "--delay", 40, 1)
    done, _ = wait_fast(p, lambda x: "submitted" in x, 90, "the MPC's answer", mark)
    seen_ms = (time.monotonic() - t0) * 1000
    start, _ = wait_fast(p, lambda x: "submit_test" in x, 5, "the submission", mark)
    time.sleep(1.5)
    if done["submitted"] != 1 or posts(state) != before + 1:
        fail("test submission: %s, %d posts" % (done, posts(state) - before))
    print("submission (test mode, double click): one post, answer shown %d ms after the click "
          "in the program, %.0f ms from the mouse click" % (done["t_ms"] - start["t_ms"], seen_ms))
    screenshot(os.path.join(out, "submit_answer.png"))

    # For real, then once more: the second is refused without a post.
    click_widget_now(p, "mpc_test")
    time.sleep(0.5)
    for attempt in range(2):
        mark = len(p.records())
        click_widget_now(p, "mpc_submit")
        done, _ = wait_fast(p, lambda x: "submitted" in x, 90, "the MPC's answer", mark)
        if done["submitted"] != (1 if attempt == 0 else 0):
            fail("real submission %d: %s" % (attempt + 1, done))
        time.sleep(0.5)
    if posts(state) != before + 2:
        fail("%d posts for one test and one real submission" % (posts(state) - before))
    print("submission for real: sent once, the second click refused")
    click_widget_now(p, "mpc_close")
    time.sleep(0.5)
    close_cleanly(p, args.close_tool, "after the submission")


if __name__ == "__main__":
    import gui_e2e
    gui_e2e.run_main(__file__, inner, ["--close-tool", "--drop-tool"])
