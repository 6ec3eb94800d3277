#!/usr/bin/env python3
"""varum2mon on the kernel's ftdi_sio, as ttyUSB0: QEMU's usb-serial (an FT232) on qemu-xhci.

Feeds: packets into the adapter's plain chardev; the 15 speeds; the adapter's latency timer set
to 16 ms through sysfs. Expects: nothing ever comes back out of the chardev; a log equal to a
replay of the same bytes and every byte counted in the metrics; each speed set on the chip or
refused by name; no flow control ever left on, DTR and RTS raised only for the moment of an
open; the timer's marker line, and --low-latency putting the chip's timer to 1 ms."""

import re
import threading
import time

import guest
import wires
from guest import Checks, Monitor

DEVICES = ["-device", "qemu-xhci,id=xhci", "-device", "usb-serial,id=ftdi,chardev=u0"]
SYSFS = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"


def opens_of(machine, since):
    """The windows of the opens after since, printed, and the requests seen."""
    windows, bauds, requests = wires.ftdi(
        [e for e in machine.trace("usb_serial_") if e.time >= since])
    return windows, bauds, requests


def data(c, machine, line):
    data = guest.packets(160)
    t0 = time.time()
    guest.stream(c, machine, line, "ttyUSB0", data, 160)
    windows, bauds, requests = opens_of(machine, t0)
    for text in wires.describe(windows, windows[0].start if windows else 0):
        c.note(text)
    c.check(all(w.end is not None for w in windows), "no line and no handshake is left on")
    c.check(not [w for w in windows if w.what in ("RTS/CTS", "DTR/DSR")],
            "no hardware handshake is ever enabled")
    c.check(bauds and bauds[-1][1] in (115200, 115384),
            f"the chip's last speed is 115200 (traced: {[b for _, b in bauds]})")


def speeds(c, machine):
    """Each speed through the driver: opened with it (read back equal) and set on the chip."""
    t0 = time.time()
    machine.console.run(
        f"for s in {' '.join(map(str, guest.SPEEDS))}; do varum2mon --speed $s --log /tmp/s$s.txt"
        " ttyUSB0 >/tmp/s$s.out 2>&1 & p=$!; n=0; while [ $n -lt 400 ] && kill -0 $p 2>/dev/null"
        " && ! grep -q opened /tmp/s$s.txt 2>/dev/null; do sleep 0.05; n=$((n+1)); done;"
        " kill $p 2>/dev/null; wait $p; done; true", 300)
    _, bauds, _ = opens_of(machine, t0)
    # Each open first sets the stored speed, then the monitor's: the chip's speeds in order.
    chip = [b for _, b in bauds]
    for speed in guest.SPEEDS:
        log = machine.console.read_file(f"/tmp/s{speed}.txt")
        if speed < 183:  # an FTDI chip's slowest: ftdi_sio takes 110, the chip runs 275
            c.check(b"????? " in log and f"with speed {speed}".encode() in log,
                    f"{speed} refused, the speed named")
            continue
        opened = f"port opened, speed {speed} ".encode() in log
        near = [b for b in chip if abs(b - speed) <= speed * 0.03]
        c.check(opened and near, f"{speed} opened and set on the chip")
    c.note(f"the chip's speeds, in order: {chip}")


def latency(c, machine):
    machine.console.run(f"echo 16 > {SYSFS}")
    mon = Monitor(machine, "lat16", ["ttyUSB0"])
    mon.wait_log("port opened")
    _, _, log = mon.stop()
    c.check(re.search(rb"\$\$\$\$\$ [0-9:.]+ ttyUSB0 .*latency timer.* 16 ms", log) is not None,
            "a 16 ms latency timer is said in the log")
    t0 = time.time()
    mon = Monitor(machine, "lat1", ["--low-latency", "ttyUSB0"])
    mon.wait_log("port opened")
    _, out, log = mon.stop()
    _, _, requests = opens_of(machine, t0)
    c.check((0x4009, 1) in [(r, v) for _, r, v in requests],
            "--low-latency sets the chip's timer to 1 ms (SET_LATENCY 1 traced)")
    c.check(b"latency" not in log, "at 1 ms the log has no latency line")
    _, value = machine.console.run(f"cat {SYSFS}")
    c.note(f"sysfs latency_timer after --low-latency: {value.strip()}")


def packet(text):
    return b"~~" + bytes([len(text) + 3, 1, 2, 0, 0x10]) + text + b"~"


