#!/usr/bin/env python3
"""Misbehaving clients of the daemon's Unix socket, for the robustness scripts.

  clients.py idle SOCKET COUNT            hold COUNT idle connections (a third silent, a third
                                          with half a request line, a third with the HTTP/2
                                          preface) until stdin closes; prints "held N" once open
  clients.py slow SOCKET COUNT SECONDS    COUNT clients sending a request one byte per second for
                                          SECONDS, then its end; prints how many got their answer
  clients.py vanish SOCKET ROUNDS         per round, one client of each kind that leaves
                                          mid-request or mid-response; prints the count
  clients.py never_read SOCKET COUNT      COUNT connections that ask (HTTP/1 pipelined, HTTP/2
                                          streams) and never read, until stdin closes
"""
import os
import socket
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def h2_headers_frame(stream_id, path, end_stream=True):
    # HPACK without the dynamic table: indexed :method GET (2), :scheme http (6), literal
    # :authority (1) and :path (4) without indexing.
    def literal(index, value):
        v = value.encode()
        assert len(v) < 127
        return bytes([index]) + bytes([len(v)]) + v
    block = bytes([0x82, 0x86]) + literal(0x01, "localhost") + literal(0x04, path)
    flags = 0x04 | (0x01 if end_stream else 0)
    return len(block).to_bytes(3, "big") + bytes([0x01, flags]) + stream_id.to_bytes(4, "big") + block


def wait_stdin():
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


def idle(path, count):
    held = []
    for i in range(count):
        s = connect(path)
        if i % 3 == 1:
            s.sendall(b"GET /heal")
        elif i % 3 == 2:
            s.sendall(PREFACE)
        held.append(s)
    print("held", len(held), flush=True)
    wait_stdin()


def slow(path, count, seconds):
    request = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    clients = [connect(path) for _ in range(count)]
    for second in range(seconds):
        piece = request[second:second + 1] if second < len(request) - 1 else b""
        for c in clients:
            if piece:
                c.sendall(piece)
        time.sleep(1)
    answered = 0
    for c in clients:
        c.sendall(request[min(seconds, len(request) - 1):])
        c.settimeout(10)
        data = b""
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        answered += data.startswith(b"HTTP/1.1 200")
        c.close()
    print("answered", answered, "of", count, flush=True)


def vanish(path, rounds):
    big = b"GET /openrpc.json HTTP/1.1\r\nHost: x\r\n\r\n"
    kinds = [
        b"GET /heal",
        b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"jsonrpc\"",
        big * 100,
        PREFACE[:12],
        PREFACE + b"".join(h2_headers_frame(2 * i + 1, "/openrpc.json") for i in range(100)),
        PREFACE + h2_headers_frame(1, "/rpc", end_stream=False),
    ]
    n = 0
    for _ in range(rounds):
        for k in kinds:
            s = connect(path)
            try:
                s.sendall(k)
            except OSError:
                pass
            s.close()
            n += 1
    print("vanished", n, flush=True)


def never_read(path, count):
    big = b"GET /openrpc.json HTTP/1.1\r\nHost: x\r\n\r\n"
    held = []
    for i in range(count):
        s = connect(path)
        s.setblocking(False)
        if i % 2 == 0:
            payload = big * 2000
        else:
            payload = PREFACE + b"".join(h2_headers_frame(2 * j + 1, "/openrpc.json") for j in range(100))
        try:
            s.send(payload)  # as much as the socket takes; the rest is never sent
        except BlockingIOError:
            pass
        held.append(s)
    print("stalled", len(held), flush=True)
    wait_stdin()


def main():
    mode, path = sys.argv[1], sys.argv[2]
    args = [int(a) for a in sys.argv[3:]]
    {"idle": idle, "slow": slow, "vanish": vanish, "never_read": never_read}[mode](path, *args)


if __name__ == "__main__":
    main()
