"""tavro-server while its PostgreSQL server restarts under load (a fast shutdown, then a
crash of the database): the commands caught by the outage fail with the server's errors
(IMAP NO [UNAVAILABLE], LMTP 451), no connection hangs, the server's pool serves again once
the database is back, without a restart of the server, and nothing acknowledged is lost.
A restart while the server is idle fails no command once the database is back. The
database is a private PostgreSQL server, so the shared one keeps serving the other
tests."""

import imaplib
import unittest

from harness import PrivatePostgres, ServerProcess, client_tls
from load import Ledger, Load, check_against_ledger, imap_login, message, provision, wait_for

USERS = ("ann", "ben")
IMAP_REFUSAL = [b"[UNAVAILABLE] Mail store temporarily unavailable, try again later"]
OUTAGE_LOG = "Command failed: mail store unavailable"


class DatabaseRestartTest(unittest.TestCase):
    def test_restart_mid_load(self):
        pg = PrivatePostgres()
        self.addCleanup(pg.close)
        srv = ServerProcess(pg_port=pg.port)
        self.addCleanup(srv.close)  # runs first: drops the database while it is up
        email = provision(srv, USERS)

        ledger = Ledger()
        for r, mode in enumerate(("fast", "immediate")):
            with self.subTest(shutdown=mode):
                load = Load(srv, ledger, USERS, seed=100 * r)
                load.start(self)
                pg.stop(mode)
                wait_for(self, lambda: len(load.refusals()) >= 5, "commands to fail")
                pg.start()
                ok = load.ok()
                wait_for(self, lambda: load.ok() >= ok + 30, "the server to serve again")
                load.stop(self)  # no connection hung
                for what, answer in load.refusals():
                    if what in ("RCPT", "DATA"):
                        code, text = answer
                        self.assertEqual(code, 451, (what, answer))
                        self.assertTrue(text.startswith(b"4.3.0 "), (what, answer))
                    else:
                        self.assertEqual(answer, IMAP_REFUSAL, what)
                check_against_ledger(self, srv, ledger, email)

        # Served again in full: a load on the recovered pool meets no refusal.
        load = Load(srv, ledger, USERS, seed=900)
        load.start(self, acks=40)
        load.stop(self)
        self.assertEqual(load.refusals(), [])
        check_against_ledger(self, srv, ledger, email)
        self.assertIsNone(srv.proc.poll(), "the server ended")

    def test_restart_while_idle_fails_nothing_afterwards(self):
        # The pool's idle connections die with the database; once it is back, no command
        # may fail on one of them.
        pg = PrivatePostgres()
        self.addCleanup(pg.close)
        srv = ServerProcess(pg_port=pg.port)
        self.addCleanup(srv.close)
        provision(srv, USERS)
        sessions = [imap_login(srv, USERS[i % 2]) for i in range(8)]
        for c in sessions:
            self.assertEqual(c.select("INBOX")[0], "OK")
        pg.stop("fast")
        # A login while the database is down is told to come back, not that the server failed.
        c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(), timeout=60)
        with self.assertRaises(imaplib.IMAP4.error) as refused:
            c.login(f"{USERS[0]}@example.test", "pw")
        self.assertIn("[UNAVAILABLE]", str(refused.exception))
        c.logout()
        # The sessions' commands are told the store is out, and each connection logs its
        # first failure (with the command and the cause) at warn, the later ones below it.
        for c in sessions[:2]:
            for typ, data in (c.status("INBOX", "(MESSAGES)"),
                              c.append("INBOX", None, None, message("during the outage")),
                              c.create("Outage"), c.select("INBOX")):
                self.assertEqual((typ, data), ("NO", IMAP_REFUSAL))
        warned = srv.wait_entries(lambda e: e.get("msg") == OUTAGE_LOG, 2)
        self.assertEqual([(e["level"], e["command"]) for e in warned],
                         [("warning", "STATUS"), ("warning", "STATUS")], warned)
        self.assertEqual(len({e["conn_id"] for e in warned}), 2, warned)
        self.assertTrue(all("pg: " in e["error"] for e in warned), warned)
        pg.start()
        for c in sessions:
            typ, data = c.append("INBOX", None, None, message("after the restart"))
            self.assertEqual(typ, "OK", data)
            c.logout()


if __name__ == "__main__":
    unittest.main()
