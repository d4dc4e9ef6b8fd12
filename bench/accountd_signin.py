#!/usr/bin/env python3
"""Sign-ins per second of vornitel-accountd: each sign-in is the page's QR request, the official
account's signed push of the code, the page's status poll that collects the token, and one
profile request with it. Three set-ups: one instance on SQLite, one on PostgreSQL, two on one
PostgreSQL (requests alternate between them, as behind a load balancer). PostgreSQL is a
throw-away cluster in a temporary folder (tests/accountd/pg_cluster.py). With --abuse it also
reports the edge's figures under the floods the tests check.

    bench/accountd_signin.py PATH_TO_vornitel-accountd [--seconds 10] [--clients 8] [--abuse]
"""

import argparse
import http.client
import json
import os
import secrets
import socket
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "accountd"))
import pg_cluster  # noqa: E402
from accountd import Service, TempDir, signature, text_message  # noqa: E402


class Target:
    def __init__(self, kind, arg):
        self.kind, self.arg = kind, arg


def sign_ins(services, seconds, clients):
    """Completed sign-ins per second with `clients` threads, each on its own connections."""
    done = [0] * clients
    errors = []
    stop = time.monotonic() + seconds

    def client(n):
        conns = []
        for svc in services:
            host, port = svc.base[len("http://"):].rsplit(":", 1)
            conns.append(http.client.HTTPConnection(host, int(port), timeout=30))
        i = 0
        try:
            while time.monotonic() < stop:
                # Alternate instances for every request, as a balancer without affinity would.
                def pick(k):
                    return conns[(i + k) % len(conns)], services[(i + k) % len(services)]

                conn, _ = pick(0)
                conn.request("GET", "/api/auth/qr-login?app_id=vornitel",
                             headers={"X-Real-IP": "198.18.%d.%d" % (n, i % 250)})
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    raise RuntimeError("qr %d" % r.status)
                code, sid = r.getheader("X-QR-Login-Code-Raw").split(" ")
                conn, svc = pick(1)
                ts, nonce = str(int(time.time())), secrets.token_hex(8)
                conn.request("POST", "/wechat/push?signature=%s&timestamp=%s&nonce=%s" % (
                    signature(svc.token, ts, nonce), ts, nonce),
                    body=text_message("o-bench-%d-%d" % (n, i), code).encode(),
                    headers={"Content-Type": "text/xml"})
                r = conn.getresponse()
                if "登录成功" not in r.read().decode():
                    raise RuntimeError("push not confirmed")
                conn, _ = pick(2)
                conn.request("GET", "/api/auth/qr-login/status?uuid=" +
                             urllib.parse.quote(sid, safe=""))
                r = conn.getresponse()
                answer = json.loads(r.read())
                if answer.get("status") != "confirmed":
                    raise RuntimeError("poll %r" % answer)
                conn, _ = pick(3)
                conn.request("GET", "/api/user/profile",
                             headers={"Authorization": "Bearer " + answer["token"]})
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    raise RuntimeError("profile %d" % r.status)
                done[n] += 1
                i += 1
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    if errors:
        raise RuntimeError("client failed: %r" % errors[0])
    return sum(done) / took


def abuse(binary):
    folder = TempDir()
    svc = Service(binary, Target("sqlite", "sqlite:" + folder.file("a.db")))
    host, port = svc.base[len("http://"):].rsplit(":", 1)

    def connect():
        return socket.create_connection((host, int(port)), timeout=20)

    put = b"PUT /api/user/profile HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    piece = b"%x\r\n" % (1 << 20) + b"x" * (1 << 20) + b"\r\n"

    def upload():
        c = connect()
        try:
            c.sendall(put)
            for _ in range(300):
                c.sendall(piece)
        except OSError:
            pass
        c.close()

    before = svc.status_of("VmHWM")
    threads = [threading.Thread(target=upload) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("4 x 300 MB chunked PUT: peak RSS grew by %.1f MiB" %
          ((svc.status_of("VmHWM") - before) / 1024))

    before = svc.status_of("VmRSS")
    c = connect()
    try:
        c.sendall(b"GET / HTTP/1.1\r\n")
        for _ in range(76 * 1000):
            c.sendall(b"X-Flood: " + b"v" * 1000 + b"\r\n")
    except OSError:
        pass
    c.close()
    time.sleep(0.5)
    print("76 MB header flood: RSS afterwards %+.1f MiB" % ((svc.status_of("VmRSS") - before) / 1024))

    slow = [connect() for _ in range(64)]
    for s in slow[:32]:
        s.send(b"GET / HTTP/1.1\r\nHost")
    worst = 0.0
    for _ in range(20):
        began = time.monotonic()
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request("GET", "/api/auth/qr-login/status?uuid=x")
        conn.getresponse().read()
        conn.close()
        worst = max(worst, time.monotonic() - began)
    print("64 slow/idle clients: slowest of 20 other requests %.1f ms" % (worst * 1000))
    for s in slow:
        s.close()
    svc.stop()
    folder.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--abuse", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.abuse:
        abuse(binary)

    folder = TempDir()
    cluster = pg_cluster.Cluster().start()
    try:
        sqlite = Target("sqlite", "sqlite:" + folder.file("bench.db"))
        pg_cluster.psql(cluster.uri("postgres"), "CREATE DATABASE bench1")
        pg_cluster.psql(cluster.uri("postgres"), "CREATE DATABASE bench2")
        setups = [("1 instance, SQLite", [sqlite]),
                  ("1 instance, PostgreSQL", [Target("pg", cluster.uri("bench1"))]),
                  ("2 instances, PostgreSQL", [Target("pg", cluster.uri("bench2"))] * 2)]
        for name, targets in setups:
            services = [Service(binary, t) for t in targets]
            try:
                sign_ins(services, 1, args.clients)  # warm-up: connections, drawing caches
                rate = sign_ins(services, args.seconds, args.clients)
            finally:
                for s in services:
                    s.stop()
            print("%-24s %7.1f sign-ins/s  (%d clients, %.0f s)" % (name, rate, args.clients,
                                                                  args.seconds))
    finally:
        cluster.stop()
        folder.remove()


if __name__ == "__main__":
    main()
