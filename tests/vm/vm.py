"""Boots Debian's own kernel under QEMU and talks to the guest.

Everything a guest needs comes from Debian's packages, fetched with `apt-get download` into a
cache folder (build-vm/ by default, VARUM2_VM_CACHE to move it) and unpacked there; nothing is
installed into the host's /boot. Only Python's standard library is used.

The pieces, each usable alone:

- debian_package(name) -> the .deb in the cache, downloaded on first use.
- debian_kernel(arch) -> Kernel: vmlinuz and the module tree of Debian's current kernel package.
- Initramfs(path): busybox-static, kernel modules, programs with the libraries ldd names, files.
- Machine(...): one QEMU process (a context manager). It owns the console (the guest's first
  serial port on QEMU's standard input and output), QMP, the chardev sockets and the trace log,
  and removes its run folder unless keep=True.
    machine.console.run("cmd") -> (status, output), machine.console.read_file(path) -> bytes
    machine.qmp.execute("device_del", id="ftdi")
    machine.chardev("u0").send(b"..."), .received(), .send_break() (telnet chardevs)
    machine.trace() -> [TraceEvent(time, name, text)] from QEMU's trace events
QEMU runs in plain emulation (TCG), with KVM where /dev/kvm can be opened.

A scenario builds an Initramfs with init_script() (which loads the modules and then reads
commands from the console), starts a Machine, feeds its chardevs and checks what came out.
"""

import base64
import contextlib
import dataclasses
import fcntl
import gzip
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
QEMU = {"amd64": "qemu-system-x86_64", "arm64": "qemu-system-aarch64"}


def cache_dir():
    """The folder that keeps downloaded packages and unpacked kernels across runs."""
    path = Path(os.environ.get("VARUM2_VM_CACHE", REPO / "build-vm"))
    path.mkdir(parents=True, exist_ok=True)
    return path


@contextlib.contextmanager
def _cache_locked():
    """Holds the cache's lock: guests that start side by side on an empty cache would otherwise
    download and unpack the same package into one folder at once."""
    with open(cache_dir() / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def debian_package(name, arch=None):
    """The .deb of a Debian package (name, or name:arch) in the cache, downloaded once."""
    with _cache_locked():
        return _debian_package(name, arch)


def _debian_package(name, arch):
    debs = cache_dir() / "debs"
    debs.mkdir(exist_ok=True)
    base = name.split(":")[0]
    pattern = f"{base}_*_{arch or '*'}.deb"
    found = sorted(debs.glob(pattern))
    if not found:
        wanted = f"{name}:{arch}" if arch else name
        subprocess.run(["apt-get", "download", "-q", wanted], cwd=debs, check=True,
                       stdout=subprocess.DEVNULL)
        found = sorted(debs.glob(pattern))
    if not found:
        raise RuntimeError(f"apt-get download {name} left no {pattern} in {debs}")
    return found[-1]


def unpacked(deb):
    """The folder that holds the files of a .deb, unpacked once with dpkg-deb -x."""
    target = cache_dir() / "unpacked" / deb.stem
    with _cache_locked():
        _unpack(deb, target)
    return target


def _unpack(deb, target):
    if not (target / ".done").exists():
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir(parents=True)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(target)], check=True)
        (target / ".done").touch()


@dataclasses.dataclass
class Kernel:
    """Debian's kernel: the image QEMU boots and the tree of its modules (plain .ko files)."""
    version: str
    image: Path
    modules: Path

    def module(self, name):
        """The .ko file of a module, by its file name (usb-common, ftdi_sio)."""
        found = list(self.modules.rglob(f"{name}.ko"))
        if len(found) != 1:
            raise RuntimeError(f"{len(found)} files named {name}.ko under {self.modules}")
        return found[0]


def debian_kernel(arch="amd64"):
    """Debian's current kernel package for arch (the one linux-image-ARCH depends on)."""
    meta = f"linux-image-{arch}"
    depends = subprocess.run(["apt-cache", "depends", f"{meta}:{arch}"], check=True,
                             capture_output=True, text=True).stdout
    match = re.search(r"Depends: (linux-image-[0-9][^\s:]*)", depends)
    if not match:
        raise RuntimeError(f"apt-cache depends {meta} names no kernel:\n{depends}")
    root = unpacked(debian_package(match.group(1), arch))
    image = next((root / "boot").glob("vmlinuz-*"))
    version = image.name[len("vmlinuz-"):]
    return Kernel(version, image, root / "lib" / "modules" / version)


