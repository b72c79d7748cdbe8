"""The real server's answers to odd and hostile input, exchange by exchange over IMAPS and
LMTP: each is the client's fault, answered as such (never NO [SERVERBUG]), and nothing it
sent as data runs as a command or reaches another user's state."""

import base64
import socket
import ssl
import unittest

from harness import ServerProcess, client_tls


class Raw:
    """One IMAPS connection spoken byte by byte."""

    def __init__(self, port):
        sock = socket.create_connection(("127.0.0.1", port), 30)
        self.sock = client_tls().wrap_socket(sock, server_hostname="localhost")
        self.buf = b""
        assert self.line().startswith(b"* OK")

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        """The next response line without its CRLF, or None at the end of the connection."""
        while b"\r\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def cmd(self, tag, text):
        """Sends one command line; gives every line up to the tagged one (or the end)."""
        self.send(tag + b" " + text + b"\r\n")
        return self.until(tag)

    def until(self, tag):
        lines = []
        while True:
            line = self.line()
            if line is None:
                return lines
            lines.append(line)
            if line.startswith(tag + b" "):
                return lines

    def close(self):
        self.sock.close()


class OneServer(unittest.TestCase):
    """One server for the tests of a class, with the users of USERS."""

    USERS = {"alice": "alice-secret", "bob": "bob-secret"}

    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess()
        cls.ids = cls.srv.provision(cls.USERS)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()


class WireAnswersTest(OneServer):

    def login(self):
        c = Raw(self.srv.imaps_port)
        self.addCleanup(c.close)
        self.assertTrue(c.cmd(b"l", b"LOGIN alice@example.test alice-secret")[-1]
                        .startswith(b"l OK"))
        return c

    def test_client_faults_are_answered_and_the_session_goes_on(self):
        c = self.login()
        pattern = b"*a" * 25000 + b"*"
        cannot = b"NO [CANNOT] Mailbox name contains a NUL byte and cannot be used"
        cases = [
            (b"LIST \"\" " + b"x" * 60000, b"BAD [TOOBIG] Command line is too long"),
            (b"LIST \"\" \"" + pattern + b"\"",
             b"BAD [LIMIT] LIST patterns are limited to 1024 bytes and 64 wildcards"),
            (b"SELECT \"&AAA-\"", cannot),
            (b"DELETE \"a&AAA-b\"", cannot),
            (b"ID nil", b"OK ID completed"),
            (b"ID Nil", b"OK ID completed"),
            (b"SETQUOTA \"bob@example.test\" (STORAGE 1)",
             b"NO [NONEXISTENT] No such quota root"),
        ]
        for i, (text, want) in enumerate(cases):
            with self.subTest(text[:40]):
                tag = b"t%d" % i
                self.assertEqual(c.cmd(tag, text)[-1], tag + b" " + want)
                self.assertEqual(c.cmd(b"n", b"NOOP"), [b"n OK NOOP completed"])
        # Neither user's quota moved.
        self.assertEqual(self.srv.sql("SELECT DISTINCT storage_quota FROM users"), "1073741824")

    def test_plain_with_a_fourth_field_is_bad(self):
        c = Raw(self.srv.imaps_port)
        self.addCleanup(c.close)
        four = base64.b64encode(b"\0alice@example.test\0alice-secret\0x")
        self.assertEqual(c.cmd(b"a", b"AUTHENTICATE PLAIN " + four),
                         [b"a BAD Malformed SASL response"])
        c.send(b"b AUTHENTICATE PLAIN\r\n")
        self.assertEqual(c.line(), b"+ =")
        c.send(b"A" * 100000 + b"\r\n")
        self.assertEqual(c.until(b"b"), [b"b BAD SASL response too long"])
        self.assertEqual(c.cmd(b"n", b"NOOP"), [b"n OK NOOP completed"])

    def test_literal_header_broken_by_a_cr_ends_the_connection(self):
        c = self.login()
        smuggled = b"zz LOGIN bob@example.test bob-secret\r\n"  # 39 bytes
        c.send(b"a1 APPEND INBOX {%d+}\r\r\n" % len(smuggled) + smuggled +
               b"zy CREATE pwned\r\n")
        self.assertEqual(c.until(b"a1"),
                         [b"a1 BAD [CLIENTBUG] Syntax error: expected CRLF, got \"\\r\""])
        self.assertIsNone(c.line())
        self.assertNotIn("pwned", self.srv.mailbox_names(self.ids["alice"]))


class LmtpWireTest(OneServer):

    def session(self):
        sock = socket.create_connection(("127.0.0.1", self.srv.lmtp_port), 30)
        self.addCleanup(sock.close)
        f = sock.makefile("rb")

        def reply():
            lines = []
            while True:
                line = f.readline()
                lines.append(line.rstrip(b"\r\n"))
                if line[3:4] != b"-":
                    return lines[-1]

        def cmd(text):
            sock.sendall(text + b"\r\n")
            return reply()

        self.assertTrue(reply().startswith(b"220"))
        self.assertTrue(cmd(b"LHLO mta.test").startswith(b"250 "))
        return sock, cmd, reply

    def test_malformed_recipients_are_refused_and_nothing_is_delivered(self):
        _, cmd, _ = self.session()
        self.assertEqual(cmd(b"MAIL FROM:<a@sender.test>"), b"250 2.1.0 OK")
        cases = [
            (b"RCPT TO:<bob@example.test> junk", b"555 5.5.4 Unsupported parameter JUNK"),
            (b"RCPT TO:bob@example.test", b"501 5.1.3 Bad recipient address syntax"),
            (b"RCPT TO:< bob@example.test >", b"501 5.1.3 Bad recipient address syntax"),
        ]
        for text, want in cases:
            self.assertEqual(cmd(text), want)
        self.assertEqual(cmd(b"DATA"), b"503 Need RCPT command first")
        self.assertEqual(self.srv.stored(self.ids["bob"]), [])

    def test_only_a_dot_after_crlf_is_stuffing(self):
        sock, cmd, reply = self.session()
        self.assertEqual(cmd(b"MAIL FROM:<> BODY=8BITMIME"), b"250 2.1.0 OK")
        self.assertEqual(cmd(b"RCPT TO:<bob@example.test>"), b"250 2.1.5 OK")
        self.assertTrue(cmd(b"DATA").startswith(b"354"))
        body = b"Subject: dots\r\n\r\nx\n.b\r\n..c\r\n"
        sock.sendall(body + b".\r\n")
        self.assertTrue(reply().startswith(b"250 2.0.0 OK: delivered to bob@example.test"))
        [msg] = self.srv.stored(self.ids["bob"])
        with open(msg["file"], "rb") as f:
            self.assertTrue(f.read().endswith(b"\r\n\r\nx\n.b\r\n.c\r\n"))


if __name__ == "__main__":
    unittest.main()
