"""tavro-server end to end: IMAP over TLS and STARTTLS, LMTP delivery seen by IMAP
sessions, the refusals of delivery, reload, shutdown and the LMTP start-up checks."""

import imaplib
import os
import signal
import smtplib
import socket
import stat
import subprocess
import time
import unittest

from harness import ServerProcess, client_tls, wait_until

MESSAGE = (b"From: Alice <alice@sender.test>\r\n"
           b"To: bob@example.test\r\n"
           b"Subject: =?UTF-8?B?SGVsbG8gd29ybGQ=?=\r\n"
           b"Message-ID: <m1@sender.test>\r\n"
           b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
           b"\r\n"
           b"Hello Bob.\r\n")


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess()
        srv = cls.srv
        t1 = srv.add_tenant("one")
        t2 = srv.add_tenant("two")
        srv.add_domain(t1, "example.test")
        srv.add_domain(t2, "other.test")
        cls.bob = srv.add_user(t1, "bob@example.test", "bob-secret")
        cls.carol = srv.add_user(t1, "carol@example.test", "carol-secret")
        srv.add_user(t1, "tiny@example.test", "tiny-secret", quota=100)
        # A user of tenant two whose address names tenant one's domain.
        srv.add_user(t2, "stray@example.test", "stray-secret")

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def imaps(self):
        return imaplib.IMAP4_SSL("127.0.0.1", self.srv.imaps_port, ssl_context=client_tls(),
                                 timeout=30)

    def lmtp(self):
        c = smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30)
        c.ehlo("mta.test")
        return c

    def test_login_over_tls_and_starttls(self):
        c = self.imaps()
        self.assertEqual(c.login("bob@example.test", "bob-secret")[0], "OK")
        typ, data = c.select("INBOX")
        self.assertEqual(typ, "OK")
        c.logout()
        self.assertNotEqual(self.srv.sql(
            f"SELECT last_login FROM users WHERE id = '{self.bob}'"), "")

        p = imaplib.IMAP4("127.0.0.1", self.srv.imap_port, timeout=30)
        self.assertIn("LOGINDISABLED", p.capabilities)
        p.starttls(ssl_context=client_tls())
        self.assertEqual(p.login("carol", "carol-secret")[0], "OK")
        with self.assertRaises(imaplib.IMAP4.error):
            self.imaps().login("carol", "wrong")
        p.logout()

    def test_fetch_of_binary_decodes_the_part(self):
        # BINARY is advertised, and a delivered base64 body comes decoded, in a literal8.
        body = MESSAGE.replace(b"\r\n\r\nHello Bob.\r\n",
                               b"\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8gQm9iLg==\r\n")
        l = self.lmtp()
        l.sendmail("alice@sender.test", ["carol@example.test"], body)
        l.quit()
        c = self.imaps()
        c.login("carol@example.test", "carol-secret")
        self.assertIn("BINARY", c.capability()[1][0].decode().split())
        last = c.select("INBOX")[1][0].decode()
        typ, data = c.fetch(last, "(BINARY.PEEK[1] BINARY.SIZE[1])")
        self.assertEqual(typ, "OK", data)
        self.assertRegex(data[0][0], rb"BINARY\[1\] ~\{10\}$")
        self.assertEqual(data[0][1], b"Hello Bob.")
        self.assertEqual(data[1], b" BINARY.SIZE[1] 10)")
        c.logout()

    def test_delivery_to_two_recipients_reaches_an_idle_session(self):
        c = self.imaps()
        c.login("carol@example.test", "carol-secret")
        typ, data = c.select("INBOX")
        before = int(data[0])
        tag = c._new_tag().decode()
        c.send(f"{tag} IDLE\r\n".encode())
        self.assertTrue(c.readline().startswith(b"+"))

        l = self.lmtp()
        l.mail("alice@sender.test")
        l.rcpt("carol@example.test")
        l.rcpt("bob@example.test")
        # smtplib's LMTP data() returns the last reply; each recipient gets its own 250.
        code, _ = l.data(MESSAGE)
        self.assertEqual(code, 250)
        l.quit()

        line = c.readline()
        self.assertEqual(line.strip(), f"* {before + 1} EXISTS".encode())
        c.send(b"DONE\r\n")
        while not c.readline().startswith(tag.encode()):
            pass
        c.logout()

        for user in (self.carol, self.bob):
            row = self.srv.sql(
                "SELECT m.messages_count, m.unseen_count, m.uid_next, u.storage_used "
                "FROM mailboxes m JOIN users u ON u.id = m.user_mailboxes "
                f"WHERE m.name = 'INBOX' AND u.id = '{user}'")
            count, unseen, uid_next, used = map(int, row.split("|"))
            self.assertGreaterEqual(count, 1)
            self.assertEqual(unseen, count)
            self.assertEqual(uid_next, count + 1)
            total = int(self.srv.sql(
                "SELECT coalesce(sum(m.size), 0) FROM messages m JOIN mailboxes b ON "
                f"b.id = m.mailbox_messages WHERE b.user_mailboxes = '{user}'"))
            self.assertEqual(used, total)
        subject = self.srv.sql(
            "SELECT subject FROM messages m JOIN mailboxes b ON b.id = m.mailbox_messages "
            f"WHERE b.user_mailboxes = '{self.bob}' LIMIT 1")
        self.assertEqual(subject, "Hello world")

    def test_delivery_refusals(self):
        l = self.lmtp()
        l.mail("alice@sender.test")
        cases = [
            ("nobody@example.test", 550),
            ("someone@unknown.test", 550),
            ("stray@example.test", 550),  # user of another tenant than the domain's
        ]
        for rcpt, want in cases:
            code, msg = l.rcpt(rcpt)
            self.assertEqual(code, want, (rcpt, msg))
            self.assertTrue(msg.startswith(b"5.1.1"), msg)
        code, _ = l.rcpt("tiny@example.test")
        self.assertEqual(code, 250)
        self.assertEqual(l.data(MESSAGE), (552, b"5.2.2 Mailbox over quota"))
        l.quit()

    def test_no_unexpected_error_lines(self):
        # Refused deliveries are logged as errors by design; nothing else may be.
        self.assertEqual(
            [e for e in self.srv.error_lines() if e.get("msg") != "Delivery failed"], [])