class Noise:
    """Bytes without framing ("x"), 8 every 20 ms, while on: traffic up to an unplug."""

    def __init__(self, line):
        self.line, self.on, self.stop = line, threading.Event(), threading.Event()
        self.lock = threading.Lock()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(0.02):
            with self.lock:
                if self.on.is_set():
                    self.line.send(b"x" * 8)
                    self.sent += 8

    def pause(self):
        """Stops it; returns how many bytes it sent in all."""
        with self.lock:
            self.on.clear()
            return self.sent


def usage(machine, pid):
    _, out = machine.console.run(f"ls /proc/{pid}/fd | wc -l; grep VmRSS /proc/{pid}/status")
    fds, rss = re.findall(r"\d+", out)[:2]
    return int(fds), int(rss)


def replugs(c, machine, line, times=20, per=4):
    """The adapter pulled through QMP and plugged back, under traffic, times times."""
    mon = Monitor(machine, "replug", ["--speed", "115200", "ttyUSB0"])
    mon.wait_log("port opened")
    _, pid = machine.console.run("cat /tmp/replug.pid")
    pid = pid.strip()
    noise = Noise(line)
    texts, lost_after, first = [], [], None
    for i in range(times):
        burst = [f"R{i:02d}P{j}".encode() for j in range(per)]
        texts += burst
        line.send(b"".join(packet(t) for t in burst))
        mon.wait_log("^=====", len(texts))
        if i == 1:
            first = usage(machine, pid)
        noise.on.set()
        mon.wait_log("Received byte: 0x78", noise.sent + 40)
        # QEMU 7.2 itself crashed (a segfault in its main loop) when bytes were still on their
        # way through the chardev of a usb-serial being removed: the traffic stops just before
        # the pull, and every byte of it has been logged.
        mon.wait_log("Received byte: 0x78", noise.pause())
        pulled = time.monotonic()
        machine.qmp.execute("device_del", id="ftdi")
        mon.wait_log("port lost", i + 1)
        lost_after.append(time.monotonic() - pulled)
        for _ in range(100):  # the id and the chardev are free once the device is gone
            try:
                machine.qmp.execute("device_add", driver="usb-serial", id="ftdi", chardev="u0")
                break
            except RuntimeError as e:
                if "Duplicate" not in str(e) and "in use" not in str(e):
                    raise
                time.sleep(0.1)
        mon.wait_log("port opened", i + 2)
    last = usage(machine, pid)
    noise.stop.set()
    _, out = machine.console.run(
        "for t in " + " ".join(t.decode() for t in texts) +
        "; do grep -c \"packet text: '$t\" /tmp/replug.txt; done")
    counts = [int(n) for n in out.split()]
    c.check(counts == [1] * len(texts),
            f"each of {len(texts)} packets sent after an opened line is logged once"
            + ("" if counts == [1] * len(texts) else f" ({counts})"))
    c.check(max(lost_after) < 5, f"the lost line came {min(lost_after):.2f}-"
            f"{max(lost_after):.2f} s after the unplug, host time")
    c.check(last[0] == first[0] and last[1] - first[1] < 1024,
            f"descriptors and memory flat: {first} -> {last} (fds, RSS kB)")
    status, out, _ = mon.stop()
    c.check(status == 0, f"ends with 0 after {times} replugs" + (f": {status} {out}" if status else ""))


def summary(c, machine):
    """Every window of the whole run: how often each line or handshake was on, the longest."""
    windows, _, _ = wires.ftdi(machine.trace("usb_serial_"))
    for what in sorted({w.what for w in windows}):
        ms = [w.ms() for w in windows if w.what == what]
        c.note(f"{what}: on {len(ms)} times over the run, at most {max(ms):.1f} ms")
    opens = [t for t, r, v in wires.ftdi(machine.trace("usb_serial_"))[2] if (r, v) == (0x4001, 0x303)]
    c.check(len([w for w in windows if w.what == "DTR"]) == len(opens),
            "DTR and RTS are raised once an open, by the open itself")


def main():
    c = Checks("ftdi_sio")
    with guest.boot(DEVICES, {"u0": False}, guest.USB_MODULES, trace=["usb_serial_*"]) as m:
        m.console.wait_path("/dev/ttyUSB0")
        line = m.chardev("u0")
        data(c, m, line)
        speeds(c, m)
        latency(c, m)
        guest.detect(c, m, "ttyUSB0")
        replugs(c, m, line)
        summary(c, m)
        c.check(line.received() == b"", f"nothing came out of the adapter ({line.received()[:20]})")
    c.report()


if __name__ == "__main__":
    main()
