"""tavro-server as an administrator runs it: start-up and shutdown with a database that stops
answering, the goodbyes of a stop, read and IDLE timeouts, configuration mistakes, the
metrics settings, login limits and the debug log."""

import base64
import imaplib
import json
import os
import select
import signal
import smtplib
import socket
import threading
import time
import unittest
import urllib.error
import urllib.request

from harness import PG_HOST, PG_PORT, ServerProcess, bcrypt, client_tls, free_port, wait_until


class SilentDatabase:
    """A socket that accepts connections and never answers them. With `upstream`, a proxy
    to that PostgreSQL server that goes silent when hang() is called."""

    def __init__(self, upstream=None):
        self.upstream = upstream
        self.silent = upstream is None
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.open = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def hang(self):
        self.silent = True

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.open.append(c)
            if not self.silent:
                u = socket.create_connection(self.upstream)
                self.open.append(u)
                threading.Thread(target=self._relay, args=(c, u), daemon=True).start()

    def _relay(self, a, b):
        while not self.stopped:
            try:
                ready, _, _ = select.select([a, b], [], [], 0.2)
                for r in ready:
                    data = r.recv(65536)
                    if not data:
                        return
                    if not self.silent:  # a hung server reads and never answers
                        (b if r is a else a).sendall(data)
            except OSError:
                return

    def close(self):
        self.stopped = True
        for s in self.open + [self.sock]:
            try:
                s.close()
            except OSError:
                pass


def entry(srv, msg):
    return [e for e in srv.entries() if e.get("msg") == msg]


def logged_in(srv, select=False, idle=False):
    """An IMAPS session of bob@example.test, with INBOX selected and in IDLE if asked."""
    c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(), timeout=60)
    c.login("bob@example.test", "bob-secret")
    if select or idle:
        c.select("INBOX")
    if idle:
        c.send(c._new_tag() + b" IDLE\r\n")
        assert c.readline().startswith(b"+"), "no IDLE continuation"
    return c


class StartAndStopTest(unittest.TestCase):
    def test_start_up_against_a_database_that_never_answers(self):
        for stop_early in (True, False):
            with self.subTest(stop_early=stop_early):
                db = SilentDatabase()
                srv = ServerProcess(start=False,
                                    extra_env={"TAVRO_DATABASE_PORT": str(db.port)})
                try:
                    srv.start(wait=False)
                    srv.wait_log("Starting TAVRO server")
                    if stop_early:
                        # The signal is heard while the database is being waited for.
                        time.sleep(0.5)
                        srv.signal(signal.SIGTERM)
                        self.assertEqual(srv.wait_exit(timeout=30), 0)
                        self.assertIn("Server stopped", srv.messages())
                    else:
                        self.assertEqual(srv.wait_exit(timeout=120), 1)
                        fatal = entry(srv, "Failed to initialize database")
                        self.assertEqual(fatal[0]["level"], "fatal", srv.lines[-5:])
                        self.assertIn("did not answer", fatal[0]["error"])
                finally:
                    srv.close()
                    db.close()

    def test_shutdown_ends_while_the_database_hangs(self):
        proxy = SilentDatabase(upstream=(PG_HOST, int(PG_PORT)))
        srv = ServerProcess(start=False)
        try:
            srv.env["TAVRO_DATABASE_PORT"] = str(proxy.port)
            srv.start()
            srv.provision({"bob": "bob-secret"})
            c = logged_in(srv)
            proxy.hang()
            tag = c._new_tag().decode()
            c.send(f"{tag} SELECT INBOX\r\n".encode())  # its queries never come back
            time.sleep(0.5)
            srv.signal(signal.SIGTERM)
            # Bounded by the grace period, whatever the database does.
            self.assertIn(srv.wait_exit(timeout=90), (0, 1))
            self.assertIn("Shutting down server...", srv.messages())
        finally:
            srv.close()
            proxy.close()

    def test_stop_says_goodbye_to_idle_lmtp_and_imap_clients(self):
        srv = ServerProcess()
        try:
            srv.provision({"bob": "bob-secret"})
            lmtp = socket.create_connection(("127.0.0.1", srv.lmtp_port), timeout=30)
            f = lmtp.makefile("rb")
            f.readline()
            lmtp.sendall(b"LHLO mta.test\r\n")
            while f.readline()[3:4] == b"-":
                pass
            imap = logged_in(srv)
            idler = logged_in(srv, idle=True)

            start = time.time()
            srv.signal(signal.SIGTERM)
            self.assertTrue(f.readline().startswith(b"421 4.3.2"))
            self.assertTrue(imap.readline().startswith(b"* BYE"))
            self.assertTrue(idler.readline().startswith(b"* BYE"))
            self.assertEqual(srv.wait_exit(), 0)
            # Idle sessions do not hold the stop for the grace period.
            self.assertLess(time.time() - start, 25)
            self.assertEqual(srv.error_lines(), [])
        finally:
            srv.close()