class LifecycleTest(unittest.TestCase):
    def test_sighup_applies_a_new_connection_limit(self):
        srv = ServerProcess(config_yaml="server:\n  max_connections_per_ip: 50\n")
        try:
            with open(srv.config_path, "w") as f:
                f.write("server:\n  max_connections_per_ip: 1\n")
            mark = len(srv.lines)
            srv.signal(signal.SIGHUP)
            srv.wait_log("IMAP connection limits and timeouts reloaded", start=mark)
            # The start-up probe of the port may still hold the one allowed connection
            # while the server tears it down: retry until a connection is greeted.
            def greeted():
                s = socket.create_connection(("127.0.0.1", srv.imap_port))
                s.settimeout(10)
                if s.recv(100).startswith(b"* OK"):
                    return s
                s.close()
                return None
            first = wait_until(greeted, 30, "a greeted connection")
            second = socket.create_connection(("127.0.0.1", srv.imap_port))
            second.settimeout(10)
            self.assertEqual(second.recv(100), b"")  # closed without a greeting
            srv.wait_log("Connection rejected", start=mark)
            first.close()
            second.close()
        finally:
            srv.close()

    def test_sigterm_logs_in_order_and_exits_zero(self):
        srv = ServerProcess()
        try:
            srv.signal(signal.SIGTERM)
            self.assertEqual(srv.wait_exit(), 0, srv.lines[-10:] + srv.stderr_lines[-10:])
            msgs = srv.messages()
            order = ["Shutting down server...", "Shutting down IMAP server", "Server stopped"]
            self.assertEqual([m for m in msgs if m in order], order)
        finally:
            srv.close()

    def test_insecure_lmtp_configuration_is_refused(self):
        srv = ServerProcess(extra_env={"TAVRO_LMTP_ADDRESS": "0.0.0.0:0"}, start=False)
        try:
            srv.start(wait=False)
            self.assertEqual(srv.wait_exit(), 1)
            srv.wait_log("insecure LMTP configuration")
            entry = [e for e in srv.entries() if e.get("msg") == "insecure LMTP configuration"][0]
            self.assertEqual(entry["level"], "fatal")
            self.assertIn('LMTP on non-loopback "0.0.0.0:0" requires TLS', entry["error"])
        finally:
            srv.close()

    def test_unix_socket_listener(self):
        srv = ServerProcess(start=False)
        try:
            sock = os.path.join(srv.dir, "lmtp.sock")
            srv.env.update({"TAVRO_LMTP_NETWORK": "unix", "TAVRO_LMTP_ADDRESS": sock})
            srv.start()
            srv.wait_log("Starting LMTP server")
            deadline = time.time() + 10
            while not os.path.exists(sock) and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o660)
            c = smtplib.LMTP(sock, timeout=30)
            self.assertEqual(c.ehlo("mta.test")[0], 250)
            c.quit()
        finally:
            srv.close()


if __name__ == "__main__":
    unittest.main()
