"""Starts the real tavro-server for end-to-end tests.

Each ServerProcess gets a scratch database on the test PostgreSQL server, a storage folder
and a self-signed certificate under a temporary folder, and free loopback ports; it reads
the server's JSON log lines from standard output as they come. Users are provisioned with
SQL, as an administrator would (the programs never create them).
"""

import crypt
import fcntl
import imaplib
import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

PG_BIN = "/usr/lib/postgresql/15/bin"
PG_HOST = os.environ.get("TAVRO_TEST_PG_HOST", "127.0.0.1")
PG_PORT = os.environ.get("TAVRO_TEST_PG_PORT", "32432")
REDIS_ADDR = os.environ.get("TAVRO_TEST_REDIS", "127.0.0.1:32379")
SERVER_BINARY = os.environ.get("TAVRO_SERVER_BINARY", "tavro-server")
MIGRATE_BINARY = os.environ.get("TAVRO_MIGRATE_BINARY", "tavro-migrate")


def free_port():
    """A loopback port no one listens on, below the kernel's range of ephemeral ports: a
    port the kernel handed out for the asking could be taken by any outgoing connection of
    the tests running beside this one before the server binds it (or binds it again after a
    restart). The ports handed out are noted, with the process, in a file shared by the
    tests that run at once, and no other test takes one while that process lives: between
    the pick and the bind, or while a database of its own is stopped, a port is free for
    anyone to bind."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    with open(_PORTS_FILE, "a+") as book:
        fcntl.flock(book, fcntl.LOCK_EX)
        book.seek(0)
        taken = {}
        for line in book.read().split("\n"):
            parts = line.split()
            if len(parts) == 2 and _alive(int(parts[1])):
                taken[int(parts[0])] = int(parts[1])
        while True:
            port = random.randrange(max(1024, low - 12000), low)
            if port in taken:
                continue  # one server's four ports must differ, and a stopped one keeps its own
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
            break
        taken[port] = os.getpid()
        book.seek(0)
        book.truncate()
        book.write("".join(f"{p} {pid}\n" for p, pid in taken.items()))
    return port


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


_PORTS_FILE = os.path.join(tempfile.gettempdir(), "tavro-e2e-ports")


def psql(db, sql, port=PG_PORT):
    out = subprocess.run(
        [f"{PG_BIN}/psql", "-h", PG_HOST, "-p", port, "-U", "postgres", "-v",
         "ON_ERROR_STOP=1", "-Atq", "-c", sql, db],
        check=True, capture_output=True, text=True)
    return out.stdout.strip()


def program(name):
    """Path of an installed program, looked up on PATH and in the system folders."""
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/bin:/bin"
    return shutil.which(name, path=path)


def needs(*names):
    """Skips a test or test class when one of the named programs is not installed."""
    missing = [n for n in names if not program(n)]
    return unittest.skipIf(missing, "not installed: " + " ".join(missing))


def wait_until(check, timeout=60, what="condition"):
    """Polls check() until it returns a true value, which is returned."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"{what} not reached in {timeout}s (last: {value!r})")
        time.sleep(0.1)


def run(args, timeout=120, check=True, **kw):
    """Runs a client program; a failure shows its whole output."""
    out = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if check and out.returncode != 0:
        raise AssertionError(f"{args[0]} exited {out.returncode}\nstdout:\n{out.stdout}"
                             f"\nstderr:\n{out.stderr}")
    return out


def bcrypt(password, cost=4):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


def client_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect_from(port, source, timeout=30):
    """A TCP connection to a loopback port that leaves from the loopback address `source`
    ("127.0.0.3"), so that a test can play several client addresses."""
    return socket.create_connection(("127.0.0.1", port), timeout, source_address=(source, 0))


class IMAP4FromSSL(imaplib.IMAP4_SSL):
    """imaplib's IMAP over TLS, its connection leaving from the loopback address `source`."""

    def __init__(self, port, source, timeout=30):
        self._source = source
        super().__init__("127.0.0.1", port, ssl_context=client_tls(), timeout=timeout)

    def _create_socket(self, timeout):
        sock = connect_from(self.port, self._source, timeout)
        return self.ssl_context.wrap_socket(sock, server_hostname=self.host)


def as_postgres(args, check=True):
    """Runs a PostgreSQL program as the postgres user when we are root."""
    if os.getuid() == 0:
        args = ["runuser", "-u", "postgres", "--"] + args
    return subprocess.run(args, check=check, capture_output=True, text=True)


