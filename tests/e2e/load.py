"""Load for the reliability tests: IMAP clients that APPEND, STORE, EXPUNGE and MOVE their
own messages and LMTP clients that deliver, all keeping one ledger of what the server
acknowledged; and the check of the stored mail against that ledger after a fault.

Every user has the password "pw" and the mailboxes INBOX and Archive."""

import imaplib
import random
import re
import smtplib
import sys
import threading
import time

from harness import client_tls

TIMEOUT = 60  # a reply slower than this counts as a hung connection


def message(subject, size=0):
    return (f"From: load@sender.test\r\nTo: someone@example.test\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject}@sender.test>\r\n\r\n").encode() + b"x" * size + b"\r\n"


def imap_login(srv, user):
    c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(),
                          timeout=TIMEOUT)
    c.login(f"{user}@example.test", "pw")
    return c


def provision(srv, users):
    """The users of the load (password "pw", an Archive mailbox each); gives the users' local
    parts by user id."""
    ids = srv.provision({u: "pw" for u in users})
    for u in users:
        c = imap_login(srv, u)
        typ, data = c.create("Archive")
        assert typ == "OK", data
        c.logout()
    return {ids[u]: u for u in users}


class Ledger:
    """What the clients were told: acknowledged messages (subject -> user), subjects whose
    expunge was acknowledged, and subjects whose expunge was in flight when it failed
    (either outcome is right for those)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.acked = {}
        self.expunged = set()
        self.doubtful = set()

    def count(self):
        with self.lock:
            return len(self.acked)

    def copy(self):
        with self.lock:
            return dict(self.acked), set(self.expunged), set(self.doubtful)


class Worker(threading.Thread):
    """Runs one kind of load until told to stop. A lost connection or a refused login ends
    the current session and the worker starts another; a timeout (a hung connection) or any
    other exception is a fault. Refused commands are kept with their answers."""

    def __init__(self, srv, ledger, seed):
        super().__init__(daemon=True)
        self.srv, self.ledger = srv, ledger
        self.rnd = random.Random(seed)
        self.stop = threading.Event()
        self.n = 0
        self.ok = 0  # commands and deliveries that succeeded
        self.faults = []
        self.refusals = []  # (what, answer)

    def run(self):
        while not self.stop.is_set():
            try:
                self.session()
            except TimeoutError as e:
                self.faults.append(f"hung: {e!r}")
            except (OSError, EOFError, imaplib.IMAP4.error, smtplib.SMTPException):
                pass  # the server or its database is gone or going; try again
            except Exception as e:
                self.faults.append(repr(e))
            self.stop.wait(0.1)

    def subject(self, kind):
        self.n += 1
        return f"{kind}-{self.name}-{self.n}"

    def result(self, what, ok, answer):
        if ok:
            self.ok += 1
        else:
            self.refusals.append((what, answer))
        return ok


class ImapWorker(Worker):
    def __init__(self, srv, ledger, seed, user):
        super().__init__(srv, ledger, seed)
        self.user = user
        self.name = f"imap-{user}-{seed}"
        self.own = {}  # UID in INBOX -> subject, of this worker's acknowledged APPENDs

    def session(self):
        c = imap_login(self.srv, self.user)
        try:
            c.select("INBOX")
            while not self.stop.is_set():
                self.step(c)
        finally:
            try:
                c.shutdown()
            except OSError:
                pass

    def step(self, c):
        op = self.rnd.choice(("append", "append", "append", "store", "expunge", "move"))
        if op == "append" or not self.own:
            subject = self.subject("append")
            flags = self.rnd.choice((None, "(\\Seen)", "(\\Flagged)"))
            typ, data = c.append("INBOX", flags, None, message(subject, self.rnd.randrange(4000)))
            if self.result("APPEND", typ == "OK", data):
                uid = int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1))
                with self.ledger.lock:
                    self.ledger.acked[subject] = self.user
                self.own[uid] = subject
            return
        uid = self.rnd.choice(list(self.own))
        if op == "store":
            sign = self.rnd.choice("+-")
            typ, data = c.uid("STORE", str(uid), f"{sign}FLAGS.SILENT", "(\\Seen)")
            self.result("STORE", typ == "OK", data)
        elif op == "expunge":
            subject = self.own.pop(uid)
            with self.ledger.lock:
                self.ledger.doubtful.add(subject)
            typ, data = c.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)")
            if not self.result("STORE", typ == "OK", data):
                return
            typ, data = c.uid("EXPUNGE", str(uid))
            if self.result("EXPUNGE", typ == "OK", data):
                with self.ledger.lock:
                    self.ledger.expunged.add(subject)
                    self.ledger.doubtful.discard(subject)
        else:
            self.own.pop(uid)  # in INBOX or in Archive from now on: present either way
            typ, data = c.uid("MOVE", str(uid), "Archive")
            self.result("MOVE", typ == "OK", data)


class LmtpWorker(Worker):
    def __init__(self, srv, ledger, seed, users):
        super().__init__(srv, ledger, seed)
        self.users = users
        self.name = f"lmtp-{seed}"

    def session(self):
        with smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=TIMEOUT) as l:
            l.ehlo("mta.test")
            while not self.stop.is_set():
                user = self.rnd.choice(self.users)
                subject = self.subject("lmtp")
                l.mail("load@sender.test")
                code, msg = l.rcpt(f"{user}@example.test")
                if not self.result("RCPT", code == 250, (code, msg)):
                    l.rset()
                    continue
                code, msg = l.data(message(subject, self.rnd.randrange(8000)))
                if self.result("DATA", code == 250, (code, msg)):
                    with self.ledger.lock:
                        self.ledger.acked[subject] = user


class Load:
    """One IMAP worker per user and two LMTP workers over one ledger."""

    def __init__(self, srv, ledger, users, seed):
        self.workers = [ImapWorker(srv, ledger, seed + i, u) for i, u in enumerate(users)]
        self.workers += [LmtpWorker(srv, ledger, seed + 50 + i, users) for i in range(2)]
        self.ledger = ledger

    def start(self, test, acks=10):
        """Starts the workers and waits until the server acknowledged `acks` more messages."""
        before = self.ledger.count()
        for w in self.workers:
            w.start()
        wait_for(test, lambda: self.ledger.count() >= before + acks, "the load to run")

    def ok(self):
        return sum(w.ok for w in self.workers)

    def stop(self, test):
        for w in self.workers:
            w.stop.set()
        for w in self.workers:
            w.join(2 * TIMEOUT)
            test.assertFalse(w.is_alive(), f"{w.name} hangs")
            test.assertEqual(w.faults, [], w.name)

    def refusals(self):
        return [r for w in self.workers for r in w.refusals]


def wait_for(test, check, what, timeout=180):
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            test.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def check_against_ledger(test, srv, ledger, email):
    """The store is consistent (ServerProcess.check_consistency), every acknowledged message
    is stored exactly once for its user unless its expunge was acknowledged (then it is
    gone) or was in doubt, no message is stored twice, and each user's INBOX is served with
    the stored count. Files that no row names are reported on standard error."""
    rows, orphans = srv.check_consistency(test)
    where = {}
    for m in rows:
        where.setdefault(m["subject"], []).append(m)
    acked, expunged, doubtful = ledger.copy()
    for subject, user in acked.items():
        found = where.get(subject, [])
        if subject in expunged:
            test.assertEqual(found, [], f"expunged {subject} is back")
        elif subject not in doubtful:
            test.assertEqual([email[m["user"]] for m in found], [user], f"acknowledged {subject}")
    for subject, found in where.items():
        test.assertEqual(len(found), 1, f"{subject} stored twice: {found}")
    for user in sorted(set(email.values())):
        c = imap_login(srv, user)
        n = int(c.select("INBOX")[1][0])
        test.assertEqual(n, len([m for m in rows
                                 if email[m["user"]] == user and m["mailbox"] == "INBOX"]))
        if n:
            typ, data = c.fetch(f"1:{n}", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            test.assertEqual(typ, "OK", data)
        c.logout()
    if orphans:
        print(f"{len(orphans)} file(s) that no row names (unacknowledged work): "
              f"{sorted(orphans)[:5]}", file=sys.stderr)
    return rows
