"""tavro-server against hostile peers: connection floods past the per-address and LMTP
limits, slowloris senders, clients that never read their responses, oversized lines and
literals, random bytes after LOGIN and on LMTP. A well-behaved client from an address of its
own keeps being served throughout; after the peers leave, the server's thread count comes
back to its base, its memory does not grow from one storm to the next, and it exits cleanly
(the sanitizer's leak check included)."""

import os
import random
import select
import signal
import smtplib
import socket
import ssl
import threading
import time
import unittest

from harness import IMAP4FromSSL, ServerProcess, client_tls, connect_from

GOOD = "127.0.0.2"
PER_IP = 10
CONFIG = f"""server:
  max_connections: 1000
  max_connections_per_ip: {PER_IP}
  read_timeout: 3s
  write_timeout: 3s
logging:
  level: info
"""
MESSAGE = (b"From: Alice <alice@sender.test>\r\nTo: bob@example.test\r\n"
           b"Subject: steady\r\n\r\nA well-behaved message.\r\n")
BIG = (b"From: a@sender.test\r\nSubject: big\r\n\r\n" +
       b"".join(b"%06d the quick brown fox jumps over the lazy dog\r\n" % i
                for i in range(4000)))


def recv_lines_until(sock, prefix, limit=1 << 20):
    """Reads until a line that starts with `prefix` (bytes) or the end of input; gives
    everything read. A timeout of the socket raises: the server must answer or close."""
    buf = b""
    while len(buf) < limit:
        for line in buf.split(b"\r\n")[:-1]:  # whole lines only
            if line.startswith(prefix):
                return buf
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return buf
        if not chunk:
            return buf
        buf += chunk
    return buf


class GoodClient(threading.Thread):
    """Logs in over TLS, selects, appends, fetches and logs out, again and again, each round
    on a new connection from its own address, and delivers over LMTP while allowed."""

    def __init__(self, srv):
        super().__init__(daemon=True)
        self.srv = srv
        self.stop = threading.Event()
        self.lmtp = threading.Event()
        self.lmtp.set()
        self.rounds = 0
        self.failures = []
        self._cv = threading.Condition()

    def run(self):
        while not self.stop.is_set():
            try:
                self.round()
            except Exception as e:  # every failure is the test's finding
                self.failures.append(repr(e))
            with self._cv:
                self.rounds += 1
                self._cv.notify_all()

    def round(self):
        c = IMAP4FromSSL(self.srv.imaps_port, GOOD)
        try:
            assert c.login("bob@example.test", "bob-secret")[0] == "OK"
            assert c.select("INBOX")[0] == "OK"
            typ, data = c.append("INBOX", None, None, MESSAGE)
            assert typ == "OK" and b"APPENDUID" in data[0], data
            typ, data = c.fetch("1", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            assert typ == "OK", data
        except BaseException:
            c.shutdown()
            raise
        c.logout()
        if self.lmtp.is_set():
            with smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30,
                              source_address=(GOOD, 0)) as l:
                l.ehlo("mta.test")
                l.mail("alice@sender.test")
                l.rcpt("bob@example.test")
                code, msg = l.data(MESSAGE)
                assert code == 250, (code, msg)

    def wait_rounds(self, n, timeout=180):
        """Waits until n more rounds have ended (served or failed)."""
        with self._cv:
            target = self.rounds + n
            if not self._cv.wait_for(lambda: self.rounds >= target, timeout):
                raise AssertionError(f"the well-behaved client stalled: {self.failures[-3:]}")