class PrivatePostgres:
    """A PostgreSQL server of one test's own, on a free port with its data in a temporary
    folder, for tests that stop and restart the database (the shared test server serves
    every other test at once). Commits are synchronous, so that a crash of the database
    process keeps every commit it acknowledged (fsync stays off: the machine does not
    crash)."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tavro-pg-")
        os.chmod(self.tmp.name, 0o755)
        self.data = os.path.join(self.tmp.name, "data")
        os.makedirs(self.data, mode=0o700)
        if os.getuid() == 0:
            shutil.chown(self.data, "postgres")
        self.port = str(free_port())
        as_postgres([f"{PG_BIN}/initdb", "-D", self.data, "-U", "postgres", "--auth=trust",
                     "-E", "UTF8", "--locale=C.UTF-8"])
        self.start()

    def start(self):
        as_postgres([f"{PG_BIN}/pg_ctl", "-D", self.data, "-l",
                     os.path.join(self.data, "server.log"), "-w", "-t", "60", "-o",
                     f"-p {self.port} -c listen_addresses=127.0.0.1 -k {self.data} "
                     "-c max_connections=100 -c fsync=off -c full_page_writes=off", "start"])

    def stop(self, mode="fast"):
        """Stops the server: "fast" ends the sessions and rolls their transactions back,
        "immediate" is a crash (recovery runs at the next start)."""
        as_postgres([f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "60",
                     "stop"])

    def close(self):
        as_postgres([f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "stop"],
                    check=False)
        self.tmp.cleanup()


class ServerProcess:
    """One tavro-server with its own database, folders and ports."""

    def __init__(self, extra_env=None, config_yaml=None, lmtp=True, start=True, pg_port=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="tavro-e2e-")
        self.dir = self.tmp.name
        self.db = "tavro_e2e_" + uuid.uuid4().hex[:16]
        self.pg_port = pg_port or PG_PORT  # another PostgreSQL server (PrivatePostgres)
        subprocess.run([f"{PG_BIN}/createdb", "-h", PG_HOST, "-p", self.pg_port, "-U",
                        "postgres", self.db], check=True)
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", self.key, "-out", self.cert],
            check=True, capture_output=True)
        self.storage = os.path.join(self.dir, "mail")
        os.makedirs(self.storage)
        self.env = dict(os.environ)
        self._extra_env = extra_env or {}
        self._choose_ports()
        self.env.update({
            "TAVRO_DATABASE_HOST": PG_HOST,
            "TAVRO_DATABASE_PORT": self.pg_port,
            "TAVRO_DATABASE_NAME": self.db,
            "TAVRO_DATABASE_USER": "postgres",
            "TAVRO_DATABASE_SSLMODE": "disable",
            "TAVRO_REDIS_ADDR": REDIS_ADDR,
            "TAVRO_STORAGE_PATH": self.storage,
            "TAVRO_SERVER_TLS_CERT": self.cert,
            "TAVRO_SERVER_TLS_KEY": self.key,
            "TAVRO_LMTP_ENABLED": "true" if lmtp else "false",
            "TAVRO_LMTP_NETWORK": "tcp",
        })
        if extra_env:
            self.env.update(extra_env)
        self.config_path = os.path.join(self.dir, "config.yaml")
        with open(self.config_path, "w") as f:
            f.write(config_yaml or "logging:\n  level: info\n")
        self.proc = None
        self._readers = []
        self.lines = []
        self.stderr_lines = []
        self._cv = threading.Condition()
        if start:
            try:
                self._first_start()
            except BaseException:
                self.close()  # no scratch database or folder left behind
                raise

    def _choose_ports(self):
        self.imap_port = free_port()
        self.imaps_port = free_port()
        self.lmtp_port = free_port()
        self.metrics_port = free_port()
        self.env.update({
            "TAVRO_SERVER_ADDRESS": f"127.0.0.1:{self.imap_port}",
            "TAVRO_SERVER_TLS_ADDRESS": f"127.0.0.1:{self.imaps_port}",
            "TAVRO_LMTP_ADDRESS": f"127.0.0.1:{self.lmtp_port}",
            "TAVRO_METRICS_ADDRESS": f"127.0.0.1:{self.metrics_port}",
        })
        self.env.update(self._extra_env)

    def _first_start(self):
        """The first start, on other ports when a test running beside took one of these
        between their choice and the server's bind."""
        for attempt in range(3):
            try:
                self.start()
                return
            except AssertionError as e:
                if "Address already in use" not in str(e) or attempt == 2:
                    raise
                self.proc.wait(timeout=30)
                self._choose_ports()

    # ---- process ----

    def start(self, wait=True):
        """Starts the server (again, after a stop or a crash) and waits for its listeners."""
        mark = len(self.lines)
        self.proc = subprocess.Popen(
            [SERVER_BINARY, "--config", self.config_path], env=self.env, cwd=self.dir,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.lines),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines),
                             daemon=True)]
        for t in self._readers:
            t.start()
        if wait:
            self.wait_log("Starting IMAP server", start=mark)
            self.wait_port(self.imap_port)
            self.wait_port(self.imaps_port)
            # LMTP may come up after the IMAP listeners: a test that delivers at once must
            # not find its port closed (its line is logged once it listens).
            if (self.env.get("TAVRO_LMTP_ENABLED") == "true"
                    and self.env.get("TAVRO_LMTP_NETWORK") == "tcp"):
                self.wait_log("LMTP server listening", start=mark)

    def _read(self, stream, sink):
        for line in stream:
            with self._cv:
                sink.append(line.rstrip("\n"))
                self._cv.notify_all()

    def entries(self):
        with self._cv:
            lines = list(self.lines)
        return self._parsed(lines)

    @staticmethod
    def _parsed(lines):
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_entries(self, match, count, timeout=30):
        """The log entries that match() accepts, once there are at least `count` of them or the
        timeout has passed: a line the server wrote before an answer can still be on its way
        through the pipe and the reader thread when the answer is read."""
        deadline = time.time() + timeout
        with self._cv:
            while True:
                found = [e for e in self._parsed(self.lines) if match(e)]
                left = deadline - time.time()
                if len(found) >= count or left <= 0:
                    return found
                self._cv.wait(min(left, 0.2))

    def messages(self):
        return [e.get("msg") for e in self.entries()]

    def wait_log(self, msg, timeout=30, start=0):
        deadline = time.time() + timeout
        exited_seen = False
        with self._cv:
            while True:
                for line in self.lines[start:]:
                    try:
                        if json.loads(line).get("msg") == msg:
                            return
                    except ValueError:
                        pass
                if self.proc.poll() is not None:
                    if exited_seen:
                        raise AssertionError(f"server ended before {msg!r}: {self.lines[-20:]}"
                                             f" {self.stderr_lines[-20:]}")
                    exited_seen = True  # one more look once the readers drained
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"no log line {msg!r} in {timeout}s: {self.lines[-20:]}")
                self._cv.wait(min(left, 0.2))

    def wait_port(self, port, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {port} not listening")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def _reap(self):
        for t in self._readers:
            t.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def close(self):
        self.stop()
        if self.proc:
            self._reap()
        subprocess.run([f"{PG_BIN}/dropdb", "-h", PG_HOST, "-p", self.pg_port, "-U",
                        "postgres", "--if-exists", "--force", self.db], check=False)
        self.tmp.cleanup()

    def crash(self):
        """Ends the server with SIGKILL, as a power cut would, and reaps it."""
        self.proc.kill()
        self.proc.wait()
        self._reap()

    def migrate(self, *args, check=True):
        """Runs tavro-migrate with its flags pointing at this server's database and folder."""
        return run([MIGRATE_BINARY, *args, "--db-host", PG_HOST, "--db-port", self.pg_port,
                    "--db-name", self.db, "--db-user", "postgres", "--db-sslmode", "disable",
                    "--storage-path", self.storage], check=check, cwd=self.dir)

    def proc_status(self):
        """The server process's thread count and resident memory in KiB, from /proc."""
        out = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Threads", "VmRSS"):
                    out[key] = int(value.split()[0])
        return out["Threads"], out["VmRSS"]

    def error_lines(self):
        return [e for e in self.entries() if e.get("level") in ("error", "fatal")]

    def unexpected_errors(self, allowed=()):
        """Error lines whose message is not one of the allowed ones."""
        return [e for e in self.error_lines() if e.get("msg") not in allowed]

    # ---- data ----

    def sql(self, query):
        return psql(self.db, query, self.pg_port)

    def add_tenant(self, name):
        return self.sql(
            "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
            f"updated_at) VALUES (gen_random_uuid(), '{name}', true, 10737418240, 0, now(), "
            "now()) RETURNING id")

    def add_domain(self, tenant_id, name):
        return self.sql(
            "INSERT INTO domains (id, name, active, is_primary, created_at, tenant_domains) "
            f"VALUES (gen_random_uuid(), '{name}', true, true, now(), '{tenant_id}') RETURNING id")

    def add_user(self, tenant_id, email, password, quota=1073741824, username=None):
        username = username or email.split("@")[0]
        h = bcrypt(password)
        return self.sql(
            "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
            "storage_used, created_at, updated_at, tenant_users) VALUES (gen_random_uuid(), "
            f"'{email}', '{username}', '{h}', true, {quota}, 0, now(), now(), '{tenant_id}') "
            "RETURNING id")

    def provision(self, users, tenant="one", domain="example.test"):
        """One tenant and domain with the given users ({local part: password}); returns
        {local part: user id}."""
        t = self.add_tenant(tenant)
        self.add_domain(t, domain)
        return {local: self.add_user(t, f"{local}@{domain}", pw) for local, pw in users.items()}

    def mailbox(self, user_id, name="INBOX"):
        """The counters of one mailbox as a dict, or None when it does not exist."""
        cols = ("messages_count", "unseen_count", "recent_count", "uid_next", "uid_validity",
                "highest_modseq", "size", "first_recent_uid")
        row = self.sql(f"SELECT {', '.join(cols)} FROM mailboxes WHERE name = '{name}' "
                       f"AND user_mailboxes = '{user_id}'")
        return dict(zip(cols, map(int, row.split("|")))) if row else None

    def mailbox_names(self, user_id):
        return sorted(self.sql(f"SELECT name FROM mailboxes WHERE user_mailboxes = "
                               f"'{user_id}'").splitlines())

    def stored(self, user_id, name="INBOX"):
        """The messages of one mailbox in UID order: dicts of uid, subject, size, flags
        (a sorted list) and the message file's path."""
        rows = self.sql(
            "SELECT m.uid, m.subject, m.size, m.storage_location, "
            "coalesce(string_agg(f.name, ' ' ORDER BY f.name), '') FROM messages m "
            "JOIN mailboxes b ON b.id = m.mailbox_messages "
            "LEFT JOIN message_flags mf ON mf.message_id = m.id "
            "LEFT JOIN flags f ON f.id = mf.flag_id "
            f"WHERE b.name = '{name}' AND b.user_mailboxes = '{user_id}' "
            "GROUP BY m.id ORDER BY m.uid")
        out = []
        for line in rows.splitlines():
            uid, subject, size, location, flags = line.split("|")
            out.append({"uid": int(uid), "subject": subject, "size": int(size),
                        "file": os.path.join(self.storage, location),
                        "flags": flags.split() if flags else []})
        return out

    # A message's modseq as the server reads it: its row's, or its last flag change's when
    # that is larger (internal/mailboxtx/modseq_sql.h).
    MODSEQ = ("GREATEST(m.modseq, COALESCE((SELECT c.modseq FROM flag_changes c "
              "WHERE c.id = m.id), 0))")

    def snapshot(self, user_id):
        """Every mailbox row and message row of a user with flags, as comparable text: equal
        snapshots mean that nothing of the user's mail changed in between."""
        boxes = self.sql(
            "SELECT name, uid_next, uid_validity, highest_modseq, messages_count, "
            "unseen_count, size FROM mailboxes WHERE user_mailboxes = "
            f"'{user_id}' ORDER BY name")
        msgs = self.sql(
            f"SELECT b.name, m.uid, {self.MODSEQ}, m.storage_location, "
            "coalesce(string_agg(f.name, ' ' ORDER BY f.name), '') FROM messages m "
            "JOIN mailboxes b ON b.id = m.mailbox_messages "
            "LEFT JOIN message_flags mf ON mf.message_id = m.id "
            "LEFT JOIN flags f ON f.id = mf.flag_id "
            f"WHERE b.user_mailboxes = '{user_id}' GROUP BY b.name, m.id ORDER BY b.name, m.uid")
        return boxes + "\n" + msgs

    def storage_used(self, user_id):
        return int(self.sql(f"SELECT storage_used FROM users WHERE id = '{user_id}'"))

    def check_counters(self, test, user_id, name="INBOX"):
        """The mailbox counters and the user's storage_used agree with the stored messages,
        and every message has its file of the recorded size."""
        box = self.mailbox(user_id, name)
        msgs = self.stored(user_id, name)
        test.assertEqual(box["messages_count"], len(msgs), name)
        test.assertEqual(box["unseen_count"],
                         len([m for m in msgs if "\\Seen" not in m["flags"]]), name)
        # recent_count counts the messages no read-write session has claimed.
        test.assertEqual(box["recent_count"],
                         len([m for m in msgs if m["uid"] >= box["first_recent_uid"]]), name)
        if msgs:
            test.assertGreater(box["uid_next"], msgs[-1]["uid"], name)
        for m in msgs:
            test.assertEqual(os.path.getsize(m["file"]), m["size"], m)
        total = int(self.sql(
            "SELECT coalesce(sum(m.size), 0) FROM messages m JOIN mailboxes b ON "
            f"b.id = m.mailbox_messages WHERE b.user_mailboxes = '{user_id}'"))
        test.assertEqual(self.storage_used(user_id), total)

    def message_rows(self):
        """Every message of every user: dicts of user (id), mailbox, uid, subject, size, seen
        and file (the message file's path)."""
        rows = self.sql(
            "SELECT b.user_mailboxes, b.name, m.uid, m.size, m.storage_location, "
            "EXISTS (SELECT 1 FROM message_flags mf JOIN flags f ON f.id = mf.flag_id "
            "WHERE mf.message_id = m.id AND f.name = '\\Seen'), m.subject "
            "FROM messages m JOIN mailboxes b ON b.id = m.mailbox_messages")
        out = []
        for line in rows.splitlines():
            user, box, uid, size, location, seen, subject = line.split("|", 6)
            out.append({"user": user, "mailbox": box, "uid": int(uid), "size": int(size),
                        "file": os.path.join(self.storage, location), "seen": seen == "t",
                        "subject": subject})
        return out

    def check_consistency(self, test):
        """Every message row's file exists with the recorded size, and every mailbox's
        counters and every user's storage_used agree with the rows. Gives the rows and the
        files under the storage folder that no row names (left by work that was never
        acknowledged, or by a removal that a crash cut short)."""
        rows = self.message_rows()
        for m in rows:
            test.assertTrue(os.path.isfile(m["file"]), f"no file for {m}")
            test.assertEqual(os.path.getsize(m["file"]), m["size"], m)
        boxes = self.sql(
            "SELECT b.user_mailboxes, b.name, b.messages_count, b.unseen_count, b.size, "
            "b.uid_next, b.highest_modseq, count(m.id), count(m.id) FILTER (WHERE NOT EXISTS "
            "(SELECT 1 FROM message_flags mf JOIN flags f ON f.id = mf.flag_id WHERE "
            "mf.message_id = m.id AND f.name = '\\Seen')), coalesce(sum(m.size), 0), "
            f"coalesce(max(m.uid), 0), coalesce(max({self.MODSEQ}), 0) FROM mailboxes b "
            "LEFT JOIN messages m ON m.mailbox_messages = b.id GROUP BY b.id")
        for line in boxes.splitlines():
            user, name, *n = line.split("|")
            count, unseen, size, uid_next, modseq, rows_n, rows_unseen, rows_size, max_uid, \
                max_modseq = map(int, n)
            where = f"mailbox {name} of {user}"
            test.assertEqual((count, unseen, size), (rows_n, rows_unseen, rows_size), where)
            test.assertGreater(uid_next, max_uid, where)
            test.assertGreaterEqual(modseq, max_modseq, where)
        users = self.sql(
            "SELECT u.id, u.storage_used, coalesce(sum(m.size), 0) FROM users u "
            "LEFT JOIN mailboxes b ON b.user_mailboxes = u.id "
            "LEFT JOIN messages m ON m.mailbox_messages = b.id GROUP BY u.id")
        for line in users.splitlines():
            user, used, total = line.split("|")
            test.assertEqual(int(used), int(total), f"storage_used of {user}")
        named = {m["file"] for m in rows}
        orphans = []
        for folder, _, files in os.walk(self.storage):
            orphans += [p for p in (os.path.join(folder, f) for f in files) if p not in named]
        return rows, orphans
