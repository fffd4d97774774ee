"""Raw HTTP/1.1 over loopback for the benchmarks: many connections at once,
each read to its end or to one whole reply (Content-Length or chunked).
Every wait is bounded by the caller's deadline."""

import select
import socket
import time


def request(path, close=True):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n"
            % (path, "Connection: close\r\n" if close else "")).encode()


def connect(port, timeout=10):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def reply_end(data):
    """The length of the first whole reply in `data`, or None while it is
    incomplete. Framed by Content-Length or chunked encoding."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    head = data[:head_end].lower()
    at = head_end + 4
    if b"\r\ntransfer-encoding: chunked" in head:
        while True:
            line_end = data.find(b"\r\n", at)
            if line_end < 0:
                return None
            size = int(data[at:line_end].split(b";")[0], 16)
            at = line_end + 2 + size + 2
            if len(data) < at:
                return None
            if size == 0:
                return at
    marker = head.find(b"\r\ncontent-length:")
    length = int(head[marker + 17:].split(b"\r\n")[0]) if marker >= 0 else 0
    return at + length if len(data) >= at + length else None


def body(reply):
    """The body of the whole reply `reply`, its chunked framing taken off."""
    head_end = reply.index(b"\r\n\r\n") + 4
    if b"\r\ntransfer-encoding: chunked" not in reply[:head_end].lower():
        return reply[head_end:]
    data, at = b"", head_end
    while True:
        line_end = reply.index(b"\r\n", at)
        size = int(reply[at:line_end].split(b";")[0], 16)
        if size == 0:
            return data
        data += reply[line_end + 2:line_end + 2 + size]
        at = line_end + 4 + size


def read_all(socks, deadline, whole_reply=False):
    """Reads every socket to its end (or, with `whole_reply`, to the end of
    its first reply); returns the bytes of each, None where the deadline
    passed first."""
    received = {s: bytearray() for s in socks}
    pending = set(socks)
    poller = select.poll()
    by_fd = {}
    for s in socks:
        s.setblocking(False)
        poller.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        for fd, _ in poller.poll(min(left, 1.0) * 1000):
            s = by_fd[fd]
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            received[s] += chunk
            if not chunk or (whole_reply and reply_end(received[s]) is not None):
                poller.unregister(s)
                pending.discard(s)
    return [bytes(received[s]) if s not in pending else None for s in socks]


def is_full_reply(data, least=200):
    """A 200 reply of more than `least` bytes (a lookup's record)."""
    return data is not None and data.startswith(b"HTTP/1.1 200") and len(data) > least