class HostilePeersTest(unittest.TestCase):
    def setUp(self):
        # A small quarantine keeps freed memory from hiding in the sanitizer's pool.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.srv = ServerProcess(config_yaml=CONFIG, extra_env={
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"})
        t = self.srv.add_tenant("one")
        self.srv.add_domain(t, "example.test")
        self.srv.add_user(t, "bob@example.test", "bob-secret")
        self.peers = []
        self.good = None

    def tearDown(self):
        for p in self.peers:
            p.close()
        if self.good and self.good.is_alive():
            self.good.stop.set()
            self.good.join(120)
        self.srv.close()

    # ---- peers ----

    def plain(self, source):
        s = connect_from(self.srv.imap_port, source)
        self.peers.append(s)
        return s

    def logged_in(self, source, rcvbuf=None):
        raw = socket.socket()
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(30)
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", self.srv.imaps_port))
        s = client_tls().wrap_socket(raw, server_hostname="localhost")
        self.peers.append(s)
        assert recv_lines_until(s, b"* OK").startswith(b"* OK")
        s.sendall(b"l LOGIN bob@example.test bob-secret\r\n")
        assert b"l OK" in recv_lines_until(s, b"l ")
        s.sendall(b"s SELECT INBOX\r\n")
        assert b"s OK" in recv_lines_until(s, b"s ")
        return s

    def lmtp_peer(self, source):
        s = connect_from(self.srv.lmtp_port, source)
        self.peers.append(s)
        return s

    def release(self):
        for p in self.peers:
            p.close()
        self.peers = []

    # ---- phases (each under a well-behaved client's rounds) ----

    def flood(self, net):
        source = f"127.{net}.0.3"
        socks = [self.plain(source) for _ in range(3 * PER_IP)]
        greeted = 0
        for s in socks:
            first = recv_lines_until(s, b"* ")
            if first.startswith(b"* OK"):
                greeted += 1
            else:
                self.assertEqual(first, b"")  # refused: closed without a word
        self.assertEqual(greeted, PER_IP)
        self.good.wait_rounds(2)
        self.release()

        # LMTP admits 100 sessions in all; past that, each new one takes the place of the
        # oldest that never sent LHLO, which is told so (one that finds no such session
        # waiting is closed unanswered).
        self.good.lmtp.clear()
        self.good.wait_rounds(1)  # a round in flight may still deliver
        socks = [self.lmtp_peer(f"127.{net}.0.4") for _ in range(110)]
        answered = sum(1 for s in socks if recv_lines_until(s, b"220").startswith(b"220"))
        self.assertGreaterEqual(answered, 99)  # the good client's last session may linger
        self.good.wait_rounds(1)  # IMAP goes on meanwhile
        self.release()
        self.good.lmtp.set()

    def slowloris(self, net):
        socks = [self.plain(f"127.{net}.0.5") for _ in range(PER_IP - 2)]
        for s in socks:
            recv_lines_until(s, b"* OK")
        stop = threading.Event()

        def drip():
            line = b"a LOGIN bob@example.test bob-secret" * 10
            i = 0
            while not stop.is_set():
                for s in socks:
                    try:
                        s.send(line[i % len(line):i % len(line) + 1])
                    except OSError:
                        pass
                i += 1
                stop.wait(0.5)

        t = threading.Thread(target=drip, daemon=True)
        t.start()
        self.good.wait_rounds(3)
        stop.set()
        t.join()
        self.release()

    def never_reading(self, net):
        # Clients that ask for a lot and never read: the server's writes stall until the
        # write deadline ends the connection.
        socks = [self.logged_in(f"127.{net}.0.6", rcvbuf=4096) for _ in range(4)]
        for s in socks:
            s.setblocking(False)
            for i in range(400):
                try:
                    s.send(b"f%d FETCH 1:* BODY.PEEK[]\r\n" % i)
                except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    break
                except OSError:
                    break
        self.good.wait_rounds(3)
        # The write deadline ends them while they are still connected.
        threads, _ = self.settle(self.base_threads + 2)
        self.assertLessEqual(threads, self.base_threads + 2)
        self.release()

    def oversized(self, net):
        source = f"127.{net}.0.7"
        # A line past the command limit: refused, and the connection does not hang.
        s = self.plain(source)
        recv_lines_until(s, b"* OK")
        try:
            s.sendall(b"a NOOP " + b"x" * 200000 + b"\r\nb NOOP\r\n")
        except OSError:
            pass  # the server may close before reading it all
        self.assertNotIn(b"a OK", recv_lines_until(s, b"b "))
        # A literal past the buffered limit outside APPEND.
        s = self.plain(source)
        recv_lines_until(s, b"* OK")
        s.sendall(b"a LOGIN {1000000}\r\n")
        answer = recv_lines_until(s, b"a ")
        self.assertRegex(answer, rb"(^|\n)a (NO|BAD)")
        self.assertNotIn(b"\r\n+", b"\r\n" + answer)
        # APPEND literals past the message limit, synchronising and not.
        s = self.logged_in(source)
        s.sendall(b"a APPEND INBOX {200000000}\r\n")
        self.assertIn(b"a NO [TOOBIG]", recv_lines_until(s, b"a "))
        try:
            s.sendall(b"b APPEND INBOX {200000000+}\r\n" + b"y" * 100000)
        except OSError:
            pass  # the server may close before reading it all
        answer = recv_lines_until(s, b"b ")
        self.assertNotIn(b"b OK", answer)
        # An accepted APPEND literal that the client leaves half-way stores nothing.
        s = self.logged_in(source)
        s.sendall(b"c APPEND INBOX {20000000}\r\n")
        self.assertTrue(recv_lines_until(s, b"+").startswith(b"+"))
        s.sendall(b"Subject: cut\r\n\r\n" + b"c" * 1000000)
        self.peers.remove(s)
        s.close()
        # LMTP: a command line past its limit is answered 500 and the session ends.
        l = self.lmtp_peer(source)
        recv_lines_until(l, b"220")
        l.sendall(b"MAIL FROM:<" + b"a" * 10000 + b"@sender.test>\r\n")
        self.assertIn(b"500 5.5.2 Line too long", recv_lines_until(l, b"500"))
        self.assertEqual(recv_lines_until(l, b"\x00"), b"")
        self.good.wait_rounds(1)
        self.release()

    def noise(self, net):
        rnd = random.Random(net)
        source = f"127.{net}.0.8"

        def spray(sock, prefix=b""):
            try:
                sock.sendall(prefix + rnd.randbytes(65536))
            except OSError:
                pass  # the server may end the connection first

        for _ in range(3):  # after LOGIN, inside TLS
            spray(self.logged_in(source))
        spray(self.plain(source))  # before LOGIN
        s = self.plain(source)  # in place of the TLS handshake of STARTTLS
        recv_lines_until(s, b"* OK")
        s.sendall(b"t STARTTLS\r\n")
        self.assertIn(b"t OK", recv_lines_until(s, b"t "))
        spray(s)
        # In place of the TLS handshake on the implicit-TLS port.
        s = connect_from(self.srv.imaps_port, source)
        self.peers.append(s)
        spray(s, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        for _ in range(2):
            spray(self.lmtp_peer(source), b"LHLO mta.test\r\n")
        self.good.wait_rounds(2)
        self.release()

    # ---- the test ----

    def settle(self, base_threads, timeout=120):
        """Waits for the thread count to come back to the base; gives (threads, rss)."""
        deadline = time.time() + timeout
        while True:
            threads, rss = self.srv.proc_status()
            if threads <= base_threads or time.time() > deadline:
                return threads, rss
            time.sleep(0.2)

    def test_hostile_peers_leave_the_server_as_it_was(self):
        self.good = GoodClient(self.srv)
        self.good.round()  # warms up the pools before the base is taken
        big = IMAP4FromSSL(self.srv.imaps_port, GOOD)
        big.login("bob@example.test", "bob-secret")
        self.assertEqual(big.append("INBOX", None, None, BIG)[0], "OK")
        big.logout()
        time.sleep(1)
        base_threads, base_rss = self.srv.proc_status()
        self.base_threads = base_threads

        self.good.start()
        rss_after = []
        for net in (1, 2):  # two storms: memory must level off after the first
            for phase in (self.flood, self.slowloris, self.never_reading, self.oversized,
                          self.noise):
                with self.subTest(storm=net, phase=phase.__name__):
                    phase(net)
            self.assertEqual(self.good.failures, [])
            threads, rss = self.settle(base_threads + 2)  # the good client's connections
            self.assertLessEqual(threads, base_threads + 2)
            rss_after.append(rss)

        self.good.stop.set()
        self.good.join(120)
        self.assertEqual(self.good.failures, [])
        threads, _ = self.settle(base_threads)
        self.assertLessEqual(threads, base_threads)
        growth_mb = (rss_after[1] - rss_after[0]) / 1024
        self.assertLess(growth_mb, 64, f"base {base_rss} KiB, after storms {rss_after} KiB")
        self.assertEqual(self.srv.proc.poll(), None)
        rows, orphans = self.srv.check_consistency(self)
        self.assertEqual(orphans, [])  # no file of a refused or cut-off message
        self.assertNotIn("cut", [m["subject"] for m in rows])

        self.srv.signal(signal.SIGTERM)
        self.assertEqual(self.srv.wait_exit(), 0, self.srv.stderr_lines[-30:])


def lmtp_dialogue(port, data):
    """Sends `data` on a new LMTP connection and reads until the server closes it or a
    "221" line; gives the reply lines."""
    with socket.create_connection(("127.0.0.1", port), 30) as s:
        s.sendall(data)
        return recv_lines_until(s, b"221").decode().split("\r\n")


class DeliveryGuardTest(unittest.TestCase):
    """LMTP over TCP against two tenants: what a sender puts in DATA never becomes a
    command, and a recipient named twice gets one copy."""

    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess()
        t1, t2 = cls.srv.add_tenant("t1"), cls.srv.add_tenant("t2")
        cls.srv.add_domain(t1, "t1.test")
        cls.srv.add_domain(t2, "t2.test")
        cls.bob = cls.srv.add_user(t1, "bob@t1.test", "bob-pw")
        cls.carol = cls.srv.add_user(t2, "carol@t2.test", "carol-pw")

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_bare_line_ends_smuggle_no_message(self):
        smuggled = b"\r\nMAIL FROM:<evil@ext.test>\r\nRCPT TO:<carol@t2.test>\r\nDATA\r\n" \
                   b"Subject: SMUGGLED\r\n\r\nsmuggled body\r\n"
        bodies = [
            b"Subject: outer\r\n\r\nline\n.\nMAIL FROM:<evil@ext.test>\nRCPT TO:<carol@t2.test>\n"
            b"DATA\nSubject: SMUGGLED\n\nsmuggled body\n.\n",
            b"Subject: outer\r\n\r\nline\r\n.\nRSET" + smuggled + b".\n",
            b"Subject: outer\r\n\r\nline\n.\r\nRSET" + smuggled,
        ]
        before = len(self.srv.stored(self.bob))
        for body in bodies:
            with self.subTest(body=body[:40]):
                lines = lmtp_dialogue(self.srv.lmtp_port,
                                      b"LHLO mta.test\r\nMAIL FROM:<alice@sender.test>\r\n"
                                      b"RCPT TO:<bob@t1.test>\r\nDATA\r\n" + body +
                                      b"\r\n.\r\nQUIT\r\n")
                replies = [l for l in lines if l and not l.startswith("250-")]
                self.assertEqual(replies[2:], [
                    "250 2.1.0 OK", "250 2.1.5 OK",
                    "354 Start mail input; end with <CRLF>.<CRLF>",
                    "250 2.0.0 OK: delivered to bob@t1.test", "221 Bye"])
        self.assertEqual(self.srv.stored(self.carol), [])  # the other tenant's INBOX stays empty
        got = self.srv.stored(self.bob)[before:]
        self.assertEqual([m["subject"] for m in got], ["outer"] * len(bodies))
        for m, body in zip(got, bodies):
            with open(m["file"], "rb") as f:
                self.assertEqual(f.read(), body + b"\r\n")  # every byte kept as data
        self.srv.check_counters(self, self.bob)

    def test_repeated_recipient_gets_one_copy(self):
        before = len(self.srv.stored(self.bob))
        used = self.srv.storage_used(self.bob)
        n = 50
        lines = lmtp_dialogue(self.srv.lmtp_port,
                              b"LHLO mta.test\r\nMAIL FROM:<alice@sender.test>\r\n" +
                              b"RCPT TO:<bob@t1.test>\r\n" * n +
                              b"DATA\r\nSubject: once\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        self.assertEqual(lines.count("250 2.1.5 OK"), n)
        # One reply per accepted RCPT, as the client counts them; one message stored.
        self.assertEqual(lines.count("250 2.0.0 OK: delivered to bob@t1.test"), n)
        got = self.srv.stored(self.bob)[before:]
        self.assertEqual([m["subject"] for m in got], ["once"])
        self.assertEqual(self.srv.storage_used(self.bob), used + got[0]["size"])
        self.srv.check_counters(self, self.bob)

    def test_full_lmtp_admits_a_delivery(self):
        # 100 sessions that never send LHLO fill the listener; a transfer agent still
        # delivers, in the place of the oldest of them, which is told why.
        silent = [socket.create_connection(("127.0.0.1", self.srv.lmtp_port), 30)
                  for _ in range(100)]
        try:
            greetings = [recv_lines_until(s, b"220") for s in silent]
            for g in greetings:
                self.assertTrue(g.startswith(b"220"))
            before = len(self.srv.stored(self.bob))
            with smtplib.LMTP("127.0.0.1", self.srv.lmtp_port, timeout=30) as l:
                l.ehlo("mta.test")
                l.mail("alice@sender.test")
                l.rcpt("bob@t1.test")
                self.assertEqual(l.data(MESSAGE)[0], 250)
            self.assertEqual(len(self.srv.stored(self.bob)), before + 1)
            # One of them, the first the server took up (which need not be the first that
            # connected), was told why. (The answer may have come with the greeting, had a
            # session of the test before still been ending.)
            told = [g for g in greetings if b"\r\n421 " in g]
            if not told:
                readable, _, _ = select.select(silent, [], [], 30)
                self.assertEqual(len(readable), 1)
                told = [recv_lines_until(readable[0], b"421")]
            self.assertEqual(len(told), 1)
            self.assertIn(b"421 4.4.5 Too many connections, try again later\r\n", told[0])
        finally:
            for s in silent:
                s.close()


ADMISSION_CONFIG = """server:
  max_connections: 6
  max_connections_per_ip: 50
  read_timeout: 5m
logging:
  level: info
"""


class AdmissionTest(unittest.TestCase):
    """A server full of connections that never log in still lets a client log in: the
    oldest of them is told BYE and closed to make room."""

    def setUp(self):
        self.srv = ServerProcess(config_yaml=ADMISSION_CONFIG)
        t = self.srv.add_tenant("one")
        self.srv.add_domain(t, "example.test")
        self.srv.add_user(t, "bob@example.test", "bob-secret")
        self.srv.add_user(t, "carol@example.test", "carol-secret")
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.srv.close()

    def silent(self, source):
        s = connect_from(self.srv.imap_port, source)
        self.socks.append(s)
        self.assertTrue(recv_lines_until(s, b"* OK").startswith(b"* OK"))
        return s

    def test_full_server_admits_a_login(self):
        silent = [self.silent(f"127.0.{i}.9") for i in range(6)]
        logged = []
        for i in range(6):
            with self.subTest(login=i):
                c = IMAP4FromSSL(self.srv.imaps_port, GOOD)
                logged.append(c)
                # One account holds at most half of max_connections: two share them.
                user = "bob" if i < 3 else "carol"
                self.assertEqual(c.login(f"{user}@example.test", f"{user}-secret")[0], "OK")
                self.assertEqual(c.select("INBOX")[0], "OK")
                # The oldest silent connection made room, with a word.
                self.assertRegex(recv_lines_until(silent[i], b"* BYE"), rb"^\* BYE ")
                self.assertEqual(recv_lines_until(silent[i], b"\x00"), b"")
        # Logged-in connections keep their places: a server full of them refuses.
        s = connect_from(self.srv.imap_port, GOOD)
        self.socks.append(s)
        self.assertEqual(recv_lines_until(s, b"* "), b"")  # closed without a word
        for c in logged:
            self.assertEqual(c.noop()[0], "OK")
            c.logout()


class LoginDeadlineTest(unittest.TestCase):
    """A connection has server.login_timeout to log in, whether it sends nothing or drips
    a command a byte at a time; once logged in it is bound by it no more. LMTP gives its
    sessions the same time to send LHLO."""

    def setUp(self):
        self.srv = ServerProcess(config_yaml="server:\n  login_timeout: 2s\n"
                                             "logging:\n  level: info\n")
        t = self.srv.add_tenant("one")
        self.srv.add_domain(t, "example.test")
        self.srv.add_user(t, "bob@example.test", "bob-secret")

    def tearDown(self):
        self.srv.close()

    def test_login_deadline(self):
        start = time.time()
        silent = connect_from(self.srv.imap_port, GOOD)
        drip = connect_from(self.srv.imap_port, GOOD)
        lmtp = connect_from(self.srv.lmtp_port, GOOD)
        c = IMAP4FromSSL(self.srv.imaps_port, GOOD)
        self.assertEqual(c.login("bob@example.test", "bob-secret")[0], "OK")
        for s in (silent, drip):
            self.assertTrue(recv_lines_until(s, b"* OK").startswith(b"* OK"))
        self.assertTrue(recv_lines_until(lmtp, b"220").startswith(b"220"))
        closed = False
        for b in b"a LOGIN bob@example.test bob-secret\r\n" * 4:
            try:
                drip.send(bytes([b]))
            except OSError:
                closed = True
                break
            if time.time() - start > 30:
                break
            time.sleep(0.5)
        self.assertTrue(closed or recv_lines_until(drip, b"\x00") == b"")
        self.assertLess(time.time() - start, 30)
        self.assertRegex(recv_lines_until(silent, b"* BYE"), rb"^\* BYE ")
        self.assertEqual(recv_lines_until(lmtp, b"\x00"), b"")
        # Logged in before the deadline, served after it.
        self.assertEqual(c.noop()[0], "OK")
        c.logout()
        for s in (silent, drip, lmtp):
            s.close()

class LiteralSmugglingTest(unittest.TestCase):
    """Literal headers that no command reads, sent at once with the bytes behind them as a
    hostile client would, before and after LOGIN: a SASL response given as a literal (in the
    command line and as the answer to the continuation request), a literal in place of
    IDLE's DONE, and braces that hold no literal's size. No byte behind a header runs as a
    command: each connection either stays in step (its next NOOP is answered) or ends."""

    LOGIN = b"l LOGIN bob@example.test bob-secret\r\n"
    CREATE = b"pwn1 CREATE Smuggled1\r\n"  # 24 bytes
    PWN_LOGIN = b"pwn1 LOGIN bob@example.test bob-secret\r\n"  # 41 bytes
    # (name, log in first, bytes sent, True when the connection must stay in step)
    CASES = [
        ("authenticate after login", True,
         b"a1 AUTHENTICATE PLAIN {24+}\r\n" + CREATE + b"\r\n", True),
        ("authenticate after login, sync", True, b"a1 AUTHENTICATE PLAIN {24}\r\n", True),
        ("authenticate", False, b"a1 AUTHENTICATE PLAIN {41+}\r\n" + PWN_LOGIN + b"\r\n", True),
        ("authenticate, sync", False, b"a1 AUTHENTICATE PLAIN {41}\r\n", True),
        ("authenticate response", False,
         b"a1 AUTHENTICATE PLAIN\r\n{41+}\r\n" + PWN_LOGIN + b"\r\n", True),
        ("authenticate response, sync", False, b"a1 AUTHENTICATE PLAIN\r\n{41}\r\n", True),
        ("idle", True, b"i IDLE\r\n{24+}\r\n" + CREATE + b"\r\n", True),
        ("append -1+", True, b"a2 APPEND INBOX {-1+}\r\n" + CREATE, False),
        ("append -5", True, b"a2 APPEND INBOX {-5}\r\n" + CREATE, False),
        ("append +5+", True, b"a2 APPEND INBOX {+5+}\r\n" + CREATE, False),
        ("append space", True, b"a2 APPEND INBOX { 5+}\r\n" + CREATE, False),
        ("append hex", True, b"a2 APPEND INBOX {0x5+}\r\n" + CREATE, False),
        ("create", True, b"a2 CREATE {-1+}\r\n" + CREATE, False),
        ("login", False, b"a2 LOGIN {-5}\r\n" + PWN_LOGIN, False),
    ]

    def setUp(self):
        self.srv = ServerProcess()
        self.bob = self.srv.provision({"bob": "bob-secret"})["bob"]

    def tearDown(self):
        self.srv.close()

    def test_bytes_behind_a_literal_header_never_run_as_commands(self):
        for name, login, data, in_step in self.CASES:
            with self.subTest(name):
                raw = socket.create_connection(("127.0.0.1", self.srv.imaps_port), 30)
                with client_tls().wrap_socket(raw, server_hostname="localhost") as s:
                    self.assertTrue(recv_lines_until(s, b"* OK").startswith(b"* OK"))
                    if login:
                        s.sendall(self.LOGIN)
                        self.assertIn(b"l OK", recv_lines_until(s, b"l "))
                    try:
                        s.sendall(data + b"zz NOOP\r\n")
                    except OSError:
                        pass  # the server may end the connection first
                    answer = recv_lines_until(s, b"zz ")
                lines = answer.split(b"\r\n")
                self.assertFalse([l for l in lines if l.startswith(b"pwn")], answer)
                self.assertNotIn(b"\r\n+ Ready", b"\r\n" + answer)  # no go-ahead for a literal
                if in_step:
                    self.assertIn(b"zz OK NOOP completed", lines, answer)
                else:
                    self.assertFalse([l for l in lines if l.startswith(b"zz ")], answer)
                    self.assertRegex(answer, rb"^a2 BAD \[CLIENTBUG\] Syntax error: expected ")
        self.assertEqual([n for n in self.srv.mailbox_names(self.bob) if n != "INBOX"], [])


if __name__ == "__main__":
    unittest.main()
