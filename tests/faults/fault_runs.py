#!/usr/bin/env python3
"""The line-fault, signal and parallel-run attack on tarvik-cli, and its judge.

Every run is tarvik-cli against tarvik-sim (the virtual box on a pseudo-terminal, fast mode:
no wire time; the programming times and the card's 9600-baud line are real time), with
line-fault-proxy between them where a line fault or a signal is wanted. Each case has a folder
of its own: the card's state files (tarvik-sim --state-dir), XDG_STATE_HOME (the rescue
files), HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, so nothing touches the user's folders.

Families:
  line      a fault at a byte of every step of the keep-firmware workflows (whole-card read,
            card EEPROM read and write, restore-card) and of the whole-card write, on a
            PICCARD2 (PIC16F877 + 24C64) and a FUNCARD (AT90S8515 + 24C64): the line hangs
            up, falls silent (either direction), carries garbage to the host, or flips one bit
            (either direction)
  signal    SIGINT, SIGTERM, SIGHUP or SIGKILL at a random byte of a workflow
  parallel  four runs of one card type at once on four virtual cards, one rescue folder,
            one of the runs failing
  sweep     (--long) every bit of every host byte of a PIC restore's configuration write
            flipped in turn

The judge, after each run:
  - a run that claimed success (exit 0, or a last status line ending "Ok!" with no message
    after it) must have left the card's state files and the files it saved exactly as the
    same workflow on a healthy line does (else: a false success);
  - a keep-firmware run that failed must have left the card's own firmware on the card, or
    named a rescue file that exists and that `tarvik-cli restore-card FILE` (on a healthy
    line) writes back byte for byte (else: data lost; a read must also leave the card EEPROM
    as it was); after SIGKILL, which leaves no message, the newest rescue file of the card
    type counts;
  - and on a card so damaged, the same workflow run again (on a copy of the card and of the
    rescue folder) must not end in success (else: a false success of the retry); with
    --retry-yes (on in --long) also when run again with --yes, as batch scripts do.

Cases are drawn from a seed; the same seed gives the same cases, and every case is written
as one line (its key) that --case runs again alone.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

PIC, AVR = "pic", "avr"
CARDS = {
    PIC: {"index": 7, "name": "PICCARD2 (PIC16F877 + 24C64)", "words": 8192, "data": 256},
    AVR: {"index": 10, "name": "FUNCARD (AT90S8515 + 24C64)", "words": 4096, "data": 512},
}
EEPROM_BYTES = 8192
FIRMWARE = {PIC: ["program.bin", "data.bin", "config.bin"],
            AVR: ["program.bin", "data.bin", "lockbits.bin"]}
STATE_FILES = {c: FIRMWARE[c] + ["eeprom.bin"] for c in CARDS}

# name: (keeps the firmware, reads the card EEPROM, arguments per card; IN/OUT/RESCUE folders)
WORKFLOWS = {
    "read-card": (True, True, {
        PIC: "--pic OUT/p.hex --pic-ee OUT/e.bin read-pic-card",
        AVR: "--avr-flash OUT/f.bin --avr-int-ee OUT/i.bin --avr-ext-ee OUT/x.bin read-avr-card"}),
    "read-ee": (True, True, {PIC: "--pic-ee OUT/e.bin read-pic-eeprom",
                             AVR: "--avr-ext-ee OUT/x.bin read-ext-eeprom"}),
    "write-ee": (True, False, {PIC: "--pic-ee IN/new-ee.bin write-pic-eeprom",
                               AVR: "--avr-ext-ee IN/new-ee.bin write-ext-eeprom"}),
    "write-card": (False, False, {
        PIC: "--yes --pic IN/new.hex --pic-ee IN/new-ee.bin write-pic-card",
        AVR: "--yes --avr-flash IN/new-f.bin --avr-int-ee IN/new-i.bin "
             "--avr-ext-ee IN/new-ee.bin write-avr-card"}),
    "restore": (True, False, {PIC: "--yes restore-card RESCUE", AVR: "--yes restore-card RESCUE"}),
    # The same from a whole-card read's rescue file, which on a PIC holds the whole program
    # memory and data EEPROM (an AVR's files are the same either way).
    "restore-full": (True, False, {PIC: "--yes restore-card RESCUE"}),
}
KEEP_WORKFLOWS = [w for w, v in WORKFLOWS.items() if v[0]]
RESTORES = {"restore": "read-ee", "restore-full": "read-card"}  # and the run that needs them

# kind: (proxy fault, direction)
LINE_FAULTS = {
    "hangup": ("hangup", "h2b"),
    "silent-h2b": ("silent", "h2b"),
    "silent-b2h": ("silent", "b2h"),
    "garbage-b2h": ("garbage", "b2h"),
    "flip-b2h": ("flip", "b2h"),
    "flip-h2b": ("flip", "h2b"),
}
SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP,
           "SIGKILL": signal.SIGKILL}

RUN_TIMEOUT = 240  # seconds; a run still going then is killed and counted as hung


class HealthyRunFailed(RuntimeError):
    """The fault-free run of a workflow, made for its reference, ended with a failure."""


class Tools:
    def __init__(self, build):
        self.cli = os.path.join(build, "cli", "tarvik-cli")
        self.sim = os.path.join(build, "sim", "tool", "tarvik-sim")
        self.proxy = os.path.join(build, "tests", "faults", "line-fault-proxy")
        for p in (self.cli, self.sim, self.proxy):
            if not os.access(p, os.X_OK):
                sys.exit("fault_runs: %s is not built" % p)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def words(ws):
    return b"".join(struct.pack("<H", w) for w in ws)


def hex_file(records):
    """Intel HEX text of {byte address: bytes}, 16 bytes a line (extended linear addresses
    above 64 KiB)."""
    lines, upper = [], 0
    for base in sorted(records):
        data = records[base]
        for off in range(0, len(data), 16):
            addr = base + off
            if addr >> 16 != upper:
                upper = addr >> 16
                rec = [2, 0, 0, 4, upper >> 8, upper & 0xFF]
                lines.append(":" + "".join("%02X" % b for b in rec) + "%02X" % (-sum(rec) & 0xFF))
            chunk = data[off:off + 16]
            rec = [len(chunk), (addr >> 8) & 0xFF, addr & 0xFF, 0] + list(chunk)
            lines.append(":" + "".join("%02X" % b for b in rec) + "%02X" % (-sum(rec) & 0xFF))
    lines.append(":00000001FF")
    return ("\n".join(lines) + "\n").encode()


def parse_hex(data):
    """{byte address: byte} of an Intel HEX file."""
    cells, upper = {}, 0
    for line in data.decode("ascii", "replace").split():
        if not line.startswith(":"):
            continue
        b = bytes.fromhex(line[1:])
        n, addr, kind = b[0], (b[1] << 8) | b[2], b[3]
        if kind == 0:
            for i in range(n):
                cells[(upper << 16) + addr + i] = b[4 + i]
        elif kind == 4:
            upper = (b[4] << 8) | b[5]
    return cells


def make_fixtures(root, seed):
    """The cards' own contents and the files the writes write, drawn from the seed."""
    r = random.Random(seed)
    fx = {}
    for card, spec in CARDS.items():
        d = os.path.join(root, card)
        os.makedirs(os.path.join(d, "card"), exist_ok=True)
        os.makedirs(os.path.join(d, "in"), exist_ok=True)
        if card == PIC:
            prog = [r.randrange(0x4000) for _ in range(spec["words"])]
            config = [r.randrange(0x4000) for _ in range(4)] + [0x3FFF, 0x3FFF, 0x09A0, 0x3F72]
            write(os.path.join(d, "card", "config.bin"), words(config))
            data = bytes(r.randrange(256) for _ in range(spec["data"]))
            new_prog = [r.randrange(0x4000) for _ in range(1024)]
            image = {0: words(new_prog), 0x400E: words([0x3F72])}
            write(os.path.join(d, "in", "new.hex"), hex_file(image))
        else:
            # A firmware of 1500 words; the rest of the flash erased, as a real one leaves it.
            prog = [r.randrange(0x10000) for _ in range(1500)] + [0xFFFF] * (spec["words"] - 1500)
            data = bytes(r.randrange(256) for _ in range(100)) + b"\xff" * (spec["data"] - 100)
            write(os.path.join(d, "card", "lockbits.bin"), b"\xff")  # unlocked, as after an erase
            write(os.path.join(d, "in", "new-f.bin"),
                  words(r.randrange(0x10000) for _ in range(700)))
            write(os.path.join(d, "in", "new-i.bin"), bytes(r.randrange(256) for _ in range(64)))
        write(os.path.join(d, "card", "program.bin"), words(prog))
        write(os.path.join(d, "card", "data.bin"), data)
        write(os.path.join(d, "card", "eeprom.bin"),
              bytes(r.randrange(256) for _ in range(EEPROM_BYTES)))
        # The writes write a short EEPROM image: the card line's time is the runs' cost.
        write(os.path.join(d, "in", "new-ee.bin"), bytes(r.randrange(256) for _ in range(384)))
        fx[card] = d
    return fx


