"""A minimal front end of the quillon daemon: one whole session, told as it goes.

Usage: example_front_end.py GEN_PY DAEMON_PORT CONFIG_FILE USER PASSWORD
(GEN_PY: the Python code generated from common/request and common/response, build/common/gen-py
after `cmake --build build --target quillon_rpc_py`, which scripts/run.sh also builds)
Exit status 0 once a whole session has run, 1 as soon as anything refused or failed.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

from thrift.Thrift import TException  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.server import TServer  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from fw_request import BackendRequest  # noqa: E402
from fw_request.ttypes import OvpnStartArgs  # noqa: E402
from fw_response import BackendResponse  # noqa: E402


def say(text):
    print(text, flush=True)


class Callbacks(object):
    """BackendResponse. Each call must be answered within 10 s, or the daemon gives it up."""

    def __init__(self):
        self.tunnel_up = threading.Event()
        self.failed = threading.Event()
        self.settled = threading.Event()  # either of the two

    def onOvpnStarted(self):
        say("OpenVPN started")

    def onOvpnConnected(self):
        say("management link up")

    def onAssignedIP(self, ipAddress):
        say("tunnel up: " + ipAddress)
        self.tunnel_up.set()
        self.settled.set()

    def onAuthenticationFailed(self):
        say("user name or password refused")
        self.failed.set()
        self.settled.set()

    def onNoHost(self):
        say("server not found")
        self.failed.set()
        self.settled.set()

    def onOvpnDisconnectedOk(self):
        say("management link closed")

    def onOvpnTerminated(self):
        say("OpenVPN ended")
        self.failed.set()
        self.settled.set()

    def onOvpnDisconnected(self):
        say("connection lost, OpenVPN tries again")

    def onObfsCertError(self):
        say("obfs4 proxy ended")

    def onTrafficStats(self, bytesIn, bytesOut):
        pass

    def onOvpnLogs(self, message):
        pass

    def onOvpnRouteSet(self, routeDetails):
        pass


def held_by_root(connection, wait=0.0):
    """True when the kernel says a process of root holds the far end of the connected IPv4
    socket `connection`, as the daemon asks about its callers: the row of /proc/net/tcp (this
    network namespace) whose local address is the connection's peer and whose remote address is
    the connection's own has uid 0 (eighth column) and an inode (tenth column; 0 while no process
    holds the socket, before it is accepted or once it is closed, and the kernel may then show
    uid 0 whoever's it is). Such a row is looked for again for up to `wait` seconds."""
    def row_address(address):  # as the table writes it: 127.0.0.1:9090 is 0100007F:2382
        host, port = address
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(host))[0], port)
    ends = [row_address(connection.getpeername()), row_address(connection.getsockname())]
    deadline = time.monotonic() + wait
    while True:
        with open("/proc/net/tcp") as table:
            rows = [row for row in (line.split() for line in table) if row[1:3] == ends]
        held = [row for row in rows if row[9] != "0"]
        if held or not rows or time.monotonic() >= deadline:
            return len(held) > 0 and all(row[7] == "0" for row in held)
        time.sleep(0.01)


def closed_by_peer(connection):
    """True when the far end has closed the connected socket `connection` (it reads as ended,
    or was reset), looked at without waiting."""
    try:
        return connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def reached(connection, wait):
    """What the connected socket `connection` to the daemon's port reached, looked at for up to
    `wait` seconds: "daemon" once the kernel says root holds its far end (held_by_root), "closed"
    once the far end has closed it before anything was sent (the daemon closes at once the
    connection of a user it does not serve; the closed socket then has no inode, and may show as
    root's), "other" when neither came (another user's program listens on the port)."""
    deadline = time.monotonic() + wait
    while True:
        if closed_by_peer(connection):
            return "closed"
        if held_by_root(connection):
            return "daemon"
        if time.monotonic() >= deadline:
            return "other"
        time.sleep(0.01)


