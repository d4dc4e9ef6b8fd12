#!/usr/bin/env python3
"""A throw-away PostgreSQL cluster for the account service's tests: initdb into a temporary
folder, a server on a unix socket inside it (no TCP port), removed again at the end.

    pg_cluster.py COMMAND [ARGS...]

runs COMMAND with VORNITEL_TEST_PG set to a connection URI template whose "{db}" the tests
replace with a database name they create (connect to "postgres" to create one), and exits with
COMMAND's status. initdb refuses to run as root, so as root the cluster runs as "nobody".
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

SUPERUSER = "vornitel"


def bin_dir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]))
    if not found:
        sys.exit("pg_cluster.py: no PostgreSQL server found; run scripts/setup.sh "
                 "(Debian package postgresql)")
    return os.path.dirname(found[-1])


class Cluster:
    def __init__(self):
        self.bin = bin_dir()
        self.root = tempfile.mkdtemp(prefix="vornitel-pg-")
        self.data = os.path.join(self.root, "data")
        self.sock = os.path.join(self.root, "sock")
        os.mkdir(self.sock)
        self.as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.root, "nobody")
            shutil.chown(self.sock, "nobody")
            self.as_user = ["runuser", "-u", "nobody", "--"]
        self.started = False

    def _run(self, *args):
        subprocess.run(self.as_user + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, cwd=self.root)

    def start(self):
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-U", SUPERUSER, "-A",
                  "trust", "-E", "UTF8", "--locale=C", "--no-sync")
        # Durability is not what these tests check: no fsync keeps them quick.
        options = ("-c listen_addresses='' -k %s -c fsync=off -c synchronous_commit=off "
                   "-c full_page_writes=off -c max_connections=200" % self.sock)
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l",
                  os.path.join(self.root, "server.log"), "-o", options, "-w", "-t", "60",
                  "start")
        self.started = True
        return self

    def uri(self, db="{db}"):
        return "postgresql://%s@%s/%s" % (SUPERUSER, urllib.parse.quote(self.sock, safe=""), db)

    def stop(self):
        if self.started:
            subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", self.data,
                                           "-m", "immediate", "-w", "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.root)
            self.started = False
        shutil.rmtree(self.root, ignore_errors=True)


def psql(uri, sql, variables=None):
    """Runs SQL (":'name'" for a quoted variable) through psql; rows as lists of text."""
    args = ["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-d", uri]
    for name, value in (variables or {}).items():
        args += ["-v", "%s=%s" % (name, value)]
    run = subprocess.run(args, input=sql, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError("psql: " + run.stderr.strip())
    return [line.split("\t") for line in run.stdout.split("\n") if line]


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: pg_cluster.py COMMAND [ARGS...]")
    cluster = Cluster()
    try:
        cluster.start()
        env = dict(os.environ, VORNITEL_TEST_PG=cluster.uri())
        status = subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        cluster.stop()
    sys.exit(status)


if __name__ == "__main__":
    main()