class TimeoutTest(unittest.TestCase):
    def test_idle_connection_closes_once_and_idle_lasts_its_own_timeout(self):
        srv = ServerProcess(extra_env={"TAVRO_SERVER_READ_TIMEOUT": "2s",
                                       "TAVRO_SERVER_IDLE_TIMEOUT": "6s"})
        try:
            srv.provision({"bob": "bob-secret"})
            quiet = logged_in(srv)
            idler = logged_in(srv, idle=True)
            start = time.time()

            self.assertTrue(quiet.readline().startswith(b"* BYE"))
            self.assertEqual(quiet.readline(), b"")
            # Once at read_timeout, not several times over.
            self.assertLess(time.time() - start, 7)

            line = idler.readline()
            waited = time.time() - start
            self.assertTrue(line.startswith(b"* BYE"), line)
            self.assertEqual(idler.readline(), b"")
            # IDLE outlived read_timeout: it waits for idle_timeout.
            self.assertGreater(waited, 4)
            self.assertEqual(srv.error_lines(), [])
        finally:
            srv.close()


class ConfigurationTest(unittest.TestCase):
    def test_a_file_that_does_not_parse_is_fatal(self):
        srv = ServerProcess(start=False,
                            config_yaml="server:\n  address: \":1\"\n\tbind: x\n")
        try:
            srv.start(wait=False)
            self.assertEqual(srv.wait_exit(), 1)
            fatal = entry(srv, "Failed to load configuration")
            self.assertEqual(fatal[0]["level"], "fatal")
            self.assertIn(srv.config_path, fatal[0]["error"])
            self.assertIn("line 3", fatal[0]["error"])
        finally:
            srv.close()

    def test_keys_without_effect_are_named_once(self):
        srv = ServerProcess(
            config_yaml="server:\n  worker_pool_size: 8\nperformance:\n  search_timeout: 5s\n",
            extra_env={"TAVRO_LMTP_MAX_RECIPIENTS": "5"})
        try:
            warned = entry(srv, "Configuration keys that have no effect are set")
            self.assertEqual(len(warned), 1)
            self.assertEqual(warned[0]["keys"], "server.worker_pool_size, lmtp.max_recipients, "
                                                "performance.search_timeout")
        finally:
            srv.close()

    def test_unknown_keys_are_named_with_the_nearest_known_one(self):
        srv = ServerProcess(config_yaml="server:\n  adress: \":1\"\nservr:\n  address: x\n"
                                        "  tls_cert: y\nlogging:\n  level: info\n")
        try:
            warned = entry(srv, "Unknown configuration key is ignored")
            self.assertEqual([(w["level"], w["key"], w["nearest"]) for w in warned],
                             [("warning", "server.adress", "server.address"),
                              ("warning", "servr", "server")])
        finally:
            srv.close()

    def test_the_demo_configuration_turns_sort_on(self):
        demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                            "demo-config.yaml")
        with open(demo) as f:
            srv = ServerProcess(config_yaml=f.read())
        plain = ServerProcess()
        try:
            for s, advertised in ((srv, True), (plain, False)):
                s.provision({"bob": "bob-secret"})
                c = logged_in(s)
                caps = c.capability()[1][0].decode().split()
                self.assertEqual("SORT" in caps, advertised, caps)
                c.logout()
        finally:
            srv.close()
            plain.close()

    def test_every_line_is_in_the_chosen_format(self):
        # JSON (the default): the metrics page's failure to listen is a JSON line of stdout.
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        srv = ServerProcess(extra_env={"TAVRO_METRICS_ADDRESS": f"127.0.0.1:{port}"})
        try:
            failed = wait_until(lambda: entry(srv, "metrics: HTTP server stopped unexpectedly"),
                                30, "metrics failure line")
            self.assertEqual(failed[0]["level"], "error")
            self.assertEqual(failed[0]["addr"], f"127.0.0.1:{port}")
            srv.stop()
            srv.wait_log("Server stopped")
            self.assertEqual([l for l in srv.lines if not l.startswith("{")], [])
            self.assertEqual(srv.stderr_lines, [])
        finally:
            srv.close()
            taken.close()
        # Text: every line, the Redis cache's and the configuration file's included.
        text = ServerProcess(start=False, extra_env={"TAVRO_LOGGING_FORMAT": "text"})
        try:
            text.start(wait=False)
            text.wait_port(text.imap_port)
            text.stop()
            wait_until(lambda: any('msg="Server stopped"' in l for l in list(text.lines)), 30,
                       "the last line")
            self.assertTrue(any('msg="Redis cache initialized"' in l for l in text.lines),
                            text.lines)
            self.assertTrue(any('msg="Using config file"' in l for l in text.lines), text.lines)
            self.assertEqual([l for l in text.lines if not l.startswith("time=")], [])
        finally:
            text.close()

    def test_connections_active_counts_open_imap_connections(self):
        srv = ServerProcess()
        try:
            url = f"http://127.0.0.1:{srv.metrics_port}/metrics"

            def active(n):
                page = ConfigurationTest._get(url) or b""
                return f"\ntavro_connections_active {n}\n".encode() in page
            conns = [socket.create_connection(("127.0.0.1", srv.imap_port), timeout=30)
                     for _ in range(3)]
            for c in conns:
                self.assertTrue(c.recv(1024).startswith(b"* OK"))
            wait_until(lambda: active(3), 30, "3 active connections")
            conns.pop().close()
            wait_until(lambda: active(2), 30, "2 active connections")
            for c in conns:
                c.close()
            wait_until(lambda: active(0), 30, "no active connection")
        finally:
            srv.close()

    def test_metrics_settings(self):
        # The metrics listener's failure to bind is logged, not fatal: when a test running
        # beside took the chosen port first, the server is started again on another one.
        for attempt in range(3):
            port = free_port()
            srv = ServerProcess(extra_env={"TAVRO_METRICS_ADDRESS": f"127.0.0.1:{port}",
                                           "TAVRO_METRICS_PATH": "/internal/metrics"})
            url = f"http://127.0.0.1:{port}"
            try:
                page = wait_until(lambda: self._get(url + "/internal/metrics")
                                  or self._bind_failed(srv), 30, "metrics page")
            except AssertionError:
                srv.close()
                raise
            if page is not True or attempt == 2:
                break
            srv.close()
        try:
            self.assertIsNot(page, True, "the metrics listener could not bind")
            self.assertIn(b"tavro_connections_active", page)
            with self.assertRaises(urllib.error.HTTPError):
                urllib.request.urlopen(url + "/metrics", timeout=10)
        finally:
            srv.close()
        off = ServerProcess(extra_env={"TAVRO_METRICS_ENABLED": "false"})
        try:
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", off.metrics_port), timeout=5).close()
        finally:
            off.close()

    @staticmethod
    def _bind_failed(srv):
        return any("HTTP server stopped unexpectedly" in line
                   for line in srv.lines + srv.stderr_lines) or None

    @staticmethod
    def _get(url):
        try:
            return urllib.request.urlopen(url, timeout=10).read()
        except OSError:
            return None


