#!/usr/bin/env python3
"""Local stand-in for the web services, for the network tests.

Usage: mirror_server.py STATE_DIR

Makes a self-signed certificate for 127.0.0.1 in STATE_DIR, listens on one
ephemeral port per behaviour (all HTTPS except "plain"), writes
"<behaviour> <port>" lines to STATE_DIR/ports (complete when it appears) and
appends "<behaviour>\t<Host>\t<User-Agent>\t<path>" to STATE_DIR/requests.log for
every request. The "services" behaviours answer as SkyBoT, Sesame, VizieR and SIMBAD do (from
answers/, chosen by the path; "services_empty" with their answers for nothing found), and keep
every POST (a submission) as STATE_DIR/post_<n>.bin, its first line "<behaviour> <path>";
while a file STATE_DIR/hold exists they answer nothing. Runs until terminated or until the program that started it ends.
"""
import http.server
import itertools
import os
import ssl
import subprocess
import sys
import threading
import time

STATE = sys.argv[1]
CERT = os.path.join(STATE, "cert.pem")
KEY = os.path.join(STATE, "key.pem")
LOG_LOCK = threading.Lock()
FLAKY_LOCK = threading.Lock()
FLAKY_SEEN = {}
PORTS = {}
ANSWERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "answers")
POSTS = itertools.count(1)


def answer(name):
    with open(os.path.join(ANSWERS, name), "rb") as f:
        return f.read()


def service_answer(path, empty):
    """The recorded answer of the service that path names (the "services" modes)."""
    if path.startswith("/webservices/skybot/"):
        return answer("skybot_empty.txt" if empty else "skybot.txt")
    if "/nph-sesame/" in path:
        return answer("sesame_unknown.txt" if empty or "Nowhere" in path else "sesame.txt")
    if path.startswith("/viz-bin/asu-tsv"):
        if empty:
            return answer("vizier_empty.tsv")
        return answer("vsx.tsv" if "-source=B/vsx" in path else "gaia.tsv")
    if path.startswith("/simbad/sim-tap/"):
        return answer("simbad_empty.csv" if empty else "simbad.csv")
    return None

HTML_ERROR = (
    "<!DOCTYPE html>\n<html>\n<head><title>503 Service Unavailable</title></head>\n"
    "<body>\n<h1>Service Unavailable</h1>\n<p>The VizieR service is temporarily "
    "unable to answer your request because of maintenance downtime or capacity "
    "problems.</p>\n<p>Please try again later.</p>\n<hr>\n<address>httpd at "
    "mirror</address>\n</body>\n</html>\n"
)

ROWS = [
    "150.0012345\t+20.0054321\t-5.123\t-12.456\t14.2350\t14.6011\t13.7002\t1.2345\t0.0312\t0.0287\t0.0411\t0.0390\t1.012",
    "150.0123456\t+20.0165432\t12.001\t3.456\t15.1021\t15.5523\t14.5110\t0.4567\t0.0521\t0.0478\t0.0701\t0.0655\t0.998",
    "149.9934567\t+19.9876543\t-1.234\t-0.567\t13.0102\t13.3321\t12.5432\t2.3456\t0.0201\t0.0199\t0.0265\t0.0244\t1.101",
    "150.0245678\t+20.0287654\t0.456\t-7.890\t16.4451\t16.9912\t15.7723\t0.1234\t0.1102\t0.0987\t0.1456\t0.1321\t0.954",
    "149.9856789\t+19.9798765\t4.321\t2.109\t15.8843\t16.3012\t15.2897\t0.6789\t0.0789\t0.0701\t0.0998\t0.0913\t1.033",
    " 149.971234\t+20.0412345\t-2.468\t1.357\t17.0021\t17.5501\t16.3012\t\t0.1821\t0.1655\t0.2310\t0.2119\t",
    "150.0401234\t+19.9612345\t8.642\t-3.579\t12.3312\t12.6120\t11.8865\t3.2109\t0.0165\t0.0158\t0.0212\t0.0201\t1.210",
    "150.0512345\t+20.0523456\t-0.123\t0.456\t16.9987\t17.4410\t16.3321\t0.2222\t0.1345\t0.1222\t0.1788\t0.1654\t0.987",
]


def table(rows, request_line, agent, host):
    head = [
        "#",
        "#   VizieR Astronomical Server vizier.example",
        "#   In case of problem, please report to: cds-question@example.org",
        "#request: " + request_line,
        "#agent: " + agent,
        "#host: " + host,
        "#RESOURCE=yCat_1355",
        "#Name: I/355",
        "#Title: Gaia DR3 Part 1. Main source (Gaia Collaboration, 2022)",
        "",
        "RAJ2000\tDEJ2000\tpmRA\tpmDE\tGmag\tBPmag\tRPmag\tPlx\te_RA_ICRS\te_DE_ICRS\te_pmRA\te_pmDE\tRUWE",
        "deg\tdeg\tmas/yr\tmas/yr\tmag\tmag\tmag\tmas\tmas\tmas\tmas/yr\tmas/yr\t",
        "-----------\t-----------\t--------\t--------\t-------\t-------\t-------\t-------\t------\t------\t------\t------\t-----",
    ]
    return ("\n".join(head + rows) + "\n\n").encode()


