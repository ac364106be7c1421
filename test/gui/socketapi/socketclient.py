#!/usr/bin/python3
"""A socket-API client as a file manager's extension is one: plain text lines over the
GUI program's local socket. The test program that hosts the server runs it with a
scenario and checks its exit code; every failure is printed to stderr.

    socketclient.py <socket> exchange <steps.json>
        Each step {"send": line, "expect": [lines]} sends one line and then reads as
        many lines as expected, skipping folder announcements and view updates unless a
        step expects them. An expected line ending in "*" matches by prefix.
    socketclient.py <socket> push <watched file> <other file> <new file>
        Client A shows the folder of <watched file>, client B that of <other file>;
        <new file> is created next to the watched one: A must get its status push, B
        nothing.
    socketclient.py <socket> connect
        Connects and sends VERSION; exits 3 when the server closes the connection
        without an answer, 0 when it answers.
    socketclient.py <socket> flood <count> [<text>]
        Opens <count> connections at once, sends <text> (no line end) on each, and
        keeps them open: prints "connected <n>" once all are made, then "closed <k>"
        each time the server has closed more of them; ends when its standard input is
        closed.
    socketclient.py <socket> noread <count> <line>
        Sends <line> <count> times and never reads a byte: prints "dropped" once the
        server has closed the connection.
    socketclient.py <socket> burst <clients> <count> <line> <answer>
        Opens <clients> connections; each sends <line> <count> times in one write while
        it reads its answers. Exits 0 once every connection has received <answer> (a
        whole line) <count> times; 1 when the server closes one before.
    socketclient.py <socket> hold <count> <line>
        Sends <line> <count> times, never reads a byte and prints "sent"; then prints
        "dropped" if the server closes the connection; ends when its standard input is
        closed.
    socketclient.py <socket> sendclose <clients> <count> <line> [<last line>]
        One client after the other: each connects, sends <line> <count> times and then
        <last line> in one write and closes at once, reading nothing. Prints "refused <n>" when the server
        closed any of them before it took all their lines; exits 0 when all have sent.
"""
import json
import select
import socket
import sys
import threading

TIMEOUT_S = 120  # a generous bound for a loaded machine; normal runs take milliseconds
SKIPPED = ("REGISTER_PATH:", "UNREGISTER_PATH:", "UPDATE_VIEW:", "STATUS:")


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT_S)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, line):
        self.sock.sendall(line.encode("utf-8") + b"\n")

    def read_line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed by the server")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8")

    def read_until(self, predicate):
        seen = []
        while True:
            line = self.read_line()
            if predicate(line):
                return line, seen
            seen.append(line)


def matches(expected, line):
    if expected.endswith("*"):
        return line.startswith(expected[:-1])
    return line == expected


def is_answer(wanted, line):
    """Whether `line` is the answer a step waits for rather than an announcement or a
    push that happened to come first: same kind of line, and for status lines the same
    path."""
    kind = line.split(":", 1)[0]
    if not wanted.startswith(kind + ":"):
        return False
    if kind == "STATUS":
        return wanted.split(":", 2)[-1] == line.split(":", 2)[-1]
    return True


def fail(message):
    sys.stderr.write("socketclient: " + message + "\n")
    sys.exit(1)


def exchange(path, steps_file):
    with open(steps_file, encoding="utf-8") as f:
        steps = json.load(f)
    client = Client(path)
    for number, step in enumerate(steps):
        client.send(step["send"])
        expected = step["expect"]
        got = []
        while len(got) < len(expected):
            line = client.read_line()
            wanted = expected[len(got)]
            if line.startswith(SKIPPED) and not is_answer(wanted, line):
                continue
            got.append(line)
        if not all(matches(e, g) for e, g in zip(expected, got)):
            fail("step %d (%r):\n expected %s\n      got %s" % (number, step["send"], json.dumps(expected),
                                                             json.dumps(got)))
    # Nothing more may follow for the last request: a VERSION answer must be next.
    client.send("VERSION")
    line, _ = client.read_until(lambda l: not l.startswith(SKIPPED))
    if not line.startswith("VERSION:"):
        fail("unexpected extra line after the last step: %r" % line)


def push(path, watched, other, new_file):
    a = Client(path)
    b = Client(path)
    a.send("RETRIEVE_FILE_STATUS:" + watched)
    a.read_until(lambda l: l.startswith("STATUS:") and l.endswith(":" + watched))
    b.send("RETRIEVE_FILE_STATUS:" + other)
    b.read_until(lambda l: l.startswith("STATUS:") and l.endswith(":" + other))
    with open(new_file, "w", encoding="utf-8") as f:
        f.write("new")
    a.read_until(lambda l: l.startswith("STATUS:") and l.endswith(":" + new_file))
    # The push to A has been written; one to B would have been written with it.
    b.send("VERSION")
    line, seen = b.read_until(lambda l: l.startswith("VERSION:"))
    leaked = [l for l in seen if l.endswith(":" + new_file)]
    if leaked:
        fail("a client that never showed the folder got %r" % leaked)


