"""A small WebDriver client (urllib only) for driving the program's window
through WebKitWebDriver."""

import base64
import json
import os
import socket
import subprocess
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
        self.log_path = log_path
        self._log = open(log_path, "wb")
        # The driver takes a port number, not a listening socket: another test
        # running beside this one may take the free port found before the
        # driver has bound it, and then the driver ends at once. Try another.
        for _ in range(5):
            self.port = free_port()
            self.process = subprocess.Popen(
                [driver_bin, f"--port={self.port}"], stdout=self._log, stderr=subprocess.STDOUT, env=env
            )
            self.base = f"http://127.0.0.1:{self.port}"
            if self._answers():
                return
        raise WebDriverError("WebKitWebDriver did not start")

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

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._log.close()


class Session:
    def __init__(self, driver, binary, args):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = driver.request("POST", "/session", caps, timeout=120)["value"]
        self.id = value["sessionId"]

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
