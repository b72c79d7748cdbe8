"""Two tavro-server processes on one database and one message folder: a session of the first
learns of what a client of the second does to its mailbox, in IDLE within the configured
check interval and at once on NOOP, each change told once and numbered as the client holds
its mailbox. Under writes through both servers and both LMTP listeners at once, every
session of either server holds the mailbox as stored after one NOOP once they stopped."""

import random
import re
import smtplib
import threading
import time
import unittest

from harness import ServerProcess
from imaplib_test import Client, rfc822
from view_test import ModelSession, run_together

CONFIG = "logging:\n  level: info\nserver:\n  idle_check_interval: 200ms\n"


class SharedDatabaseTest(unittest.TestCase):
    def setUp(self):
        self.first = ServerProcess(config_yaml=CONFIG)
        self.addCleanup(self.first.close)
        self.second = ServerProcess(config_yaml=CONFIG, extra_env={
            "TAVRO_DATABASE_NAME": self.first.db,
            "TAVRO_STORAGE_PATH": self.first.storage,
        })
        self.addCleanup(self.second.close)
        self.bob = self.first.provision({"bob": "bob-pw"})["bob"]

    def idle_until(self, c, wanted):
        """Reads the lines IDLE pushes until one matches; the client's socket timeout bounds
        the wait. Returns the lines read, the matching one last."""
        got = []
        while True:
            got.append(c.line())
            if re.fullmatch(wanted, got[-1]):
                return got

    def test_idle_and_noop_see_changes_made_through_the_other_server(self):
        watcher = Client(self.first, "bob", "bob-pw")
        writer = Client(self.second, "bob", "bob-pw")
        writer.append("INBOX", rfc822("before"))
        status, untagged = watcher.ok("SELECT INBOX")
        self.assertIn("* 1 EXISTS", untagged)
        writer.ok("SELECT INBOX")

        watcher.c.send(b"i1 IDLE\r\n")
        self.assertTrue(watcher.line().startswith("+"))
        uid = writer.append("INBOX", rfc822("through the second server"))
        self.assertEqual(uid, 2)
        self.idle_until(watcher, r"\* 2 EXISTS")
        writer.ok("UID STORE 1 +FLAGS.SILENT (\\Flagged)")
        lines = self.idle_until(watcher, r"\* 1 FETCH \(.*\)")
        self.assertIn("\\Flagged", lines[-1])
        self.assertIn("UID 1", lines[-1])
        writer.ok("UID STORE 1 +FLAGS.SILENT (\\Deleted)")
        writer.ok("EXPUNGE")
        self.idle_until(watcher, r"\* 1 EXPUNGE")
        watcher.c.send(b"DONE\r\n")
        self.assertEqual(watcher.line(), "i1 OK IDLE completed")

        # NOOP looks at once; what IDLE told is not told again.
        writer.append("INBOX", rfc822("seen on noop"))
        status, untagged = watcher.ok("NOOP")
        self.assertEqual([l for l in untagged if "RECENT" not in l], ["* 2 EXISTS"])
        status, untagged = watcher.ok("NOOP")
        self.assertEqual(untagged, [])
        status, untagged = watcher.ok("FETCH 1:* (UID)")
        self.assertEqual(untagged, ["* 1 FETCH (UID 2)", "* 2 FETCH (UID 3)"])
        self.assertEqual(self.first.unexpected_errors(), [])
        self.assertEqual(self.second.unexpected_errors(), [])

    SECONDS = 5
    FLAGS = ["\\Flagged", "\\Answered", "\\Seen", "\\Draft"]

    def test_sessions_of_both_servers_converge_on_the_rows(self):
        """Per server two APPEND loops, a STORE loop on the newest messages and an LMTP
        sender; two sessions per server keep a model of what they were told (learning each
        new message's UID and flags once, then only from what is pushed to them, a message's
        state being the one told with its highest MODSEQ)."""
        servers = [self.first, self.second]
        observers = [ModelSession(srv, f"{i}{j}", condstore=True)
                     for i, srv in enumerate(servers) for j in range(2)]
        for s in observers:
            self.addCleanup(s.c.logout)
        appended = []  # the UIDs appended so far, newest last
        failures = []
        stop = time.time() + self.SECONDS

        def loop(setup):
            def run():
                try:
                    body = setup()
                    while time.time() < stop and not failures:
                        body()
                except Exception as e:  # reported below
                    failures.append(e)
            return threading.Thread(target=run)

        def appender(srv):
            c = Client(srv, "bob", "bob-pw")
            self.addCleanup(c.logout)
            return lambda: appended.append(c.append("INBOX", rfc822("appended")))

        def storer(srv):
            c = Client(srv, "bob", "bob-pw")
            self.addCleanup(c.logout)
            c.ok("SELECT INBOX")

            def body():
                c.ok("NOOP")  # the newest messages join its view
                uid = random.choice(appended[-4:] or [1])
                sign = random.choice("+-")
                c.ok(f"UID STORE {uid} {sign}FLAGS.SILENT ({random.choice(self.FLAGS)})")
            return body

        def deliverer(srv):
            lmtp = smtplib.LMTP("127.0.0.1", srv.lmtp_port, timeout=30)
            lmtp.ehlo("mta.test")
            self.addCleanup(lmtp.close)

            def body():
                lmtp.sendmail("alice@sender.test", ["bob@example.test"], rfc822("lmtp"))
                time.sleep(0.05)
            return body

        def catch_up(s):
            """NOOP, then the UID and flags of each message only an EXISTS named."""
            s.cmd("NOOP")
            new = [str(n + 1) for n, uid in enumerate(s.uids) if uid is None]
            if new:
                s.cmd(f"FETCH {','.join(new)} (UID FLAGS MODSEQ)")

        threads = []
        for srv in servers:
            threads += [loop(lambda srv=srv: appender(srv)), loop(lambda srv=srv: appender(srv)),
                        loop(lambda srv=srv: storer(srv)), loop(lambda srv=srv: deliverer(srv))]
        threads += [loop(lambda s=s: lambda: catch_up(s)) for s in observers]
        run_together(threads, failures)

        # Quiet now: one NOOP each, and the new messages' UIDs and flags learnt once.
        stored = self.first.stored(self.bob)
        for s in observers:
            catch_up(s)
            self.assertEqual([u for u in s.uids if u not in {m["uid"] for m in stored}], [],
                             f"session {s.name}: listed, not stored")
            self.assertEqual([m["uid"] for m in stored if m["uid"] not in s.uids], [],
                             f"session {s.name}: stored, never listed")
            wrong = {m["uid"]: (sorted(s.flags.get(m["uid"], set()) - {"\\Recent"}), m["flags"])
                     for m in stored
                     if s.flags.get(m["uid"], set()) - {"\\Recent"} != set(m["flags"])}
            if wrong:  # what the session was told of them, and their stored modseq
                told = [f"{uid}: {line}" for uid in wrong for line in s.told.get(uid, [])]
                modseqs = self.first.sql(
                    f"SELECT m.uid, {ServerProcess.MODSEQ} FROM messages m "
                    f"WHERE m.uid IN ({','.join(map(str, wrong))})")
                self.fail(f"session {s.name}: flags told, stored {wrong}\n" +
                          "\n".join(told) + f"\nstored modseqs: {modseqs}")
        self.assertEqual(self.first.unexpected_errors(), [])
        self.assertEqual(self.second.unexpected_errors(), [])


if __name__ == "__main__":
    unittest.main()
