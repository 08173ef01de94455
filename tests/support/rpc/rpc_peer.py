"""The tests' independent peer of both RPC services, on Debian's Python Thrift library.

Usage (GEN_PY: the folder of the Python code generated from the service descriptions):
  rpc_peer.py GEN_PY decode           hex messages on stdin, one per line; one view per line
  rpc_peer.py GEN_PY serve SERVICE    serves SERVICE (request|response) on 127.0.0.1, a free
                                      port; prints "port N", then one line per handled call
  rpc_peer.py GEN_PY call SERVICE PORT  calls every method of SERVICE once; one line per result
  rpc_peer.py GEN_PY frontend PORT COMMANDS
                                      a front end of the daemon on 127.0.0.1:PORT: serves
                                      BackendResponse on a free port (prints "port N", then
                                      "callback method(args)" per callback) and runs the
                                      requests read from the file COMMANDS (a pipe), one per
                                      line, printing "result method -> value" or
                                      "result method !> error"

A call is shown as  method(arg, ...)  with records as  Name(field=value, ...)  and lists as
[a, b]; a line's newlines and carriage returns are escaped as \\n and \\r.
"""

import sys

sys.path.insert(0, sys.argv[1])

from thrift.Thrift import TApplicationException, TMessageType, TType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from fw_request import BackendRequest  # noqa: E402
from fw_request.ttypes import OvpnStartArgs, RouteInfo  # noqa: E402
from fw_response import BackendResponse  # noqa: E402

SERVICES = {"request": BackendRequest, "response": BackendResponse}
FALSE_RESULTS = {"disconnectOpenVPN", "removeDNSAddresses"}


