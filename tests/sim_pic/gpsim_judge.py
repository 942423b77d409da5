#!/usr/bin/env python3
"""The PIC loaders' fast exchange judged on gpsim's own PIC models (16F84, 16F628, 16F877).

The committed loader images run on gpsim with a scripted box on RB7. The loader's side of
the I/O line is read from gpsim's log of the writes to TRISB (the loader drives the line
only through TRISB, each write with gpsim's cycle counter), so what is judged is gpsim's
instruction timing, not ours:

- every edge of every character the loader sends lies a whole number of 16-cycle bits
  after that character's start edge, the stop bit is high and two bits stay idle before
  the next character; the characters decode to what the exchange must send;
- a write ('w'): the box answers each '2' with 16 bytes back to back, at a bit time
  off the nominal 16 cycles (edges rounded to whole cycles the harder way), the gaps
  between the bytes stepping by a cycle so that the loader's start-bit loop meets them in
  each of its phases; the bytes must reach gpsim's 24xx EEPROM module (its contents are
  dumped at the end), and the final 0x0D must come. At -3 %, 0 and +3 % the box begins
  its answer as soon as it has sampled the '2''s stop bit in its middle (the whole
  exchange's margin); at -4.6 % and +4.6 % a bit after that (the margin of characters
  back to back: the receiver's sample points moved by one cycle either way fail there);
- a read ('r'): the cells and their CRC-16/X-25. gpsim's 24xx modules do not answer the
  repeated start of a random read, so here SDA is held low by a stimulus: every byte is
  acknowledged and every cell reads 0x00, which still gives a check of two varied bytes.

Exit 0 when everything holds, 1 with the reasons when not, 77 when gpsim or srec_cat is
missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SLOW = 93  # instruction cycles a bit at 372 card clocks
FAST = 16  # at 64
T0 = 2000  # the box's first character (the loader listens from its first instructions)

# Chips, with the image and the configuration word the program writes with it (XT, no
# watchdog, no power-up timer), and gpsim's EEPROM module for the loader's EEPROM.
CARDS = [
    ("p16f84", "pic_l1", 0x3FF9, "e24xx16b", 2048),
    ("p16f84", "pic_l2", 0x3FF9, "e24xx256", 32768),
    ("p16f628", "pic_l2", 0x3F29, "e24xx256", 32768),
    ("p16f877", "pic_l2", 0x3F39, "e24xx256", 32768),
]


def crc16_x25(data):
    crc = 0xFFFF
    for b in data:
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if (crc ^ b) & 1 else crc >> 1
            b >>= 1
    return crc ^ 0xFFFF


def box_frame(value, start, bit):
    """The (cycle, level) edges of one box frame starting at `start`, edge k of it at
    start + bit(k)."""
    levels = [0] + [(value >> i) & 1 for i in range(8)] + [1]
    out, cur = [], 1
    for k, level in enumerate(levels):
        if level != cur:
            out.append((start + bit(k), level))
            cur = level
    return out


def skewed(t):
    """Edge offsets at t cycles a bit, rounded the way that makes the loader's job harder:
    a slow box's edges later, a fast box's earlier."""
    if t >= FAST:
        return lambda k: -int(-k * t // 1)  # ceil
    return lambda k: int(k * t // 1)  # floor


class Run:
    def __init__(self, work, proc, image, config, module, size):
        self.work, self.proc, self.module, self.size = work, proc, module, size
        self.hex = os.path.join(work, f"{image}_{proc}.hex")
        subprocess.run(["srec_cat", os.path.join(ARGS.images, image + ".bin"), "-binary",
                        "-generate", "0x400E", "0x4010", "-constant-l-e", hex(config), "2",
                        "-o", self.hex, "-intel"], check=True, capture_output=True)

    def gpsim(self, box_edges, until, eeprom, sda=None):
        """Runs the loader with the box's edges on RB7 up to cycle `until`; returns the
        TRISB writes [(cycle, value)] and the EEPROM module's contents. `sda`: edges
        [(cycle, level)] of a scripted EEPROM on SDA in place of the module."""
        w = self.work
        ee_bin, ee_hex = os.path.join(w, "ee.bin"), os.path.join(w, "ee.hex")
        with open(ee_bin, "wb") as f:
            f.write(bytes(eeprom))
        subprocess.run(["srec_cat", ee_bin, "-binary", "-o", ee_hex, "-intel"], check=True)
        data = ",\n".join(f"{c}, {v}" for c, v in box_edges)
        if sda is not None:
            pairs = ",\n".join(f"{c}, {v}" for c, v in (sda or [(until + 10, 1)]))
            sda = ("stimulus asynchronous_stimulus\ninitial_state 1\nstart_cycle 0\n"
                   f"{{ {pairs} }}\nname eesda\nend\n"
                   "node sda\nattach sda portb5 eesda\n")
        else:
            sda = "node sda\nattach sda portb5 ee.SDA pusda.pin\n"
        log = os.path.join(w, "trisb.log")
        script = f"""load {self.proc} {self.hex}