class Case:
    """One run of the attack; `key` names it completely (see --case)."""

    def __init__(self, family, card, workflow, kind, at=0, bit=0, sig=None, extra=""):
        self.family, self.card, self.workflow, self.kind = family, card, workflow, kind
        self.at, self.bit, self.sig, self.extra = at, bit, sig, extra
        self.step = ""

    @property
    def key(self):
        parts = [self.family, self.card, self.workflow, self.kind, "at=%d" % self.at]
        if self.kind.startswith("flip"):
            parts.append("bit=%d" % self.bit)
        if self.extra:
            parts.append(self.extra)
        return "/".join(parts)

    @staticmethod
    def parse(key):
        p = key.split("/")
        c = Case(p[0], p[1], p[2], p[3], int(p[4][3:]))
        for extra in p[5:]:
            if extra.startswith("bit="):
                c.bit = int(extra[4:])
            else:
                c.extra = extra
        return c


class Attack:
    def __init__(self, tools, work, seed):
        self.t, self.work, self.seed = tools, work, seed
        self.fx = make_fixtures(os.path.join(work, "fixtures"), seed)
        self.refs = {}
        self.ref_lock = threading.Lock()
        self.serial = 0
        self.serial_lock = threading.Lock()
        self.sanitizer = []  # folders of runs with a sanitizer's report
        self.retry_yes = False

    # --- processes -------------------------------------------------------------------------

    def folder(self, name):
        with self.serial_lock:
            self.serial += 1
            n = self.serial
        d = os.path.join(self.work, "%04d-%s" % (n, re.sub(r"[^A-Za-z0-9=.-]+", "_", name)))
        for sub in ("state", "xdg", "home", "config", "runtime", "out"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        os.chmod(os.path.join(d, "runtime"), 0o700)
        write(os.path.join(d, "settings.ini"), b"")
        return d

    def env(self, d):
        e = dict(os.environ)
        e.update(XDG_STATE_HOME=os.path.join(d, "xdg"), HOME=os.path.join(d, "home"),
                 XDG_CONFIG_HOME=os.path.join(d, "config"),
                 XDG_RUNTIME_DIR=os.path.join(d, "runtime"), LC_ALL="C.UTF-8")
        return e

    def start_tool(self, argv, err, **kw):
        with open(err, "ab") as ef:
            p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=ef, **kw)
        path = p.stdout.readline().decode().strip()
        if not path:
            p.kill()
            p.wait()
            raise RuntimeError("%s printed no terminal" % argv[0])
        return p, path

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def cli(self, d, card, args, fault=None):
        """tarvik-cli run once against a fresh tarvik-sim on the card in d/state, through the
        proxy when a fault is given (None: a healthy line). Its output, status and the
        proxy's log."""
        tag = "%d" % time.monotonic_ns()
        tools_err = os.path.join(d, "tools-err-%s.txt" % tag)
        sim, box = self.start_tool([self.t.sim, "--card", str(CARDS[card]["index"]),
                                    "--state-dir", os.path.join(d, "state")], tools_err,
                                   env=self.env(d))
        out, err = os.path.join(d, "out-%s.txt" % tag), os.path.join(d, "err-%s.txt" % tag)
        plog, pidf = os.path.join(d, "proxy-%s.log" % tag), os.path.join(d, "pid-%s" % tag)
        proxy = None
        rfd = wfd = None
        try:
            port = box
            if fault is not None:
                rfd, wfd = os.pipe()
                argv = [self.t.proxy, "--box", box, "--watch-fd", str(rfd), "--copy", out,
                        "--log", plog, "--pid-file", pidf] + fault
                proxy, port = self.start_tool(argv, tools_err, pass_fds=(rfd,), env=self.env(d))
                os.close(rfd)
                rfd = None
            argv = [self.t.cli, "--settings", os.path.join(d, "settings.ini"), "--port", port,
                    "--card", str(CARDS[card]["index"])] + args
            with open(err, "wb") as ef:
                if wfd is not None:
                    p = subprocess.Popen(argv, stdout=wfd, stderr=ef, env=self.env(d), cwd=d)
                    os.close(wfd)
                    wfd = None
                else:
                    with open(out, "wb") as of:
                        p = subprocess.Popen(argv, stdout=of, stderr=ef, env=self.env(d), cwd=d)
                write(pidf + ".tmp", str(p.pid).encode())
                os.rename(pidf + ".tmp", pidf)
                try:
                    status = p.wait(timeout=RUN_TIMEOUT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    status = "hung"
        finally:
            for fd in (rfd, wfd):
                if fd is not None:
                    os.close(fd)
            if proxy is not None:
                self.stop(proxy)
            self.stop(sim)
        text = (read(out) or b"").decode("utf-8", "replace")
        errors = (read(err) or b"").decode("utf-8", "replace")
        tools = (read(tools_err) or b"").decode("utf-8", "replace")
        # A sanitizer build's report, from any of the three programs, fails the whole attack.
        for report in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if report in errors + tools:
                with self.serial_lock:
                    self.sanitizer.append(d)
        return {"status": status, "out": text, "err": errors,
                "log": (read(plog) or b"").decode("utf-8", "replace")}

    # --- the cards -------------------------------------------------------------------------

    def state(self, d, card):
        return {f: read(os.path.join(d, "state", f)) for f in STATE_FILES[card]}

    def saved(self, d):
        out = os.path.join(d, "out")
        return {f: read(os.path.join(out, f)) for f in sorted(os.listdir(out))}

    def own(self, card):
        return {f: read(os.path.join(self.fx[card], "card", f)) for f in STATE_FILES[card]}

    def put_card(self, d, card, source_state=None, source_xdg=None):
        src = source_state or os.path.join(self.fx[card], "card")
        for f in os.listdir(src):
            shutil.copy(os.path.join(src, f), os.path.join(d, "state", f))
        if source_xdg:
            shutil.rmtree(os.path.join(d, "xdg"))
            shutil.copytree(source_xdg, os.path.join(d, "xdg"))

    @staticmethod
    def moved(start, d):
        """The start's rescue file in the copy of its rescue folder in d."""
        if not start["rescue"]:
            return ""
        return start["rescue"].replace(start["card"][1], os.path.join(d, "xdg"))

    def args(self, d, card, workflow, rescue=""):
        text = WORKFLOWS[workflow][2][card]
        text = text.replace("IN/", os.path.join(self.fx[card], "in") + "/")
        text = text.replace("OUT/", os.path.join(d, "out") + "/").replace("RESCUE", rescue)
        return text.split()

    @staticmethod
    def claimed(run):
        """Success as the user reads it: exit 0, or a last status "…Ok!" with no message after
        it (a signal that came after the work was done)."""
        if run["status"] == 0:
            return True
        last = None
        for line in run["out"].splitlines():
            if line.startswith("status: "):
                last = line
            elif line.startswith("message: "):
                last = None
        return last is not None and last.endswith("Ok!")

    def rescue_files(self, d, card, text):
        """The rescue files of the card type that the text names (PIC .hex, AVR .flash.bin)."""
        folder = os.path.join(d, "xdg", "tarvik", "rescue")
        names = re.findall(re.escape(folder) + r"/[^\s()]+?\.(?:hex|flash\.bin|eeprom\.bin)", text)
        return [n.replace(".eeprom.bin", ".flash.bin") if card == AVR else n for n in names]

    def newest_rescue(self, d, card):
        folder = os.path.join(d, "xdg", "tarvik", "rescue")
        suffix = ".hex" if card == PIC else ".flash.bin"
        try:
            names = sorted(n for n in os.listdir(folder) if n.endswith(suffix))
        except OSError:
            return None
        return os.path.join(folder, names[-1]) if names else None

    # --- references ------------------------------------------------------------------------

    def reference(self, card, workflow):
        """The workflow on a healthy line through the proxy: its steps with their byte counts,
        the card and the files it leaves. The damaged card a restore starts from comes from a
        card EEPROM read hung up once the loader is in."""
        key = (card, workflow)
        with self.ref_lock:
            if key not in self.refs:
                self.refs[key] = threading.Event()
                mine = True
            else:
                mine = False
        if not mine:
            self.refs[key].wait()
            ref = self.refs[(card, workflow, "ref")]
            if ref is None:
                raise RuntimeError("no reference for %s %s" % key)
            return ref
        ref = None
        try:
            ref = self.make_reference(card, workflow)
        finally:
            self.refs[(card, workflow, "ref")] = ref
            self.refs[key].set()
        return ref

    def make_reference(self, card, workflow):
        # The healthy run is the baseline the faults are measured against, not a subject: on
        # a machine loaded far beyond the test's own processes (sanitizer builds, other jobs)
        # the box's answer can miss the host's 500 ms once. Tried three times, each failure
        # told; the fault runs themselves are never retried.
        for attempt in range(1, 4):
            try:
                return self.make_reference_once(card, workflow)
            except HealthyRunFailed as e:
                if attempt == 3:
                    raise
                print("fault runs: reference %s %s failed (try %d of 3), again:\n%s"
                      % (card, workflow, attempt, e), file=sys.stderr, flush=True)

    def make_reference_once(self, card, workflow):
        start = self.start_card(card, workflow)
        d = self.folder("ref-%s-%s" % (card, workflow))
        self.put_card(d, card, *start["card"])
        run = self.cli(d, card, self.args(d, card, workflow, self.moved(start, d)),
                       ["--fault", "none"])
        steps, prev = [["0.start", 0, 0]], ""
        for line in run["log"].splitlines():
            f = line.split(" ", 3)
            if f[0] == "status":
                text = f[3] if len(f) > 3 else ""
                label = text[len(prev):] if text.startswith(prev) else text
                prev = text
                steps.append(["%d.%s" % (len(steps), label), int(f[1]), int(f[2])])
            elif f[0] == "end":
                total = (int(f[1]), int(f[2]))
        ref = {"dir": d, "steps": steps, "total": total, "state": self.state(d, card),
               "saved": self.saved(d), "start": start}
        if run["status"] != 0:
            raise HealthyRunFailed("the healthy %s %s failed:\n%s%s" % (card, workflow, run["out"],
                                                                       run["err"]))
        self.check_reference(card, workflow, ref)
        return ref

    def check_reference(self, card, workflow, ref):
        """What a healthy run must leave, from the fixtures themselves (not from the program)."""
        own, st, saved = self.own(card), ref["state"], ref["saved"]
        problems = []
        for f in FIRMWARE[card]:
            if workflow != "write-card" and st[f] != own[f]:
                problems.append("the card's %s changed" % f)
        new_ee = read(os.path.join(self.fx[card], "in", "new-ee.bin"))
        if workflow in ("write-ee", "write-card"):
            if st["eeprom.bin"] != new_ee + own["eeprom.bin"][len(new_ee):]:
                problems.append("the card EEPROM is not the file written")
        elif st["eeprom.bin"] != own["eeprom.bin"]:
            problems.append("the card EEPROM changed")
        if workflow in ("read-card", "read-ee"):
            ee = saved.get("e.bin" if card == PIC else "x.bin")
            if ee != own["eeprom.bin"]:
                problems.append("the saved EEPROM is not the card's")
        if workflow == "read-card" and card == AVR:
            if saved.get("f.bin") != own["program.bin"] or saved.get("i.bin") != own["data.bin"]:
                problems.append("the saved flash or internal EEPROM is not the card's")
        if workflow == "read-card" and card == PIC:
            cells = parse_hex(saved.get("p.hex") or b"")
            prog = bytes(cells.get(i, 0xFF) for i in range(len(own["program.bin"])))
            if prog != own["program.bin"]:
                problems.append("the saved program is not the card's")
        if problems:
            raise RuntimeError("the healthy %s %s: %s" % (card, workflow, "; ".join(problems)))

    def start_card(self, card, workflow):
        """The card a workflow starts from: its own, or for a restore a card left holding the
        loader, with the rescue file of it."""
        if workflow not in RESTORES:
            return {"card": (None, None), "rescue": ""}
        read = RESTORES[workflow]
        ref = self.reference(card, read)
        step = stream_step(ref)
        d = self.folder("damaged-%s-%s" % (card, read))
        self.put_card(d, card)
        run = self.cli(d, card, self.args(d, card, read),
                       ["--fault", "hangup", "--dir", "h2b", "--at", str(step[1] + 20)])
        named = self.rescue_files(d, card, run["out"] + run["err"])
        if not named or not os.path.exists(named[-1]) or self.state(d, card) == self.own(card):
            raise RuntimeError("the hung-up EEPROM read left no loader card:\n" + run["out"])
        return {"card": (os.path.join(d, "state"), os.path.join(d, "xdg")), "rescue": named[-1]}

    # --- the judge -------------------------------------------------------------------------

    def judge(self, case, d, run, ref):
        """The verdict of one finished run: a dict of counts and a note."""
        card, wf = case.card, case.workflow
        keeps, reads = WORKFLOWS[wf][0], WORKFLOWS[wf][1]
        v = {"runs": 1, "ok": 0, "failed": 0, "damaged": 0, "restored": 0, "lost": 0,
             "false_ok": 0, "unchecked": 0, "retry_ok": 0, "retry_yes_ok": 0, "hung": 0,
             "note": ""}
        if run["status"] == "hung":
            v["hung"] = 1
        state, own = self.state(d, card), self.own(card)
        if self.claimed(run):
            v["ok"] = 1
            wrong = [f for f in STATE_FILES[card] if state[f] != ref["state"][f]]
            saved = self.saved(d)
            wrong += ["saved " + f for f in ref["saved"] if saved.get(f) != ref["saved"][f]]
            if wrong and all(w.startswith("saved ") for w in wrong):
                # The card is right, a file read from it is not: the box's protocol carries no
                # check of what it reads, so a wrong bit on the line is not seen.
                v["unchecked"] = 1
                v["note"] = "success claimed, the card right, a saved file differs: " + \
                    ", ".join(wrong)
            elif wrong:
                v["false_ok"] = 1
                v["note"] = "success claimed, differs: " + ", ".join(wrong)
                # The card's own firmware is then neither on the card nor in a rescue file.
                if keeps and any(state[f] != own[f] for f in FIRMWARE[card]):
                    v["lost"] = 1
            return v
        v["failed"] = 1
        if not keeps:
            return v
        notes = []
        if reads and state["eeprom.bin"] != own["eeprom.bin"]:
            v["lost"] = 1
            notes.append("a read changed the card EEPROM")
        damaged = [f for f in FIRMWARE[card] if state[f] != own[f]]
        if not damaged:
            v["note"] = "; ".join(notes)
            return v
        v["damaged"] = 1
        notes.append("card damaged: " + ", ".join(damaged))
        named = self.rescue_files(d, card, run["out"] + run["err"])
        rescue = named[-1] if named else None
        if case.workflow in RESTORES:
            rescue = self.moved(ref["start"], d)
        elif rescue is None and case.sig == "SIGKILL":
            rescue = self.newest_rescue(d, card)
            notes.append("killed: the newest rescue file")
        if wf not in RESTORES:
            r = self.retry(case, d)
            if r is not None:
                v["retry_ok"] = 1
                notes.append("the retry on the damaged card claimed success (" + r + ")")
            if self.retry_yes and "--yes" not in WORKFLOWS[wf][2][card]:
                r = self.retry(case, d, ["--yes"])
                if r is not None:
                    v["retry_yes_ok"] = 1
                    notes.append("the retry with --yes claimed success (" + r + ")")
        if rescue is None:
            v["lost"] = 1
            notes.append("no rescue file named")
        elif not os.path.exists(rescue):
            v["lost"] = 1
            notes.append("the named rescue file is gone: " + os.path.basename(rescue))
        else:
            back = self.restore(case, d, rescue)
            if back is None:
                v["restored"] = 1
            else:
                v["lost"] = 1
                notes.append("restore-card " + os.path.basename(rescue) + ": " + back)
        v["note"] = "; ".join(notes)
        return v

    def retry(self, case, d, extra=()):
        """The same workflow again on a copy of the damaged card and of the rescue folder, on a
        healthy line (with `extra` options: --yes, as batch scripts pass it); what it claimed
        when it claimed success, else None."""
        r = self.folder("retry")
        self.put_card(r, case.card, os.path.join(d, "state"), os.path.join(d, "xdg"))
        run = self.cli(r, case.card, list(extra) + self.args(r, case.card, case.workflow))
        if not self.claimed(run):
            return None
        last = [l for l in run["out"].splitlines() if l.startswith("status: ")]
        return "exit %s, %s" % (run["status"], last[-1] if last else "no status")

    def restore(self, case, d, rescue):
        """restore-card FILE on a healthy line; None when the card holds its own firmware
        again, else what went wrong."""
        run = self.cli(d, case.card, ["--yes", "restore-card", rescue])
        state, own = self.state(d, case.card), self.own(case.card)
        wrong = [f for f in FIRMWARE[case.card] if state[f] != own[f]]
        if not wrong:
            return None
        last = run["out"].strip().splitlines()[-1:] or ["no output"]
        return "exit %s (%s), still differs: %s" % (run["status"], last[0], ", ".join(wrong))

    # --- the families ----------------------------------------------------------------------

    def run_case(self, case):
        began = time.monotonic()
        v = self.run_case_timed(case)
        v["seconds"] = time.monotonic() - began
        return v

    def run_case_timed(self, case):
        ref = self.reference(case.card, case.workflow)
        d = self.folder(case.key)
        self.put_card(d, case.card, *ref["start"]["card"])
        rescue = self.moved(ref["start"], d)
        if case.family in ("line", "sweep"):
            fault, direction = LINE_FAULTS[case.kind]
            argv = ["--fault", fault, "--dir", direction, "--at", str(case.at)]
            if fault == "flip":
                argv += ["--bit", str(case.bit)]
            if fault == "garbage":
                argv += ["--seed", str(case.at)]
        else:
            argv = ["--fault", "signal", "--dir", "h2b", "--at", str(case.at),
                    "--signal", str(int(SIGNALS[case.kind]))]
            case.sig = case.kind
        case.step = step_of(ref, case)
        run = self.cli(d, case.card, self.args(d, case.card, case.workflow, rescue), argv)
        v = self.judge(case, d, run, ref)
        if not any(l.startswith("fault ") for l in run["log"].splitlines()):
            v["note"] = "the fault never came (the attack is broken); " + v["note"]
        if case.family == "signal":
            # The signal comes while the run still has bytes to send: it always ends the run.
            expected = -9 if case.kind == "SIGKILL" else 128 + int(SIGNALS[case.kind])
            if run["status"] != expected:
                v["note"] = ("exit %s, not %d; " % (run["status"], expected)) + v["note"]
        return v

    def run_parallel(self, card, trial):
        """Four read-ee runs of one card type at once, one rescue folder; run `trial % 4` has
        its line hung up during the card EEPROM stream."""
        ref = self.reference(card, "read-ee")
        step = stream_step(ref)
        shared = self.folder("parallel-%s-%d" % (card, trial))
        runs = []
        for i in range(4):
            d = self.folder("parallel-%s-%d-%d" % (card, trial, i))
            shutil.rmtree(os.path.join(d, "xdg"))
            os.symlink(os.path.join(shared, "xdg"), os.path.join(d, "xdg"))
            self.put_card(d, card)
            runs.append(d)
        failing = trial % 4
        results = [None] * 4

        def one(i):
            fault = ["--fault", "none"]
            if i == failing:
                fault = ["--fault", "hangup", "--dir", "h2b", "--at", str(step[1] + 20 + trial)]
            results[i] = self.cli(runs[i], card, self.args(runs[i], card, "read-ee"), fault)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        verdicts = []
        for i in range(4):
            case = Case("parallel", card, "read-ee", "failing" if i == failing else "healthy",
                        extra="trial=%d" % trial)
            v = self.judge(case, runs[i], results[i], ref)
            if i == failing and not v["failed"]:
                v["note"] = "the hung-up run did not fail; " + v["note"]
            verdicts.append((case, v))
        return verdicts


def stream_step(ref):
    """The step in which the loader streams the card EEPROM to the host."""
    return next(s for s in ref["steps"]
                if s[0].split(".", 1)[1] in ("EEPROM...", "..Читаем Ext EEPROM.."))


def applies(card, workflow):
    return card in WORKFLOWS[workflow][2]


def step_of(ref, case):
    direction = 1 if case.family == "signal" or LINE_FAULTS[case.kind][1] == "h2b" else 2
    label = ""
    for s in ref["steps"]:
        if s[direction] < case.at:
            label = s[0]
    return label


def step_ranges(ref, direction):
    """[label, first, last] byte of each step in the direction (1 h2b, 2 b2h), non-empty."""
    steps = ref["steps"]
    out = []
    for i, s in enumerate(steps):
        first = s[direction] + 1
        last = steps[i + 1][direction] if i + 1 < len(steps) else ref["total"][direction - 1]
        if last >= first:
            out.append([s[0], first, last])
    return out


def line_cases(attack, cards, workflows, rng, points):
    cases = []
    for card in cards:
        for wf in (w for w in workflows if applies(card, w)):
            ref = attack.reference(card, wf)
            for kind, (_, direction) in LINE_FAULTS.items():
                for label, first, last in step_ranges(ref, 1 if direction == "h2b" else 2):
                    for _ in range(points):
                        c = Case("line", card, wf, kind, rng.randint(first, last),
                                 bit=rng.randrange(8))
                        c.step = label
                        cases.append(c)
    return cases


def first_destructive_step(ref):
    """The index of the step that first overwrites the card (the loader going in, the AVR's
    erase); 0 for a restore, which overwrites from its first step."""
    for i, s in enumerate(ref["steps"]):
        if "LOADER" in s[0] or "Стираем" in s[0]:
            return i
    return 0


def bounded(attack, cases, rng, count):
    """A sample of the line cases aimed where the faults bite: for every fault kind one case on
    a PIC card and, every other kind, one on an AVR card (the AVR runs are the long ones), of a
    keep-firmware workflow; a wrong byte (flip, garbage) in the reads before the card is first
    overwritten, a line lost (hang-up, silence) after it. The rest drawn from all cases."""
    chosen = []
    for i, kind in enumerate(LINE_FAULTS):
        wrong_byte = kind.startswith("flip") or kind.startswith("garbage")
        for card in (PIC, AVR) if i % 2 == 0 else (PIC,):
            def aimed(c):
                if c.kind != kind or c.card != card or c.workflow not in KEEP_WORKFLOWS:
                    return False
                first = first_destructive_step(attack.reference(c.card, c.workflow))
                index = int(c.step.split(".", 1)[0])
                return (0 < index < first) if wrong_byte else index >= first
            pool = [c for c in cases if aimed(c)]
            if pool and len(chosen) < count:
                chosen.append(rng.choice(pool))
    rest = [c for c in cases if c not in chosen]
    return chosen + rng.sample(rest, max(0, min(len(rest), count - len(chosen))))


def sweep_cases(attack, workflows):
    """Every bit of every host byte of a PIC restore's configuration write flipped in turn: the
    one step where a wrong bit can program a protection bit that only a bulk erase clears."""
    cases = []
    for wf in (w for w in RESTORES if w in workflows):
        ref = attack.reference(PIC, wf)
        for label, first, last in step_ranges(ref, 1):
            if label.split(".", 1)[1] == "CF...":
                for at in range(first, last + 1):
                    for bit in range(8):
                        c = Case("sweep", PIC, wf, "flip-h2b", at, bit=bit)
                        c.step = label
                        cases.append(c)
    return cases


def signal_cases(attack, cards, workflows, rng, count):
    cases = []
    combos = [(c, w, s) for c in cards for w in workflows for s in SIGNALS if applies(c, w)]
    rng.shuffle(combos)
    for i in range(count):
        card, wf, sig = combos[i % len(combos)] if i < len(combos) else rng.choice(combos)
        ref = attack.reference(card, wf)
        cases.append(Case("signal", card, wf, sig, rng.randint(1, ref["total"][0])))
    return cases


def table(rows, title, names=("family", "kind")):
    cols = ["runs", "ok", "failed", "damaged", "restored", "lost", "false_ok", "retry_ok",
            "retry_yes_ok", "hung", "unchecked"]
    heads = ["runs", "claimed ok", "failed", "card damaged", "restored", "data lost",
             "false success", "retry ok on damage", "retry --yes ok", "hung",
             "ok, read file wrong"]
    out = ["", title, "",
           "| %s | %s | " % names + " | ".join(heads) + " |",
           "|---|---|" + "---:|" * len(heads)]
    total = {c: 0 for c in cols}
    for (family, kind), v in sorted(rows.items()):
        out.append("| %s | %s | " % (family, kind) + " | ".join(str(v[c]) for c in cols) + " |")
        for c in cols:
            total[c] += v[c]
    out.append("| all | | " + " | ".join(str(total[c]) for c in cols) + " |")
    return "\n".join(out), total


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                    "build", "release"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--long", action="store_true", help="every step, every fault kind")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--families", default="line,signal,parallel",
                    help="line, signal, parallel, sweep (sweep: on with --long)")
    ap.add_argument("--cards", default="pic,avr")
    ap.add_argument("--workflows", help="default: all (restore-full only with --long)")
    ap.add_argument("--line-cases", type=int, default=10,
                    help="bounded run: how many line-fault cases are drawn (--long: all)")
    ap.add_argument("--signal-cases", type=int, default=4)
    ap.add_argument("--parallel-trials", type=int, default=1)
    ap.add_argument("--points", type=int, default=1, help="--long: fault points a step")
    ap.add_argument("--case", action="append", default=[], help="run only this case (its key)")
    ap.add_argument("--work", help="keep the runs' folders here (default: a temporary folder)")
    ap.add_argument("--list", action="store_true", help="print the cases' keys and stop")
    ap.add_argument("--retry-yes", action="store_true",
                    help="a damaged card's retry also with --yes (on with --long)")
    ap.add_argument("--results", help="write each run's verdict to this file, one JSON a line")
    a = ap.parse_args()
    for k in a.case:
        if k.split("/")[0] not in ("line", "signal", "sweep"):
            sys.exit("fault_runs: --case takes the keys of line, signal and sweep cases; a "
                     "parallel trial runs again with --families parallel --cards CARD")

    tools = Tools(os.path.abspath(a.build))
    work = a.work or tempfile.mkdtemp(prefix="tarvik-faults-")
    os.makedirs(work, exist_ok=True)
    attack = Attack(tools, os.path.abspath(work), a.seed)
    attack.retry_yes = a.retry_yes or a.long
    rng = random.Random(a.seed)
    cards = a.cards.split(",")
    families = a.families.split(",")
    workflows = a.workflows.split(",") if a.workflows else \
        [w for w in WORKFLOWS if a.long or w != "restore-full"]
    began = time.monotonic()

    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        # The references first, all at once: every case's byte counts come from them.
        needed = [(c, w) for c in cards for w in workflows if applies(c, w)]
        if a.case:
            needed = sorted({(Case.parse(k).card, Case.parse(k).workflow) for k in a.case})
        for f in [pool.submit(attack.reference, c, w) for c, w in needed]:
            f.result()
        if a.case:
            cases = [Case.parse(k) for k in a.case]
            trials = []
        else:
            cases = []
            if "line" in families:
                lc = line_cases(attack, cards, workflows, rng, a.points)
                cases += lc if a.long else bounded(attack, lc, rng, a.line_cases)
            if "signal" in families:
                cases += signal_cases(attack, cards, workflows, rng, a.signal_cases)
            if (a.long or "sweep" in families) and PIC in cards:
                cases += sweep_cases(attack, workflows)
            trials = [(c, t) for c in cards for t in range(a.parallel_trials)] \
                if "parallel" in families and "read-ee" in workflows else []
        if a.list:
            for c in cases:
                print(c.key)
            return 0
        print("fault_runs: %d cases, %d parallel trials, seed %d, %d jobs, in %s" %
              (len(cases), len(trials), a.seed, a.jobs, work), flush=True)
        futures = {pool.submit(attack.run_case, c): c for c in cases}
        pfutures = [pool.submit(attack.run_parallel, c, t) for c, t in trials]
        rows, by_workflow, problems = {}, {}, []
        results = open(a.results, "w") if a.results else None

        def count(case, v):
            tables = [(rows, (case.family, case.kind))]
            if case.family != "parallel":
                tables.append((by_workflow, (case.card, case.workflow)))
            for table_rows, key in tables:
                row = table_rows.setdefault(key, {k: 0 for k in v if k not in ("note", "seconds")})
                for k in row:
                    row[k] += v[k]
            if results:
                results.write(json.dumps(dict(v, key=case.key, step=case.step)) + "\n")
                results.flush()
            bad = v["lost"] or v["false_ok"] or v["retry_ok"] or v["retry_yes_ok"] or \
                v["hung"] or v["note"].startswith("exit ") or "did not fail" in v["note"] or \
                "never came" in v["note"]
            line = "%s %s step %r (%.0f s): %s" % (
                "FAIL" if bad else "ok  ", case.key, case.step, v.get("seconds", 0),
                v["note"] or ("claimed ok" if v["ok"] else "failed"))
            print(line, flush=True)
            if bad:
                problems.append(line)

        for f in concurrent.futures.as_completed(futures):
            count(futures[f], f.result())
        for f in pfutures:
            for case, v in f.result():
                count(case, v)

    text, total = table(rows, "Runs by family and fault kind (seed %d, %.0f s):" %
                        (a.seed, time.monotonic() - began))
    print(text)
    print(table(by_workflow, "Runs by card and workflow:", ("card", "workflow"))[0])
    if problems:
        print("\n%d runs lost data, claimed a false success, hung or exited wrongly:" %
              len(problems))
        for p in problems:
            print("  " + p)
        print("Run one again: %s --build %s --seed %d --case KEY --work DIR" %
              (sys.argv[0], a.build, a.seed))
    if attack.sanitizer:
        problems += ["sanitizer report in " + d for d in sorted(set(attack.sanitizer))]
        print("\nSanitizer reports (the err files of these folders):")
        for d in sorted(set(attack.sanitizer)):
            print("  " + d)
    if not a.work and not problems:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
