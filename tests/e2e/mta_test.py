"""Mail reaches the server the way a mail system delivers it: a private Postfix instance
whose virtual mailbox transport is LMTP to tavro-server, fed by Postfix's sendmail, and
swaks speaking LMTP directly (pipelining, AUTH, refusals)."""

import os
import subprocess
import unittest

from harness import ServerProcess, needs, program, run, wait_until

# A refused recipient and an over-quota delivery are logged as errors by design.
EXPECTED_ERRORS = ("Delivery failed",)


def message(subject, to, body="Hello.\n"):
    return (f"From: Admin <admin@example.test>\nTo: {to}\nSubject: {subject}\n"
            f"Message-ID: <{subject.replace(' ', '-')}@mta.test>\n\n{body}")


class PostfixInstance:
    """A Postfix of its own under a temporary folder: no listener, sendmail injection only,
    the virtual domain example.test delivered through the given LMTP transport."""

    SERVICES = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
"""

    def __init__(self, base, transport, extra=None):
        os.chmod(base, 0o711)  # Postfix's daemons run as the postfix user
        self.base = os.path.join(base, "postfix")
        self.conf = os.path.join(self.base, "conf")
        data = os.path.join(self.base, "data")
        for d in (self.conf, os.path.join(self.base, "queue"), data):
            os.makedirs(d)
        os.chown(data, *self._postfix_ids())
        self.maillog = os.path.join(self.base, "maillog")
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": os.path.join(self.base, "queue"),
            "data_directory": data,
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": "mta.test",
            "mydomain": "mta.test",
            "myorigin": "mta.test",
            "mydestination": "",
            "inet_interfaces": "loopback-only",
            "inet_protocols": "ipv4",
            "maillog_file": self.maillog,
            "maillog_file_prefixes": self.base,
            "virtual_mailbox_domains": "example.test",
            "virtual_transport": transport,
            "smtputf8_enable": "no",
            "biff": "no",
            **(extra or {}),
        }
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.writelines(f"{k} = {v}\n" for k, v in settings.items())
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(self.SERVICES)
        self.output = os.path.join(self.base, "start-fg.out")
        with open(self.output, "w") as out:
            self.proc = subprocess.Popen([program("postfix"), "-c", self.conf, "start-fg"],
                                         stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: "daemon started" in self.log(), 90, "postfix start")
        except AssertionError as e:
            with open(self.output) as out:
                raise AssertionError(f"{e}\n{out.read()}\n{self.log()}") from None

    @staticmethod
    def _postfix_ids():
        import pwd
        pw = pwd.getpwnam("postfix")
        return pw.pw_uid, pw.pw_gid

    def log(self):
        try:
            with open(self.maillog) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def sendmail(self, sender, recipients, text):
        run([program("sendmail"), "-C", self.conf, "-f", sender, *recipients], input=text)

    def queue_empty(self):
        out = run([program("postqueue"), "-c", self.conf, "-p"], check=False)
        return "Mail queue is empty" in out.stdout

    def stop(self):
        run([program("postfix"), "-c", self.conf, "stop"], check=False)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@needs("postfix", "sendmail", "postqueue")
@unittest.skipUnless(os.geteuid() == 0, "a Postfix instance runs its master as root")
class PostfixTest(unittest.TestCase):
    def setUp(self):
        self.srv = ServerProcess()
        self.addCleanup(self.srv.close)
        self.users = self.srv.provision({"admin": "admin-pw", "bob": "bob-pw",
                                         "carol": "carol-pw"})
        t = self.srv.sql("SELECT id FROM tenants")
        self.users["tiny"] = self.srv.add_user(t, "tiny@example.test", "tiny-pw", quota=300)
        self.mta = PostfixInstance(self.srv.dir, f"lmtp:inet:[127.0.0.1]:{self.srv.lmtp_port}")
        self.addCleanup(self.mta.stop)

    def test_sendmail_delivers_bounces_and_refuses_over_quota(self):
        srv, mta, u = self.srv, self.mta, self.users
        mta.sendmail("admin@example.test", ["bob@example.test", "carol@example.test"],
                     message("for two", "bob@example.test, carol@example.test"))
        mta.sendmail("admin@example.test", ["nobody@example.test"],
                     message("for nobody", "nobody@example.test"))
        mta.sendmail("admin@example.test", ["tiny@example.test"],
                     message("too big", "tiny@example.test", "x" * 400 + "\n"))

        # Both refusals come back to the sender as bounces, delivered over LMTP with the
        # null reverse-path.
        wait_until(lambda: (srv.mailbox(u["admin"]) or {}).get("messages_count") == 2
                   and mta.queue_empty(), 60, "two bounces delivered, queue empty")
        log = mta.log()
        self.assertIn("status=bounced (host 127.0.0.1[127.0.0.1] said: 550 5.1.1 User not "
                      "found (in reply to RCPT TO command))", log)
        self.assertIn("said: 552 5.2.2 Mailbox over quota (in reply to end of DATA command)",
                      log)
        self.assertEqual(log.count("status=sent (250 2.0.0 OK: delivered to "), 4, log)

        for user in ("bob", "carol"):
            msgs = srv.stored(u[user])
            self.assertEqual([m["subject"] for m in msgs], ["for two"])
            with open(msgs[0]["file"], "rb") as f:
                raw = f.read()
            # Postfix adds its trace header; the body arrives with CRLF line ends.
            self.assertTrue(raw.startswith(b"Received: by mta.test (Postfix"), raw[:60])
            self.assertTrue(raw.endswith(b"\r\n\r\nHello.\r\n"), raw[-40:])
            srv.check_counters(self, u[user])
        bounces = srv.stored(u["admin"])
        self.assertEqual([m["subject"] for m in bounces],
                         ["Undelivered Mail Returned to Sender"] * 2)
        srv.check_counters(self, u["admin"])
        self.assertEqual(srv.stored(u["tiny"]), [])
        self.assertEqual(srv.storage_used(u["tiny"]), 0)

        self.assertEqual(srv.unexpected_errors(EXPECTED_ERRORS), [])
        refused = sorted(e["recipient"] for e in srv.error_lines())
        self.assertEqual(refused, ["tiny@example.test"])  # unknown users fail at RCPT


def postfix_delivers_one(test, srv, mta, bob):
    mta.sendmail("admin@example.test", ["bob@example.test"], message("hello", "bob@example.test"))
    try:
        wait_until(lambda: srv.stored(bob) and mta.queue_empty(), 60, "delivery, queue empty")
    except AssertionError as e:
        raise AssertionError(f"{e}\nPostfix log:\n{mta.log()[-4000:]}") from None
    test.assertEqual([m["subject"] for m in srv.stored(bob)], ["hello"])
    srv.check_counters(test, bob)
    test.assertIn("status=sent (250 2.0.0 OK: delivered to bob@example.test)", mta.log())
    test.assertEqual(srv.unexpected_errors(), [])


@needs("postfix", "sendmail", "postqueue")
@unittest.skipUnless(os.geteuid() == 0, "a Postfix instance runs its master as root")
class PostfixTransportTest(unittest.TestCase):
    def test_unix_socket_owned_by_the_postfix_group(self):
        srv = ServerProcess(start=False)
        self.addCleanup(srv.close)
        sock = os.path.join(srv.dir, "lmtp.sock")
        srv.env.update({"TAVRO_LMTP_NETWORK": "unix", "TAVRO_LMTP_ADDRESS": sock,
                        "TAVRO_LMTP_SOCKET_GROUP": "postfix"})
        srv.start()
        srv.wait_log("LMTP server listening")
        bob = srv.provision({"bob": "bob-pw"})["bob"]
        mta = PostfixInstance(srv.dir, f"lmtp:unix:{sock}")
        self.addCleanup(mta.stop)
        postfix_delivers_one(self, srv, mta, bob)

    def test_starttls_and_sasl_auth_required(self):
        srv = ServerProcess(start=False)
        self.addCleanup(srv.close)
        srv.env.update({"TAVRO_LMTP_TLS_CERT": srv.cert, "TAVRO_LMTP_TLS_KEY": srv.key,
                        "TAVRO_LMTP_REQUIRE_TLS": "true", "TAVRO_LMTP_AUTH_REQUIRED": "true"})
        srv.start()
        users = srv.provision({"bob": "bob-pw", "postmaster": "relay-pw"})
        mta = PostfixInstance(srv.dir, f"lmtp:inet:[127.0.0.1]:{srv.lmtp_port}", {
            "lmtp_tls_security_level": "secure",
            "lmtp_tls_CAfile": srv.cert,
            "lmtp_tls_secure_cert_match": "nexthop",
            "lmtp_tls_loglevel": "1",
            "lmtp_sasl_auth_enable": "yes",
            "lmtp_sasl_password_maps": "static:postmaster@example.test:relay-pw",
            "lmtp_sasl_security_options": "noanonymous",
            "lmtp_sasl_tls_security_options": "noanonymous",
        })
        self.addCleanup(mta.stop)
        postfix_delivers_one(self, srv, mta, users["bob"])
        self.assertIn("Verified TLS connection established to 127.0.0.1", mta.log())
        auth = [e for e in srv.entries() if e.get("msg") == "Authentication successful"]
        self.assertEqual([e["username"] for e in auth], ["postmaster@example.test"])


@needs("swaks")
class SwaksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess()
        cls.users = cls.srv.provision({"bob": "bob-pw", "carol": "carol-pw"})

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def swaks(self, *args, check=True):
        return run([program("swaks"), "--protocol", "LMTP", "--server", "127.0.0.1",
                    "--port", str(self.srv.lmtp_port), "--helo", "mta.test",
                    "--from", "alice@sender.test", *args], check=check)

    def test_pipelined_delivery_around_an_unknown_recipient(self):
        before = {u: len(self.srv.stored(i)) for u, i in self.users.items()}
        out = self.swaks("--pipeline",
                         "--to", "bob@example.test,nobody@example.test,carol@example.test",
                         "--header", "Subject: pipelined", "--body", "a\n.dot\n..two\n.\n")
        self.assertIn("PIPELINING", out.stdout)
        # The pipelined commands are answered in order; after the body one reply per
        # accepted recipient, in the order of the RCPT commands.
        self.assertRegex(out.stdout, r"<-  250 2\.1\.0 OK\n<-  250 2\.1\.5 OK\n"
                                     r"<\*\* 550 5\.1\.1 User not found\n<-  250 2\.1\.5 OK\n"
                                     r"<-  354 ")
        self.assertRegex(out.stdout, r"<-  250 2\.0\.0 OK: delivered to bob@example\.test\n"
                                     r"<-  250 2\.0\.0 OK: delivered to carol@example\.test\n")
        for user, uid in self.users.items():
            msgs = self.srv.stored(uid)
            self.assertEqual(len(msgs), before[user] + 1)
            self.assertEqual(msgs[-1]["subject"], "pipelined")
            with open(msgs[-1]["file"], "rb") as f:  # dot-stuffing undone
                self.assertIn(b"\r\n\r\na\r\n.dot\r\n..two\r\n.\r\n", f.read())
            self.srv.check_counters(self, uid)

    def test_auth_plain_and_login(self):
        for mech in ("PLAIN", "LOGIN"):
            out = self.swaks("--to", "bob@example.test", "--auth", mech, "--auth-user",
                             "bob@example.test", "--auth-password", "bob-pw",
                             "--header", f"Subject: auth {mech}")
            self.assertIn("235 2.7.0 Authentication successful", out.stdout)
        subjects = [m["subject"] for m in self.srv.stored(self.users["bob"])]
        self.assertIn("auth PLAIN", subjects)
        self.assertIn("auth LOGIN", subjects)

        out = self.swaks("--to", "bob@example.test", "--auth", "PLAIN", "--auth-user", "bob",
                         "--auth-password", "wrong", check=False)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("535 5.7.8 Authentication failed", out.stdout)

    def test_unknown_recipient_is_refused_at_rcpt(self):
        before = len(self.srv.stored(self.users["bob"]))
        out = self.swaks("--to", "nobody@example.test", check=False)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("550 5.1.1 User not found", out.stdout)
        self.assertEqual(len(self.srv.stored(self.users["bob"])), before)

    def test_zz_no_unexpected_error_lines(self):
        self.assertEqual(self.srv.unexpected_errors(EXPECTED_ERRORS), [])


class AuthRequiredSwaksTest(unittest.TestCase):
    @needs("swaks")
    def test_mail_needs_auth(self):
        srv = ServerProcess(extra_env={"TAVRO_LMTP_AUTH_REQUIRED": "true"})
        self.addCleanup(srv.close)
        users = srv.provision({"bob": "bob-pw"})
        base = [program("swaks"), "--protocol", "LMTP", "--server", "127.0.0.1", "--port",
                str(srv.lmtp_port), "--from", "alice@sender.test", "--to", "bob@example.test"]
        out = run(base, check=False)
        self.assertIn("530 5.7.0 Authentication required", out.stdout)
        self.assertIsNone(srv.mailbox(users["bob"]))
        run(base + ["--auth", "PLAIN", "--auth-user", "bob", "--auth-password", "bob-pw"])
        self.assertEqual(len(srv.stored(users["bob"])), 1)
        self.assertEqual(srv.unexpected_errors(), [])


if __name__ == "__main__":
    unittest.main()
