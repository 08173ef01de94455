"""Stand-in for the obfs4 client proxy that the daemon starts as "shapeshifter-dispatcher".

Installed into a copy of the daemon's run directory as that program, with two lines put before
this text:
  MODE = "forward" or "record"
  CONTROL = "<a directory the test reads and writes>"

forward: accepts exactly the daemon's command line (any other: a message on standard error and
  exit status 2), runs Debian's obfs4proxy as a managed pluggable-transport client, listens on
  127.0.0.1:1443 and forwards each connection through obfs4proxy's SOCKS5 port, with the
  certificate of the options text, to the -target. Writes obfs4proxy's pid to CONTROL/obfs4proxy.pid.
  obfs4proxy ends when this program ends (its standard input closes).
record: listens on 127.0.0.1:1443 as the proxy does, writes its arguments, NUL-separated, to
  CONTROL/args-PID, appends "PID\\n" to CONTROL/starts, then waits until CONTROL/exit-PID exists
  and exits with the number it holds.
Both exit with status 1 when another socket holds 127.0.0.1:1443.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

LISTEN = ("127.0.0.1", 1443)
FIXED = {1: "-transparent", 2: "-client", 3: "-state", 5: "-target", 7: "-transports",
         8: "obfs4", 9: "-options", 11: "-logLevel", 12: "DEBUG", 13: "-enableLogging",
         14: "-proxylistenaddr", 15: "%s:%d" % LISTEN}
OPTIONS = re.compile(r'\{"cert": "([A-Za-z0-9+/=]+)", "iat-mode": "1"\}\Z')


def refuse(reason):
    sys.stderr.write("shapeshifter-dispatcher stand-in: refused command line: %s\n%r\n"
                     % (reason, sys.argv))
    sys.exit(2)


def parse(argv):
    """The state directory, target host, target port and certificate of the command line."""
    if len(argv) != 16:
        refuse("%d elements, not 16" % len(argv))
    if os.path.basename(argv[0]) != "shapeshifter-dispatcher":
        refuse("program name")
    for index, text in FIXED.items():
        if argv[index] != text:
            refuse("argument %d is not %s" % (index, text))
    if argv[4] != os.path.join(os.path.dirname(argv[0]), "state"):
        refuse("state directory")
    host, colon, port = argv[6].rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        refuse("target")
    options = OPTIONS.match(argv[10])
    if not options:
        refuse("options text")
    return argv[4], host, int(port), options.group(1)


def receive(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("SOCKS5 peer closed")
        data += chunk
    return data


def socks_connect(socks_port, host, port, transport_args):
    """A connection through obfs4proxy's SOCKS5 port to host:port; the transport's arguments
    travel as user name (and password when longer than 255 bytes)."""
    sock = socket.create_connection(("127.0.0.1", socks_port))
    sock.sendall(b"\x05\x01\x02")
    if receive(sock, 2) != b"\x05\x02":
        raise ConnectionError("SOCKS5 refused user name authentication")
    args = transport_args.encode()
    user, password = args[:255], args[255:] or b"\x00"
    sock.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
    if receive(sock, 2)[1] != 0:
        raise ConnectionError("SOCKS5 refused the transport arguments")
    try:
        address = b"\x01" + socket.inet_aton(host)
    except OSError:
        address = b"\x03" + bytes([len(host)]) + host.encode()
    sock.sendall(b"\x05\x01\x00" + address + struct.pack(">H", port))
    reply = receive(sock, 4)
    if reply[1] != 0:
        raise ConnectionError("SOCKS5 CONNECT failed with %d" % reply[1])
    kind = reply[3]
    receive(sock, {1: 4, 4: 16}.get(kind) or receive(sock, 1)[0])
    receive(sock, 2)
    return sock


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def relay(client, socks_port, host, port, transport_args):
    try:
        upstream = socks_connect(socks_port, host, port, transport_args)
    except (OSError, ConnectionError) as error:
        sys.stderr.write("shapeshifter-dispatcher stand-in: %s\n" % error)
        client.close()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def start_obfs4proxy(state):
    env = dict(os.environ, TOR_PT_MANAGED_TRANSPORT_VER="1", TOR_PT_CLIENT_TRANSPORTS="obfs4",
               TOR_PT_STATE_LOCATION=state, TOR_PT_EXIT_ON_STDIN_CLOSE="1")
    child = subprocess.Popen(["obfs4proxy", "-enableLogging", "-logLevel", "DEBUG"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    with open(os.path.join(CONTROL, "obfs4proxy.pid"), "w") as pid_file:  # noqa: F821
        pid_file.write(str(child.pid))
    socks_port = None
    for line in child.stdout:
        sys.stderr.write("obfs4proxy: " + line)
        words = line.split()
        if words[:3] == ["CMETHOD", "obfs4", "socks5"]:
            socks_port = int(words[3].rpartition(":")[2])
        elif words[:1] in (["CMETHODS"], ["CMETHOD-ERROR"], ["ENV-ERROR"], ["VERSION-ERROR"]):
            break
    if socks_port is None:
        refuse("obfs4proxy offers no obfs4 client")
    threading.Thread(target=lambda: [sys.stderr.write("obfs4proxy: " + line)
                                     for line in child.stdout], daemon=True).start()
    return child, socks_port


def listen():
    """The proxy's listener on 127.0.0.1:1443; exit status 1 when the port is held."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(LISTEN)
        listener.listen(8)
    except OSError as error:
        sys.stderr.write("shapeshifter-dispatcher stand-in: cannot listen: %s\n" % error)
        sys.exit(1)
    return listener


def forward():
    state, host, port, cert = parse(sys.argv)
    listener = listen()
    child, socks_port = start_obfs4proxy(state)
    signal.signal(signal.SIGTERM, lambda *_: (child.kill(), os._exit(0)))
    transport_args = "cert=%s;iat-mode=1" % cert
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, socks_port, host, port, transport_args),
                         daemon=True).start()


def record():
    listener = listen()  # noqa: F841 (held until the exit)
    pid = os.getpid()
    args_path = os.path.join(CONTROL, "args-%d" % pid)  # noqa: F821
    with open(args_path + ".part", "wb") as args_file:
        args_file.write(b"\0".join(os.fsencode(a) for a in sys.argv))
    os.rename(args_path + ".part", args_path)
    with open(os.path.join(CONTROL, "starts"), "a") as starts:  # noqa: F821
        starts.write("%d\n" % pid)
    exit_path = os.path.join(CONTROL, "exit-%d" % pid)  # noqa: F821
    while not os.path.exists(exit_path):
        time.sleep(0.05)
    with open(exit_path) as code:
        sys.exit(int(code.read().strip() or "0"))


if MODE == "forward":  # noqa: F821
    forward()
else:
    record()