def connect_only(path):
    try:
        client = Client(path)
        client.send("VERSION")
        line = client.read_line()
    except (EOFError, ConnectionResetError, BrokenPipeError):
        sys.exit(3)
    sys.exit(0 if line.startswith("VERSION:") else 1)


def flood(path, count, text=""):
    clients = [Client(path) for _ in range(count)]
    for c in clients:
        c.sock.sendall(text.encode("utf-8"))
    print("connected %d" % len(clients), flush=True)
    open_socks = {c.sock for c in clients}
    closed = 0
    while True:
        readable, _, _ = select.select(list(open_socks) + [sys.stdin], [], [], TIMEOUT_S)
        if not readable:
            fail("nothing happened for %d s" % TIMEOUT_S)
        if sys.stdin in readable and not sys.stdin.buffer.read1(4096):
            return
        for sock in readable:
            if sock is sys.stdin:
                continue
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                open_socks.discard(sock)
                closed += 1
                print("closed %d" % closed, flush=True)


def noread(path, count, line):
    client = Client(path)
    client.sock.settimeout(None)  # the server decides how long this takes
    try:
        client.sock.sendall((line + "\n").encode("utf-8") * count)
        # Told without reading: the peer's end is shut.
        waiter = select.poll()
        waiter.register(client.sock, select.POLLRDHUP)
        if not waiter.poll(TIMEOUT_S * 1000):
            fail("the server kept a client that never reads")
    except (BrokenPipeError, ConnectionResetError):
        pass
    print("dropped", flush=True)


def hold(path, count, line):
    client = Client(path)
    client.sock.settimeout(None)  # the server decides how long this takes
    try:
        client.sock.sendall((line + "\n").encode("utf-8") * count)
    except (BrokenPipeError, ConnectionResetError):
        pass
    print("sent", flush=True)
    waiter = select.poll()
    waiter.register(client.sock, select.POLLRDHUP)
    waiter.register(sys.stdin, select.POLLIN)
    told = False
    while True:
        for fd, _ in waiter.poll(TIMEOUT_S * 1000):
            if fd == sys.stdin.fileno():
                if not sys.stdin.buffer.read1(4096):
                    return
            elif not told:
                print("dropped", flush=True)
                told = True
                waiter.unregister(client.sock)


def burst(path, clients, count, line, answer):
    socks = [Client(path).sock for _ in range(clients)]
    payload = (line + "\n").encode("utf-8") * count
    wanted = answer.encode("utf-8")
    senders = []
    for sock in socks:
        sock.settimeout(None)  # the server decides how fast it reads
        sender = threading.Thread(target=sock.sendall, args=(payload,), daemon=True)
        sender.start()
        senders.append(sender)
    pending = {sock: b"" for sock in socks}
    answered = {sock: 0 for sock in socks}
    while any(n < count for n in answered.values()):
        readable, _, _ = select.select(list(pending), [], [], TIMEOUT_S)
        if not readable:
            fail("nothing happened for %d s" % TIMEOUT_S)
        for sock in readable:
            try:
                data = sock.recv(1 << 20)
            except ConnectionResetError:
                data = b""
            if not data:
                fail("dropped after %d of %d answers" % (answered[sock], count))
            lines = (pending[sock] + data).split(b"\n")
            pending[sock] = lines.pop()
            answered[sock] += sum(1 for l in lines if l == wanted)
    print("answered %d" % sum(answered.values()), flush=True)


def sendclose(path, clients, count, line, last=None):
    payload = (line + "\n").encode("utf-8") * count
    if last is not None:
        payload += (last + "\n").encode("utf-8")
    refused = 0
    for _ in range(clients):
        client = Client(path)
        try:
            client.sock.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            refused += 1
        client.sock.close()
    if refused:
        print("refused %d" % refused, flush=True)


def main():
    path, scenario = sys.argv[1], sys.argv[2]
    if scenario == "exchange":
        exchange(path, sys.argv[3])
    elif scenario == "push":
        push(path, *sys.argv[3:6])
    elif scenario == "connect":
        connect_only(path)
    elif scenario == "flood":
        flood(path, int(sys.argv[3]), *sys.argv[4:5])
    elif scenario == "noread":
        noread(path, int(sys.argv[3]), sys.argv[4])
    elif scenario == "burst":
        burst(path, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    elif scenario == "sendclose":
        sendclose(path, int(sys.argv[3]), int(sys.argv[4]), *sys.argv[5:7])
    elif scenario == "hold":
        hold(path, int(sys.argv[3]), sys.argv[4])
    else:
        fail("unknown scenario " + scenario)


if __name__ == "__main__":
    main()
