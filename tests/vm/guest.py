"""The monitor in a guest: a Machine (vm.py) whose initramfs holds varum2mon, and what the
scenarios share: the packets they feed, the log read without its time stamps, the monitor
started and stopped in the guest, and checks that are counted instead of raised."""

import os
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import vm

BUILD = Path(os.environ.get("VARUM2_BUILD", vm.REPO / "build-test"))
VARUM2MON = BUILD / "cli" / "varum2mon"
USB_MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
SPEEDS = [110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200,
          128000, 256000]


def boot(devices, chardevs, modules=(), trace=(), setup=""):
    """A started guest with varum2mon in /bin, the modules loaded, its shell ready."""
    kernel = vm.debian_kernel()
    image = vm.Initramfs()
    image.add_busybox()
    image.add_modules(kernel, modules)
    image.add_program(VARUM2MON)
    image.add_file("/init", vm.init_script(modules, setup), 0o755)
    initrd = image.write(vm.cache_dir() / f"initrd-{os.getpid()}.gz")
    try:
        machine = vm.Machine(kernel, initrd, devices, chardevs, trace)
        machine.wait_ready()
    finally:
        initrd.unlink()
    return machine


def packets(count, seed=1):
    """count packets of the scoreboard's framing, some with escapes, and noise between a few."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(count):
        text = bytes(rng.choice(b"ABCDEFGH0123456789 ~}") for _ in range(rng.randint(1, 24)))
        body = bytes([len(text) + 3, 1, 2, 0, 0x10]) + text
        out += b"~~" + body.replace(b"}", b"}]").replace(b"~", b"}^") + b"~"
        if i % 17 == 5:
            out += b"xy"
    return bytes(out)


TIME = re.compile(rb"\d\d:\d\d:\d\d\.\d\d\d")
MARKERS = (b"!!!!!", b"_____", b"+++++", b"-----", b"#####", b"^^^^^", b"*****", b"%%%%%",
           b"@@@@@", b"&&&&&", b"?????", b"$$$$$")


def traffic(log):
    """The log's packet and byte lines, time stamps taken out: what a replay must equal."""
    lines = [TIME.sub(b"T", l) for l in log.split(b"\r\n")]
    return [l for l in lines if l and not l.startswith(MARKERS)]


def replay(data):
    """The log that `varum2mon --replay` writes on the host for these bytes."""
    with tempfile.TemporaryDirectory() as d:
        capture = Path(d) / "capture.bin"
        capture.write_bytes(data)
        log = Path(d) / "log.txt"
        subprocess.run([str(VARUM2MON), "--replay", str(capture), "--log", str(log)], check=True)
        return log.read_bytes()


class Monitor:
    """varum2mon started in the guest's background, its log and metrics in /tmp/NAME.*"""

    def __init__(self, machine, name, args):
        self.console = machine.console
        self.name = name
        self.log = f"/tmp/{name}.txt"
        quoted = " ".join(args)
        self.console.run(f"varum2mon --log {self.log} --metrics /tmp/{name}.prom {quoted} "
                         f">/tmp/{name}.out 2>&1 & echo $! > /tmp/{name}.pid")

    def wait_log(self, pattern, count=1, timeout=60):
        """Waits until the log holds count lines with the (grep -E) pattern."""
        n = f"$(cat {self.log} 2>/dev/null | grep -cE '{pattern}')"
        self.console.run(
            f"n=0; while [ {n} -lt {count} ] && [ $n -lt {timeout * 20} ]; do sleep 0.05;"
            f" n=$((n+1)); done; [ {n} -ge {count} ] || {{ echo 'not {count} of {pattern}';"
            f" tail -5 {self.log}; cat /tmp/{self.name}.out; false; }}", timeout + 30)

    def metric(self, name):
        """The value of the series that the (grep) pattern name picks in the metrics file."""
        _, out = self.console.run(f"grep '^{name}' /tmp/{self.name}.prom", check=False)
        match = re.search(r" (\d+)\s*$", out.strip().splitlines()[-1] if out.strip() else "")
        return int(match.group(1)) if match else None

    def stop(self):
        """Ends it with SIGTERM: (exit status, its standard error and output, its log)."""
        status, _ = self.console.run(f"p=$(cat /tmp/{self.name}.pid); kill -TERM $p; wait $p",
                                     check=False)
        _, out = self.console.run(f"cat /tmp/{self.name}.out")
        return status, out, self.console.read_file(self.log)


def detect(c, machine, port):
    """--detect on a silent line through the real driver: every speed tried, none named."""
    status, out = machine.console.run(f"varum2mon --detect --dwell 200 {port}", 180, check=False)
    rows = [s for s in SPEEDS if re.search(rf"(?m)^\s*{s}\b", out)]
    c.check(status == 1 and rows == SPEEDS,
            f"--detect on {port}: a row for each speed, none named on a silent line"
            + ("" if status == 1 and rows == SPEEDS else f" ({status}):\n{out}"))


def stream(c, machine, line, port, data, count):
    """Sends data, count packets, through line while a monitor listens on port at 115200: every
    packet is logged, the metrics count every byte, SIGTERM ends it with 0, and the log equals a
    replay of the same bytes, time stamps aside."""
    mon = Monitor(machine, "data", ["--speed", "115200", port])
    mon.wait_log("port opened, speed 115200")
    line.send(data)
    mon.wait_log("^=====", count)
    c.check(wait_until(lambda: mon.metric("varum2mon_received_bytes_total") == len(data)),
            f"the metrics count all {len(data)} bytes")
    status, out, log = mon.stop()
    c.check(status == 0, "SIGTERM ends the monitor with 0" + (f": {status} {out}" if status else ""))
    c.check(traffic(log) == traffic(replay(data)),
            "the log equals a replay of the same bytes, time stamps aside")


def wait_until(what, timeout=30):
    """Polls a host-side condition (a chardev's bytes, say) every 20 ms."""
    deadline = time.monotonic() + timeout
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Checks:
    """Collects failed checks, so one run shows all of them; report() says them and the time."""

    def __init__(self, name):
        self.name = name
        self.failed = []
        self.started = time.monotonic()

    def check(self, ok, what):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}", flush=True)
        if not ok:
            self.failed.append(what)
        return ok

    def note(self, text):
        print(f"  .... {text}", flush=True)

    def report(self):
        took = time.monotonic() - self.started
        print(f"{self.name}: {len(self.failed)} failed, {took:.0f} s", flush=True)
        sys.exit(1 if self.failed else 0)
