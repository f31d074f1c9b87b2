"""What the package tests share: the packages CTest built, unpacking them, the
installed command-line harness on pipes, and a fake update server on the
loopback address the program's test manifest names."""

import hashlib
import http.server
import json
import os
import select
import shutil
import socket
import subprocess
import tarfile
import tempfile
import threading
import time
import urllib.request

BUILD = os.environ.get("KELSA_BUILD_DIR", "")
SOURCE = os.environ.get("KELSA_SOURCE_DIR", "")
VERSION = os.environ.get("KELSA_VERSION", "")
NEXT_VERSION = os.environ.get("KELSA_NEXT_VERSION", "")
PACKAGE = os.path.join(BUILD, "packages", "Kelsa-OCR-%s-linux-x64.tar.gz" % VERSION)
OUT = os.path.join(BUILD, "package-tests")

LOCAL_MANIFEST = "http://127.0.0.1:3035/ocr/downloads/latest.json"
TARGET = "x86_64-unknown-linux-gnu"


def package_name(version):
    return "Kelsa-OCR-%s-linux-x64.tar.gz" % version


def unpack(package, into):
    """Unpacks with the system's tar, as a person would; returns the folder."""
    os.makedirs(into, exist_ok=True)
    subprocess.run(["tar", "-xzf", package, "-C", into], check=True)
    return os.path.join(into, "kelsa-ocr")


def tree(root):
    """Every path below root with its kind, mode and content digest: a copy
    that is left untouched gives the same answer."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            entry = "%o" % st.st_mode
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    entry += " " + hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(path, root)] = entry
    return out


def make_package(folder, out_path):
    """A package of `folder` (named kelsa-ocr), the way the package target
    writes it: one folder at the top."""
    with tarfile.open(out_path, "w:gz") as tar:
        tar.add(folder, arcname="kelsa-ocr")
    return out_path


def next_package(work):
    """The package of the next version: the current package's folder with the
    programs and VERSION of the next version laid over it by the install
    step's "next" component."""
    stage = os.path.join(work, "next-stage")
    shutil.rmtree(stage, ignore_errors=True)
    unpack(PACKAGE, stage)
    subprocess.run(["cmake", "--install", BUILD, "--component", "next", "--prefix", stage, "--strip"],
                   check=True, stdout=subprocess.DEVNULL)
    return make_package(os.path.join(stage, "kelsa-ocr"), os.path.join(work, package_name(NEXT_VERSION)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_env(root, **extra):
    env = dict(os.environ)
    env["HOME"] = os.path.join(root, "home")
    env["XDG_DATA_HOME"] = os.path.join(root, "xdg")
    env["TMPDIR"] = os.path.join(root, "tmp")
    env["NO_COLOR"] = "1"
    for name in ("KELSA_OCR_DATA_DIR", "KELSA_OCR_LOG", "KELSA_OCR_UPDATE_URL", "KELSA_OCR_API_PORT"):
        env.pop(name, None)
    env.update(extra)
    os.makedirs(env["HOME"], exist_ok=True)
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


class Cli:
    """One installed kelsa-ocr-cli: a command line in, a reply line out."""

    def __init__(self, program, app_dir, env, log_path, args=()):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([program, "--app-dir", app_dir, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        self.buffer = b""

    def ask(self, cmd, args=None, timeout=120):
        self.send(cmd, args)
        return self.reply(timeout)

    def send(self, cmd, args=None):
        line = json.dumps({"cmd": cmd, "args": args or {}}, ensure_ascii=False) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()

    def reply(self, timeout=120):
        return json.loads(self.read_line(timeout))

    def value(self, cmd, args=None, timeout=120):
        reply = self.ask(cmd, args, timeout)
        if not reply.get("ok"):
            raise AssertionError("%s: %s" % (cmd, reply))
        return reply["value"]

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no reply within %s s" % timeout)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError("the program ended (status %s)" % self.proc.wait())
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if not stream.closed:
                stream.close()
        self.log.close()


def api_answers(port, timeout=15):
    """True once the HTTP API on `port` answers its option route."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/ocr/get_options" % port, timeout=2) as r:
                if r.status == 200:
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


class UpdateServer:
    """The update server on 127.0.0.1:3035: a manifest and one package."""

    def __init__(self):
        self.files = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = server.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        # Another test may hold the port for a moment.
        deadline = time.monotonic() + 120
        while True:
            try:
                self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 3035), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def offer(self, version, package_path):
        with open(package_path, "rb") as f:
            data = f.read()
        manifest = {"version": version, "notes": "", "packages": {TARGET: {"sha256": hashlib.sha256(data).hexdigest()}}}
        self.files = {"/ocr/downloads/latest.json": json.dumps(manifest).encode(),
                      "/ocr/downloads/" + package_name(version): data}

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def fresh_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)