module lib libgpsim_modules
module load {self.module} ee
module load pullup puscl
module load pullup pusda
load e ee {ee_hex}
node scl
attach scl portb4 ee.SCL puscl.pin
{sda}stimulus asynchronous_stimulus
initial_state 1
start_cycle 0
{{ {data} }}
name box
end
node iol
attach iol box portb7
log on {log}
log w trisb
break c {until}
run
log off
ee.eeData
quit
"""
        stc = os.path.join(w, "run.stc")
        with open(stc, "w") as f:
            f.write(script)
        r = subprocess.run(["gpsim", "-i", "-c", stc], capture_output=True, timeout=300)
        out = r.stdout.decode("latin1").replace("\0", "")
        if f"cycle break: {hex(until)}" not in out:
            raise RuntimeError("gpsim did not run to its end:\n" + out[-2000:])
        writes, cycle = [], None
        with open(log, encoding="latin1") as f:
            for line in f:
                m = re.match(r"0x([0-9A-Fa-f]+) ", line)
                if m:
                    cycle = int(m.group(1), 16)
                m = re.search(r"Wrote: 0x([0-9A-Fa-f]+) to trisb", line)
                if m:
                    writes.append((cycle, int(m.group(1), 16)))
        cells = bytearray(eeprom)
        for a, v in re.findall(r"eeData\[\$([0-9a-f]+)\.\.\$[0-9a-f]+\]\s*=\s*\$([0-9a-f]+)", out):
            cells[int(a, 16)] = int(v, 16)
        return writes, cells


def loader_frames(writes, errors):
    """The loader's characters from its TRISB writes: [(start cycle, value)]. Puts in
    `errors` every edge off the 16-cycle grid, every low stop bit, every character that
    follows the one before with less than two idle bits."""
    edges, level = [], 1
    for cycle, value in writes:
        if (value >> 7) & 1 != level:
            level = (value >> 7) & 1
            edges.append((cycle, level))
    frames, i, last_stop = [], 0, None
    while i < len(edges):
        start, lv = edges[i]
        if lv != 0:
            errors.append(f"edge to 1 at {start} outside a character")
            i += 1
            continue
        if last_stop is not None and start - last_stop < 2 * FAST:
            errors.append(f"character at {start}: only {start - last_stop} cycles idle before it")
        j, value, cur = i + 1, 0, 0
        for k in range(1, 10):  # data bits 1..8, the stop bit 9
            while j < len(edges) and edges[j][0] <= start + k * FAST:
                if (edges[j][0] - start) % FAST:
                    errors.append(f"character at {start}: edge {edges[j][0] - start} cycles "
                                  "after its start edge, off the 16-cycle grid")
                cur = edges[j][1]
                j += 1
            if k <= 8:
                value |= cur << (k - 1)
            elif cur != 1:
                errors.append(f"character at {start}: stop bit low")
        frames.append((start, value))
        last_stop = start + 9 * FAST
        i = j
    return frames


def command(mode, n):
    """The mode character and the count at the normal bit time, back to back."""
    edges = []
    for k, b in enumerate([ord(mode), n & 0xFF, n >> 8]):
        edges += box_frame(b, T0 + 11 * SLOW * k, lambda k: k * SLOW)
    return edges


def fast_write(run, data, t, late, errors):
    """'w' of `data` with the box at t cycles a bit; the box answers each '2' as soon as it
    has sampled its stop bit, `late` bits later. Reactive: each run shows the next '2',
    which the next run answers."""
    box, answered, phase = command("w", len(data)), 0, 0
    bit = skewed(t)
    eeprom = [0xFF] * run.size
    until = T0 + 33 * SLOW + 40000
    while True:
        writes, cells = run.gpsim(box, until, eeprom)
        frames = loader_frames(writes, [])
        asks = [f for f in frames if f[1] == ord("2")]
        if len(asks) == answered:
            break
        start = asks[answered][0] + int((9.5 + late) * t)  # the box's sample of the stop bit
        for j in range(16):
            box += box_frame(data[16 * answered + j], start, bit)
            start += bit(11) + phase
            phase = (phase + 1) % 3
        answered += 1
        until = start + 40000
    frames = loader_frames(writes, errors)
    want = [ord("2")] * (len(data) // 16) + [0x0D]
    got = [v for _, v in frames]
    if got != want:
        errors.append(f"characters {got}, want {want}")
    if bytes(cells[: len(data)]) != bytes(data):
        bad = next(i for i in range(len(data)) if cells[i] != data[i])
        errors.append(f"EEPROM cell {bad} holds {cells[bad]:#04x}, the box sent {data[bad]:#04x}")


def scripted_eeprom(writes, cells, two_byte_address):
    """SDA as a 24Cxx leaves it for the master's SCL and SDA in `writes` (TRISB bits 4 and
    5): it acknowledges every byte it is sent, takes the word address after a write's
    device byte, and in a read shifts out cells[pointer...] until the master does not
    acknowledge. Returns the edges [(cycle, level)]."""
    out, level = [], 1

    def drive(t, lv):
        nonlocal level
        if lv != level:
            out.append((t + 1, lv))
            level = lv

    scl = sda = 1
    phase, bit, shift, block, addr, pointer, ack = None, 0, 0, 0, [], 0, 0
    for t, v in writes:
        nscl, nsda = (v >> 4) & 1, (v >> 5) & 1
        if scl and nscl and sda and not nsda:  # start
            phase, bit, shift = "dev", 0, 0
            drive(t, 1)
        elif scl and nscl and not sda and nsda:  # stop
            phase = None
            drive(t, 1)
        elif not scl and nscl:  # SCL rises: a bit is sampled
            bit += 1
            if phase in ("dev", "rx") and bit <= 8:
                shift = (shift << 1) | nsda
            if phase == "read" and bit == 9:
                ack = nsda
        elif scl and not nscl and phase is not None:  # SCL falls: the slave's next bit
            if phase in ("dev", "rx"):
                if bit == 8:
                    drive(t, 0)  # acknowledge
                elif bit == 9:
                    drive(t, 1)
                    if phase == "dev" and shift & 1:
                        phase = "read"
                        drive(t, (cells[pointer] >> 7) & 1)
                    elif phase == "dev":
                        block, addr, phase = (shift >> 1) & 7, [], "rx"
                    else:
                        addr.append(shift)
                        if len(addr) == (2 if two_byte_address else 1):
                            a = (addr[0] << 8 | addr[1]) if two_byte_address else (block << 8 | addr[0])
                            pointer = a % len(cells)
                    bit, shift = 0, 0
            elif phase == "read":
                if bit < 8:
                    drive(t, (cells[pointer] >> (7 - bit)) & 1)
                elif bit == 8:
                    drive(t, 1)  # the master's acknowledge
                else:
                    bit = 0
                    pointer = (pointer + 1) % len(cells)
                    if ack:
                        phase = None
                    else:
                        drive(t, (cells[pointer] >> 7) & 1)
        scl, sda = nscl, nsda
    return out


def fast_read(run, n, two_byte_address, errors):
    """'r' of n cells from a scripted EEPROM on SDA: the loader's bus timing does not depend
    on the data it reads, so a first run with SDA held low (every byte acknowledged, every
    cell 0x00, the read running on past its end) shows the clocks the second run's EEPROM
    answers."""
    cells = [(i * 151 + 7) & 0xFF for i in range(run.size)]
    until = T0 + 33 * SLOW + 4000 + 600 * n
    writes, _ = run.gpsim(command("r", n), until, [0xFF] * run.size, sda=[(1, 0)])
    sda = scripted_eeprom(writes, cells, two_byte_address)
    writes, _ = run.gpsim(command("r", n), until, [0xFF] * run.size, sda=sda)
    got = [v for _, v in loader_frames(writes, errors)]
    crc = crc16_x25(bytes(cells[:n]))
    want = cells[:n] + [crc & 0xFF, crc >> 8]
    if got != want:
        errors.append(f"characters {got}, want {want}")


def main():
    for tool in ("gpsim", "srec_cat"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed: the gpsim check is skipped")
            return 77
    data = [(i * 73 + 41) & 0xFF for i in range(32)]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for proc, image, config, module, size in CARDS:
            run = Run(work, proc, image, config, module, size)
            cases = [("read", lambda e: fast_read(run, 24, image != "pic_l1", e))]
            # The box's bit time off by the whole exchange's margin, the '2' answered at
            # once; and by the back-to-back characters' margin, the '2' answered a bit later.
            for skew, late in [(s, 0) for s in ARGS.skews] + [(s, 1) for s in ARGS.wide_skews]:
                t = FAST * (1 + skew / 100)
                cases.append((f"write at {skew:+}%" + (", answered a bit late" if late else ""),
                              lambda e, t=t, late=late: fast_write(run, data, t, late, e)))
            for name, case in cases:
                errors = []
                case(errors)
                verdict = "ok" if not errors else "FAILED"
                print(f"{proc} {image} {name}: {verdict}")
                for e in errors[:10]:
                    print("   ", e)
                failures += bool(errors)
    return 1 if failures else 0


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--images", required=True, help="the folder of pic_l1.bin and pic_l2.bin")
    p.add_argument("--skews", type=float, nargs="*", default=[-3.0, 0.0, 3.0],
                   help="the box's bit time off 16 cycles, in %% (default: -3 0 3)")
    p.add_argument("--wide-skews", type=float, nargs="*", default=[-4.6, 4.6],
                   help="the same, the '2' answered a bit late (default: -4.6 4.6)")
    ARGS = p.parse_args()
    sys.exit(main())
