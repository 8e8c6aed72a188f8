"""The web actions of a TK820 survey: requests to the camera's web backend through tools/web_client, as
the on-device web page sends them.

    {"at": 1, "web": "{\"cmd\":\"openGreyCapture\"}", "answer": "openGreyCaptureOK"}
    {"at": 2, "web": "{\"cmd\":\"getGreyCaptureStatus\"}", "until": "greyCaptureOK", "within": 60}
    {"at": 30, "web": "{\"cmd\":\"getVideoData\"}", "preview": "ndvi.jpg"}

The request goes as it stands; the camera's answer (the "ack" of an {"ack":"..."} answer) must start
with "answer" when given. With "until" the request is repeated every half second (real time) until
the answer starts with it, at most "within" real seconds (default 30): the detector's pace depends on
the host, not on the time scale. With "preview" the answer is a getVideoData answer whose "url" names
a live-view picture: it is fetched with `web_client.py preview` and kept as RUN/live/<preview>; the
request is repeated (as the page does) while the named picture is not there. An answer that ends in
"Failed", none, or another than declared fails the run.
"""

import json
import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
CLIENT = os.path.join(TOP, "tools", "web_client", "web_client.py")
PYTHON = "/usr/bin/python3"
POLL_S = 0.5


class WebFailure(Exception):
    pass


def free_port():
    """A loopback port nobody listens on now; the camera binds it a moment later (ZEL_WEB_PORT)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check(action, where):
    """ValueError when a web action is malformed."""
    if not isinstance(action["web"], str) or not action["web"]:
        raise ValueError("%s: \"web\" must be a request text: %s" % (where, action))
    for key in ("answer", "until", "preview"):
        if key in action and not isinstance(action[key], str):
            raise ValueError("%s: \"%s\" must be a text: %s" % (where, key, action))
    if "within" in action and not isinstance(action["within"], (int, float)):
        raise ValueError("%s: \"within\" must be a number of seconds: %s" % (where, action))
    if os.path.basename(action.get("preview", "x")) != action.get("preview", "x"):
        raise ValueError("%s: \"preview\" must be a file name: %s" % (where, action))


def request(port, text, wait=5.0):
    """The camera's answer to one request ("" when none came)."""
    r = subprocess.run([PYTHON, CLIENT, "request", "--port", str(port), "--wait", repr(wait), text],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=wait + 30)
    if r.returncode != 0:
        raise WebFailure("web_client: " + (r.stderr.decode(errors="replace").strip() or "status %d" % r.returncode))
    return r.stdout.decode(errors="replace").rstrip("\n")


def ack(answer):
    """The acknowledgement of an answer ({"ack":"..."}), or the answer itself."""
    try:
        value = json.loads(answer)
    except ValueError:
        return answer
    return value["ack"] if isinstance(value, dict) and isinstance(value.get("ack"), str) else answer


def act(action, port, root, run_dir, log):
    """Takes one web action; its answer, or raises WebFailure."""
    text = action["web"]
    at = action["at"]
    until = action.get("until")
    deadline = time.monotonic() + float(action.get("within", 30))
    tries = 0
    while True:
        tries += 1
        try:
            answer = request(port, text)
        except (WebFailure, subprocess.TimeoutExpired) as e:
            # The backend takes one connection at a time, and starts a moment after the ready line.
            answer = ""
            if time.monotonic() >= deadline:
                raise WebFailure("action at %gs, web %s: %s" % (at, text, e))
        if until is None and answer:
            break
        if until is not None and ack(answer).startswith(until):
            break
        if until is not None and ack(answer).endswith("Failed"):
            raise WebFailure("action at %gs, web %s answered %s" % (at, text, answer))
        if time.monotonic() >= deadline:
            raise WebFailure("action at %gs, web %s: %s after %d tries, not %s"
                             % (at, text, answer or "no answer", tries, until or "an answer"))
        time.sleep(POLL_S)
    log.append("web %s: answered %s%s" % (text, answer, " (%d tries)" % tries if tries > 1 else ""))
    if ack(answer).endswith("Failed"):
        raise WebFailure("action at %gs, web %s answered %s" % (at, text, answer))
    want = action.get("answer")
    if want and not ack(answer).startswith(want):
        raise WebFailure("action at %gs, web %s answered %s, not %s" % (at, text, answer, want))
    if "preview" in action:
        keep_preview(action, answer, port, root, run_dir, log)
    return answer


def keep_preview(action, answer, port, root, run_dir, log):
    """Fetches the picture a getVideoData answer names. The camera writes it after answering, into
    the file the selector names at that moment, which may be the other one: the request is repeated,
    as the page does, until the named picture is there."""
    out = os.path.join(run_dir, "live", action["preview"])
    os.makedirs(os.path.dirname(out), exist_ok=True)
    deadline = time.monotonic() + float(action.get("within", 30))
    while True:
        try:
            url = json.loads(answer)["url"]
        except (ValueError, KeyError, TypeError):
            raise WebFailure("action at %gs, web %s: no picture url in %s" % (action["at"], action["web"], answer))
        waited = time.monotonic() + 3
        while time.monotonic() < waited and not os.path.isfile(os.path.join(root, "tmp", url)):
            time.sleep(0.1)
        with open(out, "wb") as f:
            r = subprocess.run([PYTHON, CLIENT, "preview", root, url], stdout=f, stderr=subprocess.PIPE, timeout=30)
        if r.returncode == 0 and os.path.getsize(out) > 0:
            break
        if time.monotonic() >= deadline:
            raise WebFailure("action at %gs, preview %s: %s" % (action["at"], url, r.stderr.decode(errors="replace").strip()))
        answer = request(port, action["web"])
    log.append("preview %s: %d bytes kept as live/%s" % (url, os.path.getsize(out), action["preview"]))