def escaped(line):
    return line.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def show(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return "[" + ", ".join(show(v) for v in value) + "]"
    if hasattr(value, "thrift_spec"):
        fields = [spec for spec in value.thrift_spec if spec is not None]
        return "%s(%s)" % (type(value).__name__, ", ".join(
            "%s=%s" % (spec[2], show(getattr(value, spec[2]))) for spec in fields))
    if value is None:
        return "<unset>"
    return str(value)


def emit(line):
    sys.stdout.write(escaped(line) + "\n")
    sys.stdout.flush()


def decode():
    kinds = {TMessageType.CALL: "call", TMessageType.REPLY: "reply",
             TMessageType.EXCEPTION: "exception", TMessageType.ONEWAY: "oneway"}
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        trans = TTransport.TMemoryBuffer(data)
        prot = TBinaryProtocol.TBinaryProtocol(trans, strictRead=True)
        name, mtype, seqid = prot.readMessageBegin()
        if mtype == TMessageType.EXCEPTION:
            body = TApplicationException()
            body.read(prot)
            view = "TApplicationException(type=%d, message=%s)" % (body.type, body.message)
        else:
            service = next(s for s in SERVICES.values() if hasattr(s, name + "_args"))
            suffix = "_args" if mtype in (TMessageType.CALL, TMessageType.ONEWAY) else "_result"
            body = getattr(service, name + suffix)()
            body.read(prot)
            view = show(body)
        prot.readMessageEnd()
        rest = len(data) - trans._buffer.tell()
        emit("%s %s %d %s%s" % (kinds[mtype], name, seqid, view,
                               "" if rest == 0 else " trailing=%d" % rest))


def handle_connection(client, processor):
    """Serves one connection until the peer closes it."""
    trans = TTransport.TBufferedTransport(client)
    prot = TBinaryProtocol.TBinaryProtocol(trans)
    try:
        while True:
            processor.process(prot, prot)
    except TTransport.TTransportException:
        pass
    finally:
        trans.close()


class Recorder(object):
    """Handler of either service: prints each call and answers by FALSE_RESULTS."""

    def __init__(self, service):
        self.service = service

    def __getattr__(self, method):
        result_type = getattr(self.service, method + "_result").thrift_spec

        def handle(*args):
            emit("%s(%s)" % (method, ", ".join(show(a) for a in args)))
            if not result_type:
                return None
            return method not in FALSE_RESULTS
        return handle


def serve(service_name):
    service = SERVICES[service_name]
    processor = service.Processor(Recorder(service))
    server = TSocket.TServerSocket(host="127.0.0.1", port=0)
    server.listen()
    emit("port %d" % server.handle.getsockname()[1])
    while True:
        handle_connection(server.accept(), processor)


REQUEST_CALLS = [
    ("start", (9091, 4294967301)),
    ("stop", ()),
    ("startOpenVPN", (OvpnStartArgs(configText="client\ndev tun\n", isKillSwitch=1,
                                    isForceDNSSetup=-1, isObfsProxy=0,
                                    obfsProxyHost="obfs.example", obfsProxyPort=443,
                                    obfsProxyCert="cert=Zo\u00eb"),)),
    ("connectOpenVPN", ("alice", "s3cret")),
    ("disconnectOpenVPN", ()),
    ("stopOpenVPN", ()),
    ("setRoutes", ([RouteInfo("10.0.0.0", "255.0.0.0", "10.8.0.1", "5"),
                    RouteInfo("0.0.0.0", "128.0.0.0", "10.8.0.1", "")],)),
    ("removeRoutes", ([],)),
    ("setDNSAddresses", ("10.8.0.1,1.1.1.1",)),
    ("removeDNSAddresses", ("",)),
]

RESPONSE_CALLS = [
    ("onOvpnStarted", ()),
    ("onOvpnConnected", ()),
    ("onOvpnDisconnectedOk", ()),
    ("onOvpnTerminated", ()),
    ("onAuthenticationFailed", ()),
    ("onObfsCertError", ()),
    ("onAssignedIP", ("10.8.0.6",)),
    ("onTrafficStats", (-1, 2147483647)),
    ("onOvpnLogs", ("Initialization Sequence Completed\r\n",)),
    ("onOvpnRouteSet", ("dst=10.0.0.0,gw=10.8.0.1,mask=255.0.0.0",)),
    ("onNoHost", ()),
    ("onOvpnDisconnected", ()),
]


def call(service_name, port):
    service = SERVICES[service_name]
    calls = REQUEST_CALLS if service_name == "request" else RESPONSE_CALLS
    trans = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
    client = service.Client(TBinaryProtocol.TBinaryProtocol(trans))
    trans.open()
    try:
        for method, args in calls:
            result = getattr(client, method)(*args)
            emit("%s -> %s" % (method, "void" if result is None else show(result)))
    finally:
        trans.close()


def serve_callbacks(server, processor):
    """Every connection the daemon opens gets a thread of its own, as a front end's would."""
    import threading

    while True:
        threading.Thread(target=handle_connection, args=(server.accept(), processor),
                         daemon=True).start()


def request_client(port):
    """A connection to the daemon, retried while it is still starting."""
    import time
    deadline = time.time() + 10
    while True:
        trans = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
        try:
            trans.open()
            return BackendRequest.Client(TBinaryProtocol.TBinaryProtocol(trans))
        except TTransport.TTransportException:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def route_list(words):
    """RouteInfo records of DEST,MASK,GATEWAY,METRIC words (fields may be empty)."""
    routes = []
    for word in words:
        parts = (word.split(",") + ["", "", "", ""])[:4]
        routes.append(RouteInfo(*parts))
    return routes


def frontend(daemon_port, commands_path):
    """Commands: start | stop | startOpenVPN ARGS_FILE | connectOpenVPN USER PASSWORD |
    disconnectOpenVPN | stopOpenVPN | setRoutes [DEST,MASK,GATEWAY,METRIC...] |
    removeRoutes [ROUTE...] | setDNSAddresses [LIST] | removeDNSAddresses [LIST] (no word: the
    empty text) | startAt PORT PID (start with another port and pid) | hold CALLBACK SECONDS
    (the next CALLBACK is answered SECONDS after it arrived; printed at once, "answered
    CALLBACK" once answered; no request, result "hold -> void") | hold CALLBACK FIFO_PATH (the
    same, answered once a line has been written to the named pipe FIFO_PATH).
    ARGS_FILE holds the fields of OvpnStartArgs as one JSON object."""
    import json
    import os
    import threading

    import time

    holds = {}
    holds_lock = threading.Lock()

    class Callbacks(object):
        def __getattr__(self, method):
            def handle(*args):
                emit("callback %s(%s)" % (method, ", ".join(show(a) for a in args)))
                with holds_lock:
                    seconds = holds.pop(method, None)
                if isinstance(seconds, str):
                    with open(seconds, encoding="utf-8") as release:
                        release.readline()
                    emit("answered %s" % method)
                elif seconds is not None:
                    time.sleep(seconds)
                    emit("answered %s" % method)
            return handle

    processor = BackendResponse.Processor(Callbacks())
    server = TSocket.TServerSocket(host="127.0.0.1", port=0)
    server.listen()
    own_port = server.handle.getsockname()[1]
    emit("port %d" % own_port)
    threading.Thread(target=serve_callbacks, args=(server, processor), daemon=True).start()
    client = None
    with open(commands_path) as commands:
        for line in commands:
            words = line.split()
            if not words:
                continue
            method, args = words[0], words[1:]
            if method == "hold":
                with holds_lock:
                    try:
                        holds[args[0]] = float(args[1])
                    except ValueError:
                        holds[args[0]] = args[1]
                emit("result hold -> void")
                continue
            if method == "start":
                args = [own_port, os.getpid()]
            elif method == "startAt":
                method, args = "start", [int(args[0]), int(args[1])]
            elif method == "startOpenVPN":
                with open(args[0], encoding="utf-8") as start_args:
                    args = [OvpnStartArgs(**json.load(start_args))]
            elif method in ("setRoutes", "removeRoutes"):
                args = [route_list(args)]
            elif method in ("setDNSAddresses", "removeDNSAddresses"):
                args = [args[0] if args else ""]
            try:
                if client is None:
                    client = request_client(daemon_port)
                result = getattr(client, method)(*args)
                emit("result %s -> %s" % (method, "void" if result is None else show(result)))
            except Exception as error:  # noqa: BLE001 - every failure is the test's data
                emit("result %s !> %s" % (method, type(error).__name__))
                client = None


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    command = sys.argv[2]
    if command == "decode":
        decode()
    elif command == "serve":
        serve(sys.argv[3])
    elif command == "call":
        call(sys.argv[3], int(sys.argv[4]))
    elif command == "frontend":
        frontend(int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