class LoginTest(unittest.TestCase):
    def test_parallel_guesses_get_no_more_tries_than_sequential_ones(self):
        srv = ServerProcess()
        try:
            srv.provision({"bob": "bob-secret"})
            answers = []
            lock = threading.Lock()

            def guess(i):
                c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(),
                                      timeout=60)
                try:
                    c.login("bob@example.test", f"guess-{i}")
                    text = "OK"
                except imaplib.IMAP4.error as e:
                    text = str(e)
                with lock:
                    answers.append(text)
                c.shutdown()

            threads = [threading.Thread(target=guess, args=(i,)) for i in range(45)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            checked = [a for a in answers if "invalid credentials" in a]
            self.assertEqual(len(answers), 45)
            self.assertLessEqual(len(checked), 5, answers)
            self.assertNotIn("OK", answers)
        finally:
            srv.close()

    def test_oldest_hash_form_logs_in_over_imap_and_lmtp(self):
        srv = ServerProcess()
        try:
            t = srv.add_tenant("one")
            srv.add_domain(t, "example.test")
            user = srv.add_user(t, "old@example.test", "old-secret")
            h = bcrypt("old-secret")
            srv.sql(f"UPDATE users SET password_hash = '$2${h[4:]}' WHERE id = '{user}'")
            c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(),
                                  timeout=30)
            self.assertEqual(c.login("old@example.test", "old-secret")[0], "OK")
            c.logout()
            l = smtplib.LMTP("127.0.0.1", srv.lmtp_port, timeout=30)
            l.ehlo("mta.test")
            token = base64.b64encode(b"\0old@example.test\0old-secret").decode()
            code, _ = l.docmd("AUTH", "PLAIN " + token)
            self.assertEqual(code, 235)
            l.quit()
        finally:
            srv.close()


    def test_the_check_of_unknown_logins_is_prepared_at_start(self):
        # The made-up hash of unknown logins has the cost of the stored hashes (4 here, 10
        # by default) before the first login, as the first unknown login's time needs.
        srv = ServerProcess(extra_env={"TAVRO_LOGGING_LEVEL": "debug"})
        try:
            prepared = entry(srv, "Password check for unknown logins prepared")
            self.assertEqual([p["cost"] for p in prepared], [10])  # no user yet
            srv.provision({"bob": "bob-secret"})
            srv.stop()
            mark = len(srv.lines)
            srv.start()
            again = [json.loads(l) for l in srv.lines[mark:] if l.startswith("{")]
            self.assertEqual([p["cost"] for p in again
                              if p.get("msg") == "Password check for unknown logins prepared"],
                             [4])
        finally:
            srv.close()


