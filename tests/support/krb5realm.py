#!/usr/bin/env python3
"""A throw-away MIT Kerberos realm for tests, in a temporary directory, with a KDC
on a free loopback port. Tests start and stop it themselves; nothing outside the
directory is touched (no /etc/krb5.conf, no system KDC, no DNS).

Command line (any python3; only the Debian packages krb5-kdc, krb5-admin-server and
krb5-user are needed):

    python3 tests/support/krb5realm.py start DIR [--realm KORTEST.LOCAL]
            [--service korvane] [--host localhost] [--host 127.0.0.1]
            [--user alice] [--password alice-pw]
    python3 tests/support/krb5realm.py stop DIR

`start` creates DIR (owner-only) and in it:

    krb5.conf        client profile: the realm's KDC on 127.0.0.1:<port>; dns_lookup_kdc,
                     dns_lookup_realm, rdns and dns_canonicalize_hostname off, so that a
                     host-based name "<service>@<host>" maps to "<service>/<host>@REALM"
                     for the host text as written
    kdc.conf         KDC profile: database, stash file, ports, log
    principal*       the KDC database (kdb5_util create -s, with a stash file)
    service.keytab   keys of "<service>/<host>@REALM" for every --host (for an acceptor,
                     such as the simulated router)
    ccache           credentials of "<user>@REALM" (kinit with the password)
    rcache/          a replay-cache directory for acceptors
    kdc.pid          the KDC's process id; kdc.log its log

and prints one JSON line:

    {"realm": ..., "kdc": "127.0.0.1:<port>", "pid": <KDC pid>, "dir": DIR,
     "user": "alice@REALM", "password": ..., "services": ["korvane/localhost@REALM", ...],
     "env": {"KRB5_CONFIG": ..., "KRB5_KDC_PROFILE": ..., "KRB5CCNAME": "FILE:...",
             "KRB5_KTNAME": "FILE:...", "KRB5RCACHEDIR": ...}}

Put `env` into the environment of both sides: the client (the library, with its
Kerberos session properties: service name "korvane", the host text of the host entry)
finds the KDC and its credentials cache through KRB5_CONFIG and KRB5CCNAME; the
acceptor finds its keytab through KRB5_KTNAME and keeps its replay cache in
KRB5RCACHEDIR. `stop` ends the KDC by the process id in kdc.pid (SIGTERM, then
SIGKILL after a bounded wait), prints {"stopped": DIR} and leaves the files for the
test to remove.

From Python, `Realm(directory).start()` and `.stop()` do the same (also a context
manager); `Realm.env()` is the environment above."""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

WAIT_S = 15.0
MASTER_PASSWORD = "kortest-master"     # protects the throw-away database's stash only


class RealmError(Exception):
    pass


def _tool(name):
    for d in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    p = shutil.which(name)
    if p is None:
        raise RealmError(f"the command {name} is missing (Debian packages krb5-kdc, krb5-admin-server, krb5-user)")
    return p


def missing_tools():
    """The names of the commands this helper needs that are not installed."""
    out = []
    for name in ("kdb5_util", "kadmin.local", "krb5kdc", "kinit"):
        try:
            _tool(name)
        except RealmError:
            out.append(name)
    return out


def _free_port():
    """A port free for both TCP and UDP on 127.0.0.1 (the KDC listens on both)."""
    for _ in range(50):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()
    raise RealmError("no free port for the KDC")