class Initramfs:
    """An initramfs (newc cpio, gzip) built from files on the host: busybox-static's applets,
    kernel modules under /modules, programs with the shared libraries that ldd names."""

    def __init__(self):
        self._entries = {}  # guest path -> (mode, bytes or host Path)

    def add_dir(self, guest):
        parts = Path(guest).parts[1:]
        for i in range(1, len(parts) + 1):
            self._entries.setdefault("/" + "/".join(parts[:i]), (stat.S_IFDIR | 0o755, b""))

    def add_file(self, guest, content, mode=0o644):
        """content: bytes, str or a host Path (its mode bits are kept then)."""
        if isinstance(content, str):
            content = content.encode()
        if isinstance(content, Path):
            mode = content.stat().st_mode & 0o777
        self.add_dir(str(Path(guest).parent))
        self._entries[guest] = (stat.S_IFREG | mode, content)

    def add_symlink(self, guest, target):
        self.add_dir(str(Path(guest).parent))
        self._entries[guest] = (stat.S_IFLNK | 0o777, target.encode())

    def add_busybox(self, arch="amd64"):
        busybox = unpacked(debian_package("busybox-static", arch)) / "bin" / "busybox"
        self.add_file("/bin/busybox", busybox)
        applets = subprocess.run([str(busybox), "--list-full"], capture_output=True, text=True)
        names = applets.stdout.split() if applets.returncode == 0 else []
        # A foreign busybox cannot be run on the host: the applets a guest script needs.
        names = names or [f"bin/{a}" for a in BASIC_APPLETS]
        for name in names:
            if name != "bin/busybox":
                self.add_symlink("/" + name, "/bin/busybox")
        for d in ("/proc", "/sys", "/dev", "/tmp", "/root"):
            self.add_dir(d)

    def add_modules(self, kernel, names):
        for name in names:
            self.add_file(f"/modules/{name}.ko", kernel.module(name))

    def add_program(self, host, guest=None, ldd="ldd"):
        """A dynamically linked program and every library that ldd names for it."""
        host = Path(host)
        self.add_file(guest or f"/bin/{host.name}", host)
        out = subprocess.run([ldd, str(host)], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            match = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
            if match:
                lib = Path(match.group(1))
                self.add_file(str(lib), lib.resolve())

    def write(self, path):
        with gzip.open(path, "wb", compresslevel=1) as out:
            for ino, (name, (mode, content)) in enumerate(sorted(self._entries.items()), 1):
                data = content.read_bytes() if isinstance(content, Path) else content
                _cpio_entry(out, name.lstrip("/"), mode, data, ino)
            _cpio_entry(out, "TRAILER!!!", 0, b"", 0)
        return Path(path)


BASIC_APPLETS = ["sh", "mount", "insmod", "cat", "echo", "ls", "sleep", "stty", "base64", "kill",
                 "mkdir", "rm", "wc", "head", "tail", "grep", "ps", "printf", "test", "poweroff"]


def _cpio_entry(out, name, mode, data, ino):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out.write(header + name_bytes + b"\0" * (-(len(header) + len(name_bytes)) % 4))
    out.write(data + b"\0" * (-len(data) % 4))


def init_script(modules=(), setup=""):
    """/init: mounts /proc, /sys and /dev, loads the modules in the order given, runs setup, says
    READY on the console and then runs what the host writes there (Console.run)."""
    loads = "\n".join(f"insmod /modules/{m}.ko || echo 'insmod {m} failed'" for m in modules)
    return f"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/root
{loads}
{setup}
stty -echo -onlcr
echo VARUM2-GUEST-READY
export PS1= PS2=
exec sh
"""


class Console:
    """The guest's first serial port, on QEMU's standard input and output. Everything the guest
    printed is kept (text()); run() sends one command to the shell that init leaves there."""

    def __init__(self, proc, log_path):
        self._proc = proc
        self._buf = bytearray()
        self._cond = threading.Condition()
        self._log = open(log_path, "wb")
        self._count = 0
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            chunk = self._proc.stdout.read1(65536)
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._buf += chunk
                self._log.write(chunk)
                self._log.flush()
                self._cond.notify_all()

    _eof = False

    def text(self):
        with self._cond:
            return self._buf.decode(errors="replace")

    def wait_for(self, pattern, timeout=60, start=0):
        """The first match of the regular expression (bytes) past offset start."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                match = regex.search(self._buf, start)
                if match:
                    return match
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    tail = self._buf[-2000:].decode(errors="replace")
                    raise TimeoutError(f"console: no {pattern!r} in {timeout} s; last:\n{tail}")
                self._cond.wait(left)

    def write(self, text):
        self._proc.stdin.write(text.encode())
        self._proc.stdin.flush()

    def run(self, command, timeout=60, check=True):
        """Runs a shell command in the guest (stdin from /dev/null): (exit status, output).
        A command line stays under 4000 characters (the tty's line limit)."""
        self._count += 1
        tag = f"VARUM2-DONE-{self._count}"
        with self._cond:
            start = len(self._buf)
        # The quotes split the tag in the command, so only the echo's output matches.
        line = f"{{ {command}\n}} </dev/null 2>&1; echo \"{tag[:6]}\"\"{tag[6:]} $?\"\n"
        if len(line) > 4000:
            raise ValueError("console command over 4000 characters")
        self.write(line)
        match = self.wait_for(rb"(?m)^" + tag.encode() + rb" (\d+)\r?$", timeout, start)
        with self._cond:
            output = self._buf[start:match.start()].decode(errors="replace")
        status = int(match.group(1))
        if check and status != 0:
            raise RuntimeError(f"guest: `{command}` ended with {status}:\n{output}")
        return status, output

    def wait_path(self, path, timeout=60):
        """Waits until path exists in the guest (a device node that a driver makes): a poll
        every 0.1 s, since busybox has no inotify."""
        ticks = int(timeout * 10)
        self.run(f"n=0; while [ ! -e {path} ] && [ $n -lt {ticks} ]; do sleep 0.1; n=$((n+1));"
                 f" done; [ -e {path} ] || {{ echo no {path}; false; }}", timeout + 30)

    def read_file(self, path, timeout=120):
        _, out = self.run(f"base64 {path}", timeout)
        return base64.b64decode("".join(out.split()))

    def write_file(self, path, data, mode="644"):
        text = base64.b64encode(data).decode()
        self.run(f": > {path}.b64")
        for i in range(0, len(text), 3000):
            self.run(f"echo {text[i:i + 3000]} >> {path}.b64")
        self.run(f"base64 -d {path}.b64 > {path} && rm {path}.b64 && chmod {mode} {path}")


class Chardev:
    """The host end of a socket chardev (server=on in QEMU). Everything the guest sends out of
    the port is kept (received()); send() writes bytes that the guest's port receives."""

    def __init__(self, path, telnet=False):
        self.path = path
        self.telnet = telnet
        self._received = bytearray()
        self._cond = threading.Condition()
        self.sock = None

    def connect(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(str(self.path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock = sock
        threading.Thread(target=self._pump, args=(sock,), daemon=True).start()

    def _pump(self, sock):
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    return
                self._received += chunk
                self._cond.notify_all()

    def received(self):
        """The bytes the guest transmitted (on a telnet chardev, QEMU's negotiation too)."""
        with self._cond:
            return bytes(self._received)

    def send(self, data):
        if self.telnet:
            data = data.replace(b"\xff", b"\xff\xff")
        self.sock.sendall(data)

    def send_break(self):
        """A break on the line (telnet chardevs only: IAC BRK)."""
        assert self.telnet, "a break needs a chardev with telnet=on"
        self.sock.sendall(b"\xff\xf3")

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


class Qmp:
    """A QMP client: execute() waits for the command's answer; events are kept (events())."""

    def __init__(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._sock.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self._sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self._file = self._sock.makefile("rwb")
        self._events = []
        self._read()  # the greeting
        self.execute("qmp_capabilities")

    def _read(self):
        line = self._file.readline()
        if not line:
            raise ConnectionError("QMP closed")
        return json.loads(line)

    def execute(self, command, **arguments):
        """The command's "return" value; a QMP error raises RuntimeError."""
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self._file.write(json.dumps(message).encode() + b"\n")
        self._file.flush()
        while True:
            answer = self._read()
            if "event" in answer:
                self._events.append(answer)
            elif "error" in answer:
                raise RuntimeError(f"QMP {command}: {answer['error']}")
            else:
                return answer.get("return")

    def events(self):
        return list(self._events)

    def close(self):
        self._sock.close()


@dataclasses.dataclass
class TraceEvent:
    time: float  # seconds, QEMU's host clock
    name: str
    text: str  # the rest of the line: the event's arguments


class Machine:
    """One guest under QEMU. devices: extra QEMU arguments; chardevs: {id: telnet?}, each a
    unix-socket server chardev of that id, connected by the host before the guest boots (QEMU's
    usb-serial attaches only once its chardev is connected); trace: QEMU trace event patterns."""

    def __init__(self, kernel, initrd, devices=(), chardevs=None, trace=(), arch="amd64",
                 memory=384, append="", extra=(), keep=False):
        self.dir = Path(tempfile.mkdtemp(prefix="varum2-vm-", dir=cache_dir()))
        self.keep = keep
        self._chardevs = {}
        self.qmp = None
        args = [QEMU[arch], "-m", str(memory), "-display", "none", "-monitor", "none",
                "-serial", "stdio", "-no-reboot",
                "-kernel", str(kernel.image), "-initrd", str(initrd),
                "-qmp", f"unix:{self.dir / 'qmp.sock'},server=on,wait=off"]
        if arch == "amd64":
            args += ["-machine", "q35", "-append", f"console=ttyS0 quiet loglevel=3 panic=-1 {append}"]
        else:
            args += ["-machine", "virt", "-cpu", "cortex-a57",
                     "-append", f"console=ttyAMA0 quiet loglevel=3 panic=-1 {append}"]
        for name, telnet in (chardevs or {}).items():
            path = self.dir / f"{name}.sock"
            args += ["-chardev", f"socket,id={name},path={path},server=on,wait=off"
                     + (",telnet=on" if telnet else "")]
            self._chardevs[name] = Chardev(path, telnet)
        if trace:
            for event in trace:
                args += ["-trace", event]
            args += ["-D", str(self.dir / "trace.log"), "-msg", "timestamp=on"]
        if os.access("/dev/kvm", os.R_OK | os.W_OK):
            args += ["-accel", "kvm"]
        args += list(devices) + list(extra)
        self.args = args
        self._stderr = open(self.dir / "qemu.stderr", "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr)
        self.console = Console(self.proc, self.dir / "console.log")
        try:
            self.qmp = Qmp(self.dir / "qmp.sock")
            for chardev in self._chardevs.values():
                chardev.connect()
        except Exception:
            self.close()
            raise

    def chardev(self, name):
        return self._chardevs[name]

    def wait_ready(self, timeout=180):
        """Waits for init_script()'s READY line."""
        self.console.wait_for(rb"VARUM2-GUEST-READY", timeout)

    def trace(self, pattern=None):
        """QEMU's trace events so far, in order; pattern: a regular expression on the name."""
        path = self.dir / "trace.log"
        events = []
        regex = re.compile(pattern) if pattern else None
        for line in path.read_text(errors="replace").splitlines():
            match = re.match(r"\d+@(\d+\.\d+):(\w+) ?(.*)", line)
            if match and (regex is None or regex.search(match.group(2))):
                events.append(TraceEvent(float(match.group(1)), match.group(2), match.group(3)))
        return events

    def close(self):
        for chardev in self._chardevs.values():
            chardev.close()
        if self.proc.poll() is None:
            try:
                if self.qmp:
                    self.qmp.execute("quit")
            except Exception:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            self.keep = True
            print(f"vm: kept {self.dir} (console.log, trace.log, qemu.stderr)")
        self.close()
