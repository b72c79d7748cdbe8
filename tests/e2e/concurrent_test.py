"""Clients at work on one account at the same time: LMTP deliveries, an IMAP session
moving, flagging and expunging, and mbsync syncing; afterwards the counters agree with the
stored messages and a last sync leaves the Maildir equal to the server's mailboxes."""

import os
import smtplib
import threading
import unittest

from harness import ServerProcess, needs, program, run, wait_until
from imaplib_test import Client, rfc822
from sync_test import Maildir, mbsync, mbsync_config


@needs("mbsync")
class ConcurrentClientsTest(unittest.TestCase):
    def test_delivery_session_and_sync_at_once(self):
        srv = ServerProcess()
        self.addCleanup(srv.close)
        bob = srv.provision({"bob": "bob-pw"})["bob"]
        local = os.path.join(srv.dir, "local")
        config = mbsync_config(srv, local)
        setup = Client(srv, "bob", "bob-pw")
        setup.ok("CREATE Archive")
        setup.ok("SELECT INBOX")  # creates the INBOX
        setup.logout()

        failures, delivered, rounds = [], [], {"session": 0, "mbsync": 0}

        def deliver():
            try:
                lmtp = smtplib.LMTP("127.0.0.1", srv.lmtp_port, timeout=60)
                lmtp.ehlo("mta.test")
                for i in range(60):
                    lmtp.sendmail("alice@sender.test", ["bob@example.test"], rfc822(f"c{i}"))
                    delivered.append(i)
                lmtp.quit()
            except Exception as e:  # reported below, with the other threads' failures
                failures.append(("deliver", repr(e)))

        def churn():
            try:
                c = Client(srv, "bob", "bob-pw")
                c.ok("SELECT INBOX")
                wait_until(lambda: len(delivered) >= 10, 60, "first deliveries")
                while len(delivered) < 60:
                    c.ok("STORE 1:* +FLAGS.SILENT (\\Seen)")
                    c.ok("MOVE 1 Archive")
                    c.ok("STORE 1 -FLAGS.SILENT (\\Seen)")
                    c.ok("STORE 2 +FLAGS.SILENT (\\Deleted)")
                    c.ok("EXPUNGE")
                    rounds["session"] += 1
                c.logout()
            except Exception as e:
                failures.append(("session", repr(e)))

        def sync():
            while len(delivered) < 60 and not failures:
                out = run([program("mbsync"), "-c", config, "-a"], check=False)
                if out.returncode:
                    failures.append(("mbsync", out.stderr[-2000:]))
                rounds["mbsync"] += 1

        threads = [threading.Thread(target=f) for f in (deliver, churn, sync)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        self.assertEqual(failures, [])
        self.assertGreater(min(rounds.values()), 0, rounds)  # the clients did overlap

        mbsync(config)
        total = 0
        for box in ("INBOX", "Archive"):
            srv.check_counters(self, bob, box)
            server = sorted((m["subject"], "S" if "\\Seen" in m["flags"] else "")
                            for m in srv.stored(bob, box))
            maildir = Maildir(os.path.join(local, box))
            mine = sorted((subject, Maildir.flags(path).replace("T", ""))
                          for subject, path in maildir.by_subject().items())
            self.assertEqual(mine, server, box)
            total += len(server)
        self.assertGreater(total, 0)
        self.assertEqual(srv.unexpected_errors(), [])


if __name__ == "__main__":
    unittest.main()
