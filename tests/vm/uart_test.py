#!/usr/bin/env python3
"""varum2mon on the kernel's 8250 driver: QEMU's isa-serial, a 16550A with a 1.8432 MHz clock,
as ttyS1 on a plain chardev and ttyS2 on a telnet chardev (the only way to send a break).

Feeds: packets into ttyS1, the 15 speeds, a break into ttyS2. Expects: nothing ever comes back
out of ttyS1 (ttyS2 carries QEMU's own telnet negotiation and nothing else); a log equal to a
replay of the same bytes, every byte counted; the speeds up to 115200 set on the UART and the
faster ones refused by name; the break marked in the log, counted on the line-errors line and in
the metrics; DTR and RTS raised only for the moment of an open."""

import re
import time

import guest
import wires
from guest import Checks, Monitor

DEVICES = ["-device", "isa-serial,chardev=s1", "-device", "isa-serial,chardev=s2"]
TELNET_HELLO = b"\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00"


def data(c, machine, line):
    data = guest.packets(40, seed=2)
    t0 = time.time()
    guest.stream(c, machine, line, "ttyS1", data, 40)
    windows, bauds = wires.uart([e for e in machine.trace() if e.time >= t0])
    for text in wires.describe(windows, windows[0].start if windows else 0):
        c.note(text)
    c.check(all(w.end is not None for w in windows), "no line and no handshake is left on")
    c.check(not [w for w in windows if w.what == "auto RTS/CTS"], "no auto flow control")
    c.check(bauds and bauds[-1][1] == 115200, f"the UART's last speed is 115200 ({bauds[-1:]})")


def speeds(c, machine):
    machine.console.run(
        f"for s in {' '.join(map(str, guest.SPEEDS))}; do varum2mon --speed $s --log /tmp/s$s.txt"
        " ttyS1 >/tmp/s$s.out 2>&1 & p=$!; n=0; while [ $n -lt 400 ] && kill -0 $p 2>/dev/null"
        " && ! grep -q opened /tmp/s$s.txt 2>/dev/null; do sleep 0.05; n=$((n+1)); done;"
        " kill $p 2>/dev/null; wait $p; done; true", 300)
    for speed in guest.SPEEDS:
        log = machine.console.read_file(f"/tmp/s{speed}.txt")
        if speed <= 115200:
            c.check(f"port opened, speed {speed} ".encode() in log, f"{speed} opened")
        else:
            _, err = machine.console.run(f"cat /tmp/s{speed}.out")
            c.check(b"????? " in log and f"with speed {speed}".encode() in log
                    and f"with speed {speed}" in err, f"{speed} refused, the speed named")


def breaks(c, machine, line):
    mon = Monitor(machine, "brk", ["--mark-errors", "--speed", "9600", "ttyS2"])
    mon.wait_log("port opened")
    line.send(guest.packets(2, seed=3))
    mon.wait_log("^=====", 2)
    line.send_break()
    mon.wait_log("Line break")
    c.check(guest.wait_until(lambda: mon.metric('varum2mon_line_errors_total.*kind="break"') == 1),
            "the metrics count the break, from the driver's TIOCGICOUNT")
    _, _, log = mon.stop()
    c.check(re.search(rb">>>>> [0-9:.]+ Line break", log) is not None, "the break is marked")
    c.check(re.search(rb"\*\*\*\*\* .* line errors: .*breaks 1 ", log) is not None,
            "the line-errors line counts the break")


def main():
    c = Checks("8250")
    trace = ["serial_write", "serial_update_parameters"]
    with guest.boot(DEVICES, {"s1": False, "s2": True}, trace=trace) as m:
        line, telnet = m.chardev("s1"), m.chardev("s2")
        data(c, m, line)
        speeds(c, m)
        breaks(c, m, telnet)
        guest.detect(c, m, "ttyS1")
        c.check(line.received() == b"", f"nothing came out of ttyS1 ({line.received()[:20]})")
        c.check(telnet.received() == TELNET_HELLO,
                f"only QEMU's telnet negotiation came out of ttyS2 ({telnet.received()[:40]})")
    c.report()


if __name__ == "__main__":
    main()