# A captive portal's answer to any address: 200 with an indented page of its own.
PORTAL_PAGE = "<!DOCTYPE html>\n<html>\n  <head>\n    <title>Guest Wi-Fi</title>\n  </head>\n" + "".join(
    "    <p>Step %d: accept the terms of use to reach the internet.</p>\n" % i for i in range(1, 9)
) + "  </body>\n</html>\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def send(self, code, body, ctype="text/plain", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        """A submission: the body is kept as post_<n>.bin, the answer depends on the mode."""
        mode = self.server.mode
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        n = next(POSTS)
        with open(os.path.join(STATE, "post_%d.tmp" % n), "wb") as f:
            f.write(("%s %s\n" % (mode, self.path)).encode() + body)
        os.rename(os.path.join(STATE, "post_%d.tmp" % n), os.path.join(STATE, "post_%d.bin" % n))
        try:
            if mode.startswith("services"):
                self.send(200, answer("mpc_answer.txt"))
            elif mode == "slow":
                time.sleep(60)
            else:
                self.send(200, HTML_ERROR.encode(), "text/html")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def do_GET(self):
        mode = self.server.mode
        agent = self.headers.get("User-Agent", "")
        host = self.headers.get("Host", "")
        with LOG_LOCK:
            with open(os.path.join(STATE, "requests.log"), "a") as log:
                log.write("%s\t%s\t%s\t%s\n" % (mode, host, agent, self.path))
        try:
            if mode.startswith("services"):
                # While STATE_DIR/hold exists the services keep the caller waiting.
                for _ in range(600):
                    if not os.path.exists(os.path.join(STATE, "hold")):
                        break
                    time.sleep(0.1)
                body = service_answer(self.path, mode == "services_empty")
                if body is None:
                    self.send(404, HTML_ERROR.encode(), "text/html")
                else:
                    self.send(200, body)
            elif mode == "truncated":
                # Promises more than it sends, then hangs up.
                self.send_response(200)
                self.send_header("Content-Length", "5000")
                self.end_headers()
                self.wfile.write(answer("skybot.txt")[:150])
            elif mode in ("table", "plain"):
                self.send(200, table(ROWS, self.path, agent, host), "text/tab-separated-values")
            elif mode == "table4":
                self.send(200, table(ROWS[:4], self.path, agent, host))
            elif mode == "table5":
                self.send(200, table(ROWS[:5], self.path, agent, host))
            elif mode == "html":
                self.send(200, HTML_ERROR.encode(), "text/html")
            elif mode == "portal":
                self.send(200, PORTAL_PAGE.encode(), "text/html")
            elif mode == "notfound":
                self.send(404, HTML_ERROR.encode(), "text/html")
            elif mode == "short":
                self.send(200, b"ok\n")
            elif mode == "flaky":
                with FLAKY_LOCK:
                    # The first request for each path fails.
                    first = self.path not in FLAKY_SEEN
                    FLAKY_SEEN[self.path] = True
                if first:
                    self.send(503, HTML_ERROR.encode(), "text/html")
                else:
                    self.send(200, table(ROWS, self.path, agent, host))
            elif mode == "slow":
                time.sleep(60)
            elif mode == "redirect_http":
                self.send(302, b"moved\n", extra={
                    "Location": "http://127.0.0.1:%d/table" % PORTS["plain"]})
            elif mode == "redirect_https":
                self.send(302, b"moved\n", extra={
                    "Location": "https://127.0.0.1:%d/moved" % PORTS["table"]})
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, mode, context):
        self.mode = mode
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread.
        if self.context is not None:
            request.settimeout(10)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def main():
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", KEY, "-out", CERT,
         "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)

    modes = ["table", "table4", "table5", "html", "portal", "notfound", "short", "flaky", "slow",
             "redirect_http", "redirect_https", "plain", "services", "services_empty",
             "truncated"]
    servers = []
    for mode in modes:
        server = Server(mode, None if mode == "plain" else context)
        PORTS[mode] = server.server_address[1]
        servers.append(server)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    tmp = os.path.join(STATE, "ports.tmp")
    with open(tmp, "w") as f:
        for mode in modes:
            f.write("%s %d\n" % (mode, PORTS[mode]))
    os.rename(tmp, os.path.join(STATE, "ports"))
    # Ends with the test program, even when that one dies without stopping it.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    main()
