"""What one account or one stranger can take from the others: the sessions one account may
hold (a full server still lets another tenant's user in), what failed logins cost the
account guessed at and the users behind the guessing address, and the LMTP sessions that
hold their places with NOOPs while a delivery waits."""

import select
import smtplib
import socket
import threading
import unittest

from harness import IMAP4FromSSL, ServerProcess, connect_from

MESSAGE = (b"From: Alice <alice@sender.test>\r\nTo: bob@example.test\r\n"
           b"Subject: limits\r\n\r\nA message.\r\n")


def login(port, source, user, password):
    """Logs in from `source`; the connection (None when refused) and the answer's text."""
    c = IMAP4FromSSL(port, source)
    try:
        c.login(user, password)
        return c, "OK"
    except IMAP4FromSSL.error as e:
        return c, str(e)


class LimitsTest(unittest.TestCase):
    """A server with CONFIG; the IMAP connections of a test in self.conns, ended after it."""

    CONFIG = "logging:\n  level: info\n"

    def setUp(self):
        self.srv = ServerProcess(config_yaml=self.CONFIG)
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            try:
                c.shutdown()
            except OSError:
                pass
        self.srv.close()


class SessionsPerUserTest(LimitsTest):
    """One account logs in as often as it can, from two addresses, by its user name and by
    its address: it gets server.max_sessions_per_user sessions (here half of
    max_connections) and the rest are refused NO [LIMIT]; the server, full of its
    connections, still lets a user of another tenant in."""

    CONFIG = """server:
  max_connections: 40
  max_connections_per_ip: 30
  max_sessions_per_user: 25
logging:
  level: info
"""

    def setUp(self):
        super().setUp()
        other = self.srv.add_tenant("other")
        self.srv.add_domain(other, "other.org")
        self.srv.add_user(other, "carol@other.org", "carol-secret", username="carol")
        one = self.srv.add_tenant("one")
        self.srv.add_domain(one, "example.test")
        self.srv.add_user(one, "bob@example.test", "bob-secret")

    def test_one_account_cannot_fill_the_server(self):
        answers = []
        for i in range(40):
            c, text = login(self.srv.imaps_port, f"127.0.{20 + i % 2}.1",
                            "carol" if i % 2 else "carol@other.org", "carol-secret")
            self.conns.append(c)
            answers.append(text)
        self.assertEqual(answers.count("OK"), 20, answers)  # the limit is capped at 40 / 2
        refused = [a for a in answers if a != "OK"]
        self.assertEqual(len(refused), 20)
        for a in refused:
            self.assertIn("[LIMIT] too many sessions for this user (limit 20)", a)
        # Full: bob's connection takes the place of one of carol's refused ones.
        c, text = login(self.srv.imaps_port, "127.0.30.1", "bob@example.test", "bob-secret")
        self.conns.append(c)
        self.assertEqual(text, "OK")
        self.assertEqual(c.select("INBOX")[0], "OK")
        # Carol's sessions are all still there.
        for c, a in zip(self.conns, answers):
            if a == "OK":
                self.assertEqual(c.noop()[0], "OK")


class LoginLimiterTest(LimitsTest):
    """Guesses at bob from many addresses are checked five a minute and keep bob, from
    where he logged in before, out of nothing; one user's typos at a webmail do not lock
    the other users behind it out."""

    def setUp(self):
        super().setUp()
        self.srv.provision({"bob": "bob-secret", "carol": "carol-secret",
                            "dave": "dave-secret", "erin": "erin-secret"})

    def attempt(self, source, user, password):
        c, text = login(self.srv.imaps_port, source, user, password)
        self.conns.append(c)
        return text

    def test_who_is_refused(self):
        home = "127.0.0.2"
        self.assertEqual(self.attempt(home, "bob@example.test", "bob-secret"), "OK")
        answers = [self.attempt(f"127.0.1.{i}", "bob" if i % 2 else "bob@example.test",
                                f"guess-{i}") for i in range(1, 41)]
        checked = [a for a in answers if "invalid credentials" in a]
        self.assertEqual(len(checked), 5, answers)
        for a in answers:
            if a not in checked:
                self.assertIn("rate limit exceeded, try again in ", a)
        cases = [
            ("the owner where he logged in before", home, "bob@example.test", "bob-secret"),
            ("another user behind a guessing address", "127.0.1.1", "carol@example.test",
             "carol-secret"),
        ]
        for who, source, user, password in cases:
            with self.subTest(who=who):
                self.assertEqual(self.attempt(source, user, password), "OK")
        # Five typos of dave at a webmail, at once: erin behind it gets in.
        webmail = "127.0.2.1"
        typos = []
        threads = [threading.Thread(target=lambda: typos.append(
            self.attempt(webmail, "dave@example.test", "typo"))) for _ in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(typos), 5)
        for a in typos:
            self.assertIn("invalid credentials", a)
        self.assertEqual(self.attempt(webmail, "erin@example.test", "erin-secret"), "OK")


class LmtpIdleSessionsTest(LimitsTest):
    """100 sessions that sent LHLO and send NOOP now and then fill the LMTP listener; a
    delivery goes through in the place of the one idle longest, which is told why."""

    def setUp(self):
        super().setUp()
        self.bob = self.srv.provision({"bob": "bob-secret"})["bob"]

    def test_full_lmtp_admits_a_delivery(self):
        holders = []
        try:
            for i in range(100):
                s = connect_from(self.srv.lmtp_port, "127.0.3.1")
                holders.append(s)
                f = s.makefile("rb")
                self.assertTrue(f.readline().startswith(b"220"))
                s.sendall(b"LHLO holder\r\n")
                while not f.readline().startswith(b"250 "):
                    pass
                s.sendall(b"NOOP\r\n")
                self.assertTrue(f.readline().startswith(b"250"))
            with smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30) as l:
                l.ehlo("mta.test")
                l.mail("alice@sender.test")
                l.rcpt("bob@example.test")
                self.assertEqual(l.data(MESSAGE)[0], 250)
            self.assertEqual(len(self.srv.stored(self.bob)), 1)
            readable, _, _ = select.select(holders, [], [], 30)
            self.assertEqual(readable, [holders[0]])
            self.assertEqual(holders[0].recv(4096),
                             b"421 4.4.5 Too many connections, try again later\r\n")
        finally:
            for s in holders:
                s.close()


if __name__ == "__main__":
    unittest.main()
