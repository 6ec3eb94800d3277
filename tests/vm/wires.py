"""What the guest's drivers asked of the emulated hardware, read from QEMU's trace events:
the modem lines (DTR, RTS), the flow control and the speed, as states over time, and the windows
in which a line was raised or a handshake was on."""

import dataclasses
import re


@dataclasses.dataclass
class Window:
    what: str      # "DTR", "RTS", "XON/XOFF", "RTS/CTS", "DTR/DSR"
    start: float
    end: float     # None: still on at the end of the trace

    def ms(self):
        return None if self.end is None else (self.end - self.start) * 1000


def _windows(changes):
    """changes: [(time, what, on)] -> the windows in which each was on."""
    open_at, out = {}, []
    for t, what, on in changes:
        if on and what not in open_at:
            open_at[what] = t
        elif not on and what in open_at:
            out.append(Window(what, open_at.pop(what), t))
    out += [Window(w, t, None) for w, t in open_at.items()]
    return sorted(out, key=lambda w: w.start)


FTDI_FLOW = {1: "RTS/CTS", 2: "DTR/DSR", 4: "XON/XOFF"}


def ftdi(events):
    """From usb_serial_* events: (windows, bauds, requests) of QEMU's FTDI chip. A modem control
    request's value has the mask in its high byte and the levels in its low byte (bit 0 DTR,
    bit 1 RTS); flow control N is a bit set of RTS/CTS (1), DTR/DSR (2) and XON/XOFF (4)."""
    changes, bauds, requests = [], [], []
    for e in events:
        m = re.search(r"got control 0x([0-9a-f]+), value 0x([0-9a-f]+)", e.text)
        if e.name == "usb_serial_handle_control" and m:
            request, value = int(m.group(1), 16), int(m.group(2), 16)
            requests.append((e.time, request, value))
            if request == 0x4001:
                for bit, what in ((1, "DTR"), (2, "RTS")):
                    if value & (bit << 8):
                        changes.append((e.time, what, bool(value & bit)))
        m = re.search(r"flow control (\d+)", e.text)
        if e.name == "usb_serial_set_flow_control" and m:
            flow = int(m.group(1))
            for bit, what in FTDI_FLOW.items():
                changes.append((e.time, what, bool(flow & bit)))
        m = re.search(r"baud rate (\d+)", e.text)
        if e.name == "usb_serial_set_baud" and m:
            bauds.append((e.time, int(m.group(1))))
    return _windows(changes), bauds, requests


def uart(events):
    """From serial_write and serial_update_parameters: (windows, bauds) of the 16550s. Writes
    to the modem control register (offset 4: bit 0 DTR, bit 1 RTS, bit 5 auto flow control).
    The events do not say which UART: the caller takes a stretch in which only one is used."""
    changes, bauds = [], []
    for e in events:
        m = re.search(r"addr 0x04 val 0x([0-9a-f]+)", e.text)
        if e.name == "serial_write" and m:
            value = int(m.group(1), 16)
            changes += [(e.time, "DTR", bool(value & 1)), (e.time, "RTS", bool(value & 2)),
                        (e.time, "auto RTS/CTS", bool(value & 0x20))]
        m = re.search(r"baudrate=(\d+)", e.text)
        if e.name == "serial_update_parameters" and m:
            bauds.append((e.time, int(m.group(1))))
    return _windows(changes), bauds


def describe(windows, since=0.0):
    """One line a window: what, its start after since (ms) and its length (ms)."""
    return [f"{w.what} on at +{(w.start - since) * 1000:.1f} ms for "
            + ("ever" if w.end is None else f"{w.ms():.1f} ms") for w in windows]
