"""A small WebDriver client (urllib only) for driving the program's window
through WebKitWebDriver."""

import base64
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """One WebKitWebDriver process; its standard output (and so the program's
    log lines, which the program inherits) goes to `log_path`."""

    def __init__(self, driver_bin, log_path, env):
        self.driver_bin, self.env = driver_bin, env
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self._start()

    def _start(self):
        # The driver takes a port number, not a listening socket: another test
        # running beside this one may take the free port found before the
        # driver has bound it, and then the driver ends at once. Try another.
        for _ in range(5):
            self.port = free_port()
            self.process = subprocess.Popen(
                [self.driver_bin, f"--port={self.port}"], stdout=self._log, stderr=subprocess.STDOUT, env=self.env
            )
            self.base = f"http://127.0.0.1:{self.port}"
            if self._answers():
                return
        raise WebDriverError("WebKitWebDriver did not start")

    def restart(self):
        """The driver started again on another port, the program it had
        launched ended first (it holds the data folder the next one needs)."""
        for pid in children_of(self.process.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._stop()
        self._start()

    def _answers(self):
        """Whether the driver just started answers; False once it has ended."""
        deadline = time.monotonic() + 60
        while True:
            try:
                self.request("GET", "/status", timeout=10)
                return self.process.poll() is None
            except (urllib.error.URLError, ConnectionError, TimeoutError):
                if self.process.poll() is not None:
                    return False
                if time.monotonic() > deadline:
                    raise WebDriverError("WebKitWebDriver did not start") from None
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def log_text(self):
        self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def log_size(self):
        return os.path.getsize(self.log_path)

    def logged_since(self, offset, text):
        """Whether `text` was logged after the first `offset` bytes of the log."""
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            return text.encode() in f.read()

    def _stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def close(self):
        self._stop()
        self._log.close()


def children_of(pid):
    """The processes whose parent is `pid` (from /proc)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # After the command's closing parenthesis: the state, then the parent.
        if int(stat.rsplit(b")", 1)[1].split()[1]) == pid:
            out.append(int(entry))
    return out


# What the program logs when the port the driver chose for its inspector
# (a free one found, then let go, as the driver's own) was taken meanwhile by
# a test running beside it: the driver then never reaches the program, and
# the new session waits out its time.
INSPECTOR_TAKEN = "Failed to start remote inspector server"
SESSION_ATTEMPTS = 3
SESSION_TIMEOUT = 120


class Session:
    def __init__(self, driver, binary, args):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        for attempt in range(SESSION_ATTEMPTS):
            value = self._new_session(caps)
            if value is not None:
                break
            if attempt == SESSION_ATTEMPTS - 1:
                raise WebDriverError("the program's inspector port was taken at every start")
            driver.restart()
        self.id = value["sessionId"]

    def _new_session(self, caps):
        """The new session's value, or None when the program could not open
        its inspector's port (told by its log while the request waits)."""
        offset, answer = self.driver.log_size(), {}

        def ask():
            try:
                answer["value"] = self.driver.request("POST", "/session", caps, timeout=SESSION_TIMEOUT)["value"]
            except Exception as error:  # handed to the waiting thread
                answer["error"] = error

        asking = threading.Thread(target=ask, daemon=True)
        asking.start()
        while asking.is_alive():
            asking.join(0.5)
            if asking.is_alive() and self.driver.logged_since(offset, INSPECTOR_TAKEN):
                return None
        if "error" in answer:
            if self.driver.logged_since(offset, INSPECTOR_TAKEN):
                return None
            raise answer["error"]
        return answer["value"]

    def _path(self, path):
        return f"/session/{self.id}{path}"

    def get(self, path):
        return self.driver.request("GET", self._path(path))["value"]

    def post(self, path, body=None):
        return self.driver.request("POST", self._path(path), body if body is not None else {})["value"]

    def url(self):
        return self.get("/url")

    def execute(self, script, *args):
        return self.post("/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` ends by calling arguments[arguments.length - 1](result)."""
        return self.post("/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, script, timeout=30, *args):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.execute(script, *args)
            except WebDriverError as error:
                # A page that is being replaced (a reload just asked) answers
                # "no such frame ... unload event" once: ask the new one.
                if "unload" not in str(error) or time.monotonic() > deadline:
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    def question(self, timeout=30):
        """The question of the page's own confirmation dialog, once one is open."""
        return self.wait_for("return document.querySelector('.confirm-dialog #confirm-question')?.textContent", timeout)

    def answer(self, yes, ends_window=False):
        """Answers the open confirmation dialog with its confirm or its cancel
        button, and waits for the dialog to go unless the answer ends the
        window (a confirmed close).

        The click runs in a task of its own, after the script has answered:
        an answer that ends the window (the program destroys it from an idle
        callback once the page says "close") could otherwise take the window
        before WebKitWebDriver has the script's result, which it then reports
        as an error of its own."""
        button = ".confirm-dialog .confirm-actions .btn" + (".btn-primary" if yes else ":not(.btn-primary)")
        found = self.execute("const b = document.querySelector(arguments[0]);"
                             " if (b) setTimeout(() => b.click(), 0); return !!b", button)
        if not found:
            raise AssertionError(f"no confirmation dialog to answer ({button})")
        if not ends_window:
            self.wait_for("return !document.querySelector('.confirm-dialog')")

    def screenshot(self, path):
        png = base64.b64decode(self.get("/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return png

    def delete(self):
        try:
            self.driver.request("DELETE", f"/session/{self.id}", timeout=30)
        except (WebDriverError, OSError):
            pass
