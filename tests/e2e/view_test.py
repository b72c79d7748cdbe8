"""Several sessions on one mailbox at once, each keeping a model of what the server told it
(the UID at each sequence number and the flags), fail on any response that contradicts it:
a number beyond what the session was told, another UID at a number than the one it was told,
a STORE, COPY or MOVE by number acting on another message, an expunged message still
listed, flags going back, a keyword shown that FLAGS has not named or FLAGS dropping a keyword
a message still shows. At the end every model equals the stored mailbox, the counters
equal the rows and every row has its file. A second test idles one session for many rounds
while others deliver, flag and expunge, and wants each change pushed within a bound."""

import random
import re
import smtplib
import threading
import time
import unittest

from harness import ServerProcess
from imaplib_test import Client, rfc822

FETCH_RE = re.compile(r"^\* (\d+) FETCH \((.*)\)$")
UID_RE = re.compile(r"\bUID (\d+)")
FLAGS_RE = re.compile(r"\bFLAGS \(([^)]*)\)")
MODSEQ_RE = re.compile(r"\bMODSEQ \((\d+)\)")
COPYUID_RE = re.compile(r"COPYUID \d+ ([0-9:,]+) ([0-9:,]+)")


def uid_set(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition(":")
        lo, hi = sorted((int(a), int(b or a)))
        out.extend(range(lo, hi + 1))
    return out


def keywords(flag_list):
    """The keywords of a flag list's text: the names that are not system flags."""
    return {f for f in flag_list.split() if not f.startswith("\\")}


class Contradiction(AssertionError):
    pass


def run_together(threads, failures):
    """Starts the threads, waits for every one and raises the first failure they noted."""
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


class ModelSession:
    """One IMAP session and what it was told: `uids[i]` is the UID of number i+1 (None while
    only an EXISTS named it), `flags` the last flags told per UID. `own` is a keyword only
    this session sets or clears, so that what the session knows of it is certain."""

    def __init__(self, srv, name, qresync=False, condstore=False):
        self.name = name
        self.qresync = qresync
        # With CONDSTORE the flags kept per UID are those told with the highest MODSEQ: an
        # older change told after a newer state is not taken for the message's state.
        self.modseq = {} if condstore else None
        self.c = Client(srv, "bob", "bob-pw")
        self.own = "$own" + name
        self.uids = []
        self.flags = {}
        self.own_set = set()  # UIDs this session gave its keyword (and did not take back)
        # UIDs whose keyword state this session knows for sure: those it set or cleared the
        # keyword on, its own appends and copies of such messages (another session's copy
        # of a message carries the keyword along).
        self.certain = set()
        # UIDs whose last STORE of the keyword was not confirmed by an answer: another
        # session may have removed the message first, and then the STORE changed nothing.
        # What the message still stored at the end has must agree all the same.
        self.unconfirmed = set()
        self.log = []
        self.told = {}  # per UID, the FETCH lines that told its flags
        self.keywords = set()  # the keywords of the last FLAGS line
        if qresync:
            self.c.ok("ENABLE QRESYNC")
        elif condstore:
            self.c.ok("ENABLE CONDSTORE")
        _, untagged = self.c.ok("SELECT INBOX")
        self.apply(untagged)

    def fail(self, what):
        tail = "\n".join(self.log[-40:])
        raise Contradiction(f"session {self.name}: {what}\nmodel: {self.uids}\n{tail}")

    def cmd(self, text, ok=True, check=None):
        """Runs a command and applies what it was told, line by line; check(line), when
        given, sees each line before it is applied."""
        self.log.append(f"C: {text}")
        status, untagged = self.c.cmd(text)
        self.log.extend(f"S: {u}" for u in untagged)
        self.log.append(f"S: {status}")
        for line in untagged:
            if check:
                check(line)
            self.apply([line])
        # A FETCH by number of a message another session removed may say so.
        removed = text.startswith("FETCH") and status.startswith("NO [EXPUNGEISSUED]")
        if ok and not status.startswith("OK") and not removed:
            self.fail(f"{text!r} answered {status}")
        return status, untagged

    def position(self, uid):
        try:
            return self.uids.index(uid) + 1
        except ValueError:
            return 0

    def learn(self, n, uid):
        """Number n has this UID: it must agree with what is known and keep UIDs ascending."""
        if n < 1 or n > len(self.uids):
            self.fail(f"number {n} beyond the {len(self.uids)} messages told")
        known = self.uids[n - 1]
        if known is not None and known != uid:
            self.fail(f"number {n} was UID {known}, now told UID {uid}")
        before = [u for u in self.uids[:n - 1] if u is not None]
        after = [u for u in self.uids[n:] if u is not None]
        if (before and before[-1] >= uid) or (after and after[0] <= uid):
            self.fail(f"UID {uid} at number {n} breaks the UID order")
        self.uids[n - 1] = uid

    def remove_uid(self, uid):
        if uid in self.uids:
            self.uids.remove(uid)
        else:
            # A message only an EXISTS named: the first such place the UID order allows.
            for i, u in enumerate(self.uids):
                if u is not None:
                    continue
                lo = max([x for x in self.uids[:i] if x is not None], default=0)
                hi = min([x for x in self.uids[i + 1:] if x is not None], default=1 << 32)
                if lo < uid < hi:
                    del self.uids[i]
                    break
            else:
                self.fail(f"VANISHED {uid}, a UID this session was never told of")
        self.flags.pop(uid, None)
        self.own_set.discard(uid)

    def apply(self, untagged):
        for line in untagged:
            parts = line.split(" ")
            if len(parts) >= 3 and parts[2] == "EXISTS":
                n = int(parts[1])
                if n < len(self.uids):
                    self.fail(f"EXISTS {n} below the {len(self.uids)} messages told")
                self.uids.extend([None] * (n - len(self.uids)))
            elif len(parts) >= 3 and parts[2] == "EXPUNGE":
                if self.qresync:
                    self.fail("EXPUNGE sent to a client that enabled QRESYNC")
                n = int(parts[1])
                if n < 1 or n > len(self.uids):
                    self.fail(f"EXPUNGE {n} beyond the {len(self.uids)} messages told")
                uid = self.uids.pop(n - 1)
                self.flags.pop(uid, None)
                self.own_set.discard(uid)
            elif line.startswith("* VANISHED "):
                if not self.qresync:
                    self.fail("VANISHED sent to a client that did not enable QRESYNC")
                for uid in uid_set(line.split(" ")[-1]):
                    self.remove_uid(uid)
            elif line.startswith("* FLAGS ("):
                now = keywords(FLAGS_RE.search(line).group(1))
                for uid, flags in self.flags.items():
                    if uid in self.uids and keywords(" ".join(flags)) - now:
                        self.fail(f"FLAGS dropped {sorted(keywords(' '.join(flags)) - now)}"
                                  f" while UID {uid} still shows it")
                self.keywords = now
            elif m := FETCH_RE.match(line):
                n = int(m.group(1))
                u = UID_RE.search(m.group(2))
                if n < 1 or n > len(self.uids):
                    self.fail(f"FETCH {n} beyond the {len(self.uids)} messages told")
                uid = int(u.group(1)) if u else self.uids[n - 1]
                if u:
                    self.learn(n, uid)
                f = FLAGS_RE.search(m.group(2))
                if f and keywords(f.group(1)) - self.keywords:
                    self.fail(f"FETCH shows {sorted(keywords(f.group(1)) - self.keywords)}"
                              " before FLAGS named it")
                if f and uid is not None:
                    self.told.setdefault(uid, []).append(line)
                    flags = set(f.group(1).split())
                    mine = self.own in flags
                    if mine == (uid in self.own_set):
                        self.unconfirmed.discard(uid)
                    elif uid in self.certain and uid not in self.unconfirmed:
                        self.fail(f"UID {uid} told {'with' if mine else 'without'} {self.own}"
                                  " against this session's own STORE")
                    ms = MODSEQ_RE.search(m.group(2))
                    if self.modseq is not None and ms:
                        if int(ms.group(1)) < self.modseq.get(uid, 0):
                            continue
                        self.modseq[uid] = int(ms.group(1))
                    self.flags[uid] = flags

    def number(self):
        return random.randint(1, len(self.uids)) if self.uids else 0

    # ---- operations ----

    def fetch_all(self):
        _, untagged = self.cmd("FETCH 1:* (UID FLAGS)") if self.uids else (None, [])
        return untagged

    def fetch_one(self):
        n = self.number()
        if n:
            self.cmd(f"FETCH {n} (UID FLAGS)")

    def store_by_number(self):
        n = self.number()
        if not n or self.uids[n - 1] is None:
            return self.fetch_one()  # learn the UIDs first
        self.store(self.uids[n - 1], f"STORE {n}", n)

    def store_by_uid(self):
        known = [u for u in self.uids if u is not None]
        if known:
            uid = random.choice(known)
            self.store(uid, f"UID STORE {uid}", None)

    def store(self, uid, command, n):
        """Gives or takes this session's keyword; the answer must name the same message, at
        the number the model has for it."""
        sign = random.choice("+-")
        silent = random.choice(["", ".SILENT"]) if n is None else ""
        # Only this session changes its keyword: from now on it is in the new state for
        # every response, the STORE's own included.
        (self.own_set.add if sign == "+" else self.own_set.discard)(uid)
        self.certain.add(uid)
        self.unconfirmed.add(uid)
        first = [True]

        def check(line):
            m = FETCH_RE.match(line)
            u = m and UID_RE.search(m.group(2))
            if not u:
                return
            if n is not None and first[0] and int(m.group(1)) == n and int(u.group(1)) != uid:
                self.fail(f"{command} acted on UID {u.group(1)}, told {uid}")
            if int(u.group(1)) == uid:
                first[0] = False
                if int(m.group(1)) != self.position(uid):
                    self.fail(f"UID {uid} told at number {m.group(1)}, model has "
                              f"{self.position(uid)}")

        self.cmd(f"{command} {sign}FLAGS{silent} ({self.own})", check=check)

    def copy(self):
        n = self.number()
        if not n:
            return
        expected = self.uids[n - 1]
        dest = random.choice(["INBOX", "Archive"])
        status, _ = self.cmd(f"COPY {n} {dest}")
        self.copied(f"COPY {n}", status, expected, dest)

    def copied(self, what, line, expected, dest):
        """A copy into INBOX carries the keyword with the other flags."""
        m = COPYUID_RE.search(line)
        if not m:
            return
        if expected is not None and uid_set(m.group(1)) != [expected]:
            self.fail(f"{what} took UID {m.group(1)}, told {expected}")
        if dest == "INBOX" and expected in self.certain:
            new = uid_set(m.group(2))[0]
            self.certain.add(new)
            if expected in self.own_set:
                self.own_set.add(new)

    def move(self):
        n = self.number()
        if not n:
            return
        expected = self.uids[n - 1]
        dest = random.choice(["INBOX", "Archive", "Archive"])
        def check(line):
            if "COPYUID" in line:
                self.copied(f"MOVE {n}", line, expected, dest)

        self.cmd(f"MOVE {n} {dest}", check=check)
        if expected is not None and expected in self.uids:
            self.fail(f"MOVE {n}: UID {expected} still listed after the move")

    def expunge(self):
        n = self.number()
        if not n:
            return
        expected = self.uids[n - 1]
        self.cmd(f"STORE {n} +FLAGS.SILENT (\\Deleted)")
        self.cmd(random.choice(["EXPUNGE", f"UID EXPUNGE {expected}" if expected else "EXPUNGE"]))
        if expected is not None and expected in self.uids:
            self.fail(f"EXPUNGE: UID {expected} still listed after the expunge")

    def append(self):
        data = rfc822(f"m{random.randint(0, 1 << 30)}")
        self.log.append("C: APPEND")
        status, untagged = self.c.cmd_literal("APPEND INBOX ()", data)
        self.log.extend(f"S: {u}" for u in untagged + [status])
        self.apply(untagged)
        if not status.startswith("OK"):
            self.fail(f"APPEND answered {status}")
        self.certain.add(int(re.search(r"APPENDUID \d+ (\d+)", status).group(1)))

    def search(self):
        _, untagged = self.cmd(random.choice(["SEARCH ALL", f"SEARCH KEYWORD {self.own}"]))
        for line in untagged:
            if line.startswith("* SEARCH"):
                for n in map(int, line.split()[2:]):
                    if n > len(self.uids):
                        self.fail(f"SEARCH gave number {n} beyond the {len(self.uids)} told")

    def idle(self):
        """IDLE for a moment; what was pushed is read after DONE, with the completion."""
        tag = self.c.c._new_tag().decode()
        self.c.c.send(f"{tag} IDLE\r\n".encode())
        line = self.c.line()
        if not line.startswith("+"):
            self.fail(f"IDLE answered {line}")
        time.sleep(random.uniform(0.05, 0.3))
        self.c.c.send(b"DONE\r\n")
        untagged = []
        while not (line := self.c.line()).startswith(tag + " "):
            untagged.append(line)
        self.log.append("C: IDLE")
        self.log.extend(f"S: {u}" for u in untagged + [line])
        self.apply(untagged)

    def step(self):
        ops = [self.fetch_one, self.fetch_all, self.store_by_number, self.store_by_uid,
               self.copy, self.move, self.expunge, self.search, self.idle, self.append]
        weights = [3, 1, 4, 3, 1, 2, 2, 1, 1, 2]
        if len(self.uids) > 40:  # keep the mailbox small: remove more than is added
            weights = [3, 1, 4, 3, 0, 3, 4, 1, 1, 0]
        random.choices(ops, weights)[0]()


class ViewConsistencyTest(unittest.TestCase):
    SESSIONS = 4
    SECONDS = 15

    def test_sessions_agree_with_what_they_were_told(self):
        srv = ServerProcess()
        self.addCleanup(srv.close)
        bob = srv.provision({"bob": "bob-pw"})["bob"]
        setup = Client(srv, "bob", "bob-pw")
        setup.ok("CREATE Archive")
        setup.ok("SELECT INBOX")
        for i in range(20):
            setup.append("INBOX", rfc822(f"seed{i}"))
        setup.c.logout()

        sessions = [ModelSession(srv, str(i), qresync=(i == 0)) for i in range(self.SESSIONS)]
        for s in sessions:
            s.fetch_all()
            s.certain.update(s.uids)  # the keywords are new: no message has them yet
        failures = []
        stop = time.time() + self.SECONDS

        def work(s):
            try:
                while time.time() < stop and not failures:
                    s.step()
            except Exception as e:  # reported below
                failures.append(e)

        def deliver():
            try:
                lmtp = smtplib.LMTP("127.0.0.1", srv.lmtp_port, timeout=30)
                lmtp.ehlo("mta.test")
                while time.time() < stop and not failures:
                    lmtp.sendmail("alice@sender.test", ["bob@example.test"], rfc822("lmtp"))
                    time.sleep(0.2)
                lmtp.quit()
            except Exception as e:
                failures.append(e)

        threads = [threading.Thread(target=work, args=(s,)) for s in sessions]
        threads.append(threading.Thread(target=deliver))
        run_together(threads, failures)

        # Quiet now: every session, told what is pending, holds the mailbox as stored.
        stored = srv.stored(bob)
        for s in sessions:
            s.cmd("NOOP")
            s.fetch_all()
            self.assertEqual(s.uids, [m["uid"] for m in stored], f"session {s.name}")
            for m in (m for m in stored if m["uid"] in s.certain):
                self.assertEqual(s.own in m["flags"], m["uid"] in s.own_set,
                                 f"session {s.name}, UID {m['uid']}")
        for s in sessions:
            s.c.c.logout()
        _, orphans = srv.check_consistency(self)
        self.assertEqual(orphans, [])


class IdlePushTest(unittest.TestCase):
    ROUNDS = 30
    BOUND = 10  # seconds; a push normally takes milliseconds

    def test_idle_is_told_of_every_change(self):
        srv = ServerProcess()
        self.addCleanup(srv.close)
        srv.provision({"bob": "bob-pw"})
        other = Client(srv, "bob", "bob-pw")
        other.ok("SELECT INBOX")
        for i in range(3):
            other.append("INBOX", rfc822(f"seed{i}"))
        idler = ModelSession(srv, "idle")
        idler.fetch_all()
        lmtp = smtplib.LMTP("127.0.0.1", srv.lmtp_port, timeout=30)
        lmtp.ehlo("mta.test")
        self.addCleanup(lmtp.quit)

        tag = idler.c.c._new_tag().decode()
        idler.c.c.send(f"{tag} IDLE\r\n".encode())
        self.assertTrue(idler.c.line().startswith("+"))
        idler.c.c.sock.settimeout(self.BOUND)

        def pushed(what, want):
            """Reads pushed lines until one matches want; a timeout fails the round."""
            deadline = time.time() + self.BOUND
            seen = []
            while time.time() < deadline:
                try:
                    line = idler.c.line()
                except (TimeoutError, OSError) as e:
                    self.fail(f"{what}: nothing pushed in {self.BOUND}s ({e}); saw {seen}")
                seen.append(line)
                idler.apply([line])
                if want(line):
                    return
            self.fail(f"{what}: not pushed in {self.BOUND}s; saw {seen}")

        for r in range(self.ROUNDS):
            kind = r % 3
            if kind == 0:
                lmtp.sendmail("alice@sender.test", ["bob@example.test"], rfc822(f"idle{r}"))
                pushed(f"round {r}: delivery", lambda line: line.endswith(" EXISTS"))
            elif kind == 1:
                other.ok(f"STORE 1 FLAGS (\\Flagged $round{r})")
                pushed(f"round {r}: flag change", lambda line: " FETCH " in line)
            else:
                other.ok("STORE 1 +FLAGS.SILENT (\\Deleted)")
                other.ok("EXPUNGE")
                pushed(f"round {r}: expunge", lambda line: line.endswith(" EXPUNGE"))
        idler.c.c.send(b"DONE\r\n")
        while not idler.c.line().startswith(tag + " OK"):
            pass
        idler.c.c.logout()
        other.c.logout()


if __name__ == "__main__":
    unittest.main()