def _write(path, text, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Realm:
    def __init__(self, directory, realm="KORTEST.LOCAL", service="korvane", hosts=("localhost", "127.0.0.1"),
                 user="alice", password="alice-pw"):
        self.dir = os.path.abspath(directory)
        self.realm = realm
        self.service = service
        self.hosts = list(hosts)
        self.user = user
        self.password = password
        self.port = None
        self.pid = None

    # ---- files ----

    def path(self, name):
        return os.path.join(self.dir, name)

    def env(self):
        return {"KRB5_CONFIG": self.path("krb5.conf"), "KRB5_KDC_PROFILE": self.path("kdc.conf"),
                "KRB5CCNAME": "FILE:" + self.path("ccache"), "KRB5_KTNAME": "FILE:" + self.path("service.keytab"),
                "KRB5RCACHEDIR": self.path("rcache")}

    def _run(self, args, stdin=None):
        env = dict(os.environ, **self.env())
        p = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                           timeout=WAIT_S, cwd=self.dir)
        if p.returncode != 0:
            raise RealmError(f"{os.path.basename(args[0])} failed: {p.stderr.decode(errors='replace')[-400:]}")
        return p

    def _profiles(self):
        r = self.realm
        mapping = "".join(f"  {h} = {r}\n" for h in self.hosts)
        _write(self.path("krb5.conf"),
               f"[libdefaults]\n  default_realm = {r}\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
               f"  rdns = false\n  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
               f"  default_ccache_name = FILE:{self.path('ccache')}\n"
               f"[realms]\n  {r} = {{\n    kdc = 127.0.0.1:{self.port}\n  }}\n"
               f"[domain_realm]\n{mapping}")
        _write(self.path("kdc.conf"),
               f"[kdcdefaults]\n  kdc_listen = 127.0.0.1:{self.port}\n  kdc_tcp_listen = 127.0.0.1:{self.port}\n"
               f"[realms]\n  {r} = {{\n    database_name = {self.path('principal')}\n"
               f"    key_stash_file = {self.path('stash')}\n    acl_file = {self.path('kadm5.acl')}\n"
               f"    max_life = 10h 0m 0s\n  }}\n"
               f"[logging]\n  kdc = FILE:{self.path('kdc.log')}\n")
        _write(self.path("kadm5.acl"), "")

    # ---- life ----

    def start(self):
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        os.makedirs(self.path("rcache"), mode=0o700, exist_ok=True)
        self.port = _free_port()
        self._profiles()
        self._run([_tool("kdb5_util"), "create", "-s", "-r", self.realm, "-P", MASTER_PASSWORD])
        kadmin = [_tool("kadmin.local"), "-r", self.realm, "-q"]
        self.services = [f"{self.service}/{h}@{self.realm}" for h in self.hosts]
        for sp in self.services:
            self._run(kadmin + [f"addprinc -randkey {sp}"])
            self._run(kadmin + [f"ktadd -k {self.path('service.keytab')} {sp}"])
        self._run(kadmin + [f"addprinc -pw {self.password} {self.user}@{self.realm}"])
        self._start_kdc()
        try:
            self._run([_tool("kinit"), f"{self.user}@{self.realm}"], stdin=(self.password + "\n").encode())
        except Exception:
            self.stop()
            raise
        return self

    def _start_kdc(self):
        pidfile = self.path("kdc.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        env = dict(os.environ, **self.env())
        p = subprocess.Popen([_tool("krb5kdc"), "-r", self.realm, "-P", pidfile], env=env, cwd=self.dir,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        end = time.monotonic() + WAIT_S
        err = p.stderr
        # krb5kdc detaches itself; the process started here returns once the KDC is up.
        try:
            rc = p.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise RealmError("krb5kdc did not start in time")
        msg = err.read().decode(errors="replace")
        err.close()
        if rc != 0:
            raise RealmError(f"krb5kdc failed: {msg[-400:]}")
        while time.monotonic() < end:
            if os.path.exists(pidfile) and self._listening():
                with open(pidfile) as f:
                    self.pid = int(f.read().strip())
                return
            time.sleep(0.05)
        raise RealmError("the KDC did not listen in time")

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        pid = self.pid
        if pid is None and os.path.exists(self.path("kdc.pid")):
            with open(self.path("kdc.pid")) as f:
                pid = int(f.read().strip() or 0) or None
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            self.pid = None
            return
        end = time.monotonic() + 5
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.pid = None

    def describe(self):
        return {"realm": self.realm, "kdc": f"127.0.0.1:{self.port}", "pid": self.pid, "dir": self.dir,
                "user": f"{self.user}@{self.realm}", "password": self.password, "services": self.services,
                "env": self.env()}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    ap = argparse.ArgumentParser(description="a throw-away Kerberos realm for tests")
    sub = ap.add_subparsers(dest="cmd", required=True)
    st = sub.add_parser("start")
    st.add_argument("dir")
    st.add_argument("--realm", default="KORTEST.LOCAL")
    st.add_argument("--service", default="korvane")
    st.add_argument("--host", action="append")
    st.add_argument("--user", default="alice")
    st.add_argument("--password", default="alice-pw")
    sp = sub.add_parser("stop")
    sp.add_argument("dir")
    opts = ap.parse_args(argv)
    try:
        if opts.cmd == "start":
            r = Realm(opts.dir, opts.realm, opts.service, opts.host or ("localhost", "127.0.0.1"), opts.user,
                      opts.password).start()
            print(json.dumps(r.describe()))
        else:
            Realm(opts.dir).stop()
            print(json.dumps({"stopped": opts.dir}))
    except (RealmError, OSError, subprocess.TimeoutExpired) as e:
        print(f"krb5realm: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