class DebugLogTest(unittest.TestCase):
    def test_exchanges_are_logged_with_secrets_masked(self):
        srv = ServerProcess(extra_env={"TAVRO_LOGGING_LEVEL": "debug"})
        try:
            srv.provision({"bob": "hunter2-secret"})
            c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(),
                                  timeout=30)
            c.login("bob@example.test", "hunter2-secret")
            c.logout()
            c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(),
                                  timeout=30)
            c.authenticate("PLAIN", lambda _: b"\0bob@example.test\0hunter2-secret")
            c.logout()
            # A literal password.
            c = imaplib.IMAP4_SSL("127.0.0.1", srv.imaps_port, ssl_context=client_tls(),
                                  timeout=30)
            tag = c._new_tag().decode()
            c.send(f"{tag} LOGIN bob@example.test {{14}}\r\n".encode())
            self.assertTrue(c.readline().startswith(b"+"))
            c.send(b"hunter2-secret\r\n")
            while not c.readline().startswith(tag.encode()):
                pass
            c.logout()
            wait_until(lambda: sum(1 for e in entry(srv, "IMAP") if e.get("dir") == "C"
                                   and "LOGOUT" in e.get("line", "")) >= 3, 30, "three LOGOUTs")

            lines = [(e["dir"], e["line"]) for e in entry(srv, "IMAP")]
            self.assertIn(("C", "LOGIN bob@example.test ***"),
                          [(d, l.split(" ", 1)[1]) for d, l in lines if " LOGIN " in l][:1])
            self.assertTrue(any(d == "C" and l.endswith("AUTHENTICATE PLAIN") for d, l in lines))
            self.assertTrue(any(d == "S" and "OK" in l for d, l in lines))
            everything = "\n".join(srv.lines + srv.stderr_lines)
            self.assertNotIn("hunter2", everything)
            self.assertNotIn(base64.b64encode(b"\0bob@example.test\0hunter2-secret").decode(),
                             everything)
            # The database's notices are debug lines, not bare text on standard error.
            self.assertEqual([l for l in srv.stderr_lines if "NOTICE" in l], [])
            start = entry(srv, "Starting TAVRO server")[0]
            self.assertNotEqual(start["commit"], "unknown")
            self.assertNotEqual(start["build_time"], "unknown")
        finally:
            srv.close()


if __name__ == "__main__":
    unittest.main()