NOT_SERVED = ("the daemon closed the connection before answering: it does not serve this user "
              "(run the front end as root or as a member of the daemon's group; zavo.log says "
              "\"Refused a request connection of uid N\"), or it was ending with its previous "
              "front end: try again in a moment")


class ListeningSocket(TSocket.TServerSocket):
    """Listens at once on a free port, so the port is known before `start`. Any local user can
    connect to it: only connections from root (the daemon) are served."""

    def __init__(self):
        TSocket.TServerSocket.__init__(self, host="127.0.0.1", port=0)
        TSocket.TServerSocket.listen(self)
        self.port = self.handle.getsockname()[1]

    def listen(self):
        pass

    def accept(self):
        while True:
            client = TSocket.TServerSocket.accept(self)
            if client is not None and held_by_root(client.handle):
                return client
            if client is not None:
                client.close()  # before a byte of it is read
                say("dropped a callback connection that is not the daemon's")


def main():
    daemon_port, config_file, user, password = sys.argv[2:6]
    callbacks = Callbacks()
    # Serve the callbacks before `start`, one thread per connection: they also come while a
    # request of ours still waits (onOvpnDisconnectedOk during disconnectOpenVPN).
    listening = ListeningSocket()
    server = TServer.TThreadedServer(
        BackendResponse.Processor(callbacks), listening, TTransport.TBufferedTransportFactory(),
        TBinaryProtocol.TBinaryProtocolFactory(), daemon=True)
    threading.Thread(target=server.serve, daemon=True).start()

    connection = TSocket.TSocket("127.0.0.1", int(daemon_port))
    transport = TTransport.TBufferedTransport(connection)
    daemon = BackendRequest.Client(TBinaryProtocol.TBinaryProtocol(transport))
    try:
        transport.open()
    except TException as error:
        say("nothing listens on 127.0.0.1:%s: is the daemon running? (%s)" % (daemon_port, error))
        return 1
    # Any local user can listen on the port while no daemon does: send nothing (the
    # configuration holds the private key) unless the kernel says root holds the other end
    # (waiting a moment for the daemon to accept the connection).
    found = reached(connection.handle, wait=5)
    if found == "closed":
        say(NOT_SERVED)
        return 1
    if found != "daemon":
        say("127.0.0.1:%s is not the daemon's: its listener is not root's; nothing sent"
            % daemon_port)
        return 1
    answered = []  # the requests the daemon has answered
    try:
        return session(daemon, listening.port, callbacks, config_file, user, password, answered)
    except TException as error:
        # The connection ended, or a request failed (disconnectOpenVPN when its callback
        # failed): told, never a traceback.
        if not answered:
            say(NOT_SERVED)
        else:
            say("the daemon's connection failed after %s: %s (see zavo.log)"
                % (answered[-1], str(error) or type(error).__name__))
        return 1
    finally:
        transport.close()


def session(daemon, port, callbacks, config_file, user, password, answered):
    if not daemon.start(port, os.getpid()):
        say("the daemon refused start (see zavo.log)")
        return 1
    answered.append("start")
    with open(config_file) as config:
        started = daemon.startOpenVPN(OvpnStartArgs(configText=config.read()))
    if not started:
        say("OpenVPN not started (see zavo.log)")
        return 1
    answered.append("startOpenVPN")
    daemon.connectOpenVPN(user, password)
    answered.append("connectOpenVPN")
    # Whichever comes first: the tunnel, or a failure (a wrong password ends the wait at once).
    callbacks.settled.wait(60)
    up = callbacks.tunnel_up.is_set() and not callbacks.failed.is_set()
    if up:
        daemon.disconnectOpenVPN()  # onOvpnDisconnectedOk has come when this returns
        answered.append("disconnectOpenVPN")
    daemon.stopOpenVPN()  # the network is back, OpenVPN has ended, no more of its callbacks
    answered.append("stopOpenVPN")
    daemon.stop()
    say("session done" if up else "no tunnel")
    return 0 if up else 1


if __name__ == "__main__":
    sys.exit(main())
