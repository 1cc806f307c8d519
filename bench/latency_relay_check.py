#!/usr/bin/env python3
"""Bytes cross latency_relay unchanged, in both directions, on several connections at once.

   latency_relay_check.py PATH_TO_LATENCY_RELAY

A server on loopback reads each connection until the client closes its sending side, then answers with
the SHA-256 of what it received followed by a stream of its own derived from it. The relay runs with a
small delay, no rate limit and its smallest window, so that most bytes wait in its queue and its
back-pressure path is taken. The check is of content and order only: timing belongs to the benchmark.
"""
import hashlib
import random
import socket
import subprocess
import sys
import threading

CONNECTIONS = 4
SIZES = [1, 70_000, 3_000_000, 0]  # the last client sends nothing and only closes its side


def answer_for(received: bytes) -> bytes:
    digest = hashlib.sha256(received).digest()
    return digest + random.Random(digest).randbytes(2_000_000 + len(received) % 1000)


def serve(listener: socket.socket) -> None:
    def one(conn: socket.socket) -> None:
        with conn:
            received = bytearray()
            while chunk := conn.recv(65536):
                received += chunk
            conn.sendall(answer_for(bytes(received)))

    threads = []
    for _ in range(CONNECTIONS):
        conn, _ = listener.accept()
        t = threading.Thread(target=one, args=(conn,))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


def client(port: int, size: int, failures: list) -> None:
    payload = random.Random(size).randbytes(size)
    reply = bytearray()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            while chunk := s.recv(65536):
                reply += chunk
    except OSError as err:
        # A thread's exception is only printed: a reset, or a close the relay never passed on (the
        # timeout), must fail the check.
        failures.append("connection sending %d bytes: %r after %d bytes back" % (size, err, len(reply)))
        return
    expected = answer_for(payload)
    if bytes(reply) != expected:
        first_difference = next((i for i, (a, b) in enumerate(zip(reply, expected)) if a != b), min(len(reply), len(expected)))
        failures.append("connection sending %d bytes: %d bytes back, the server sent %d; they differ from byte %d"
                        % (size, len(reply), len(expected), first_difference))


def main() -> int:
    relay_path = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    upstream = "127.0.0.1:%d" % listener.getsockname()[1]
    relay = subprocess.Popen([relay_path, "--upstream", upstream, "--rtt-ms", "4", "--rate-mbit", "0", "--window-kib", "16"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    failures: list = []
    try:
        port = int(relay.stdout.readline())
        server = threading.Thread(target=serve, args=(listener,))
        server.start()
        clients = [threading.Thread(target=client, args=(port, size, failures)) for size in SIZES]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        server.join(timeout=60)
        if server.is_alive():
            failures.append("the server still waits for connections after every client ended")
    finally:
        relay.terminate()
        _, relay_err = relay.communicate(timeout=10)
    # The relay's closing line counts what crossed it: the requests up, the answers down.
    expected_up = sum(SIZES)
    expected_down = sum(len(answer_for(random.Random(n).randbytes(n))) for n in SIZES)
    summary = "latency_relay: %d connections, %d bytes up, %d bytes down" % (CONNECTIONS, expected_up, expected_down)
    if summary not in relay_err:
        failures.append("relay's summary %r, expected %r" % (relay_err.strip(), summary))
    if relay.returncode != 0:
        failures.append("relay exited with %d" % relay.returncode)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
