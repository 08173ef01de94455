"""Another user's forged callbacks on a front end's callback port: the daemon's words, from
someone else's socket.

Usage: callback_forger.py GEN_PY PORT MODE
Calls onOvpnConnected, onAssignedIP("10.254.0.6") and onAuthenticationFailed on 127.0.0.1:PORT.
MODE "answered": one after the other, each waiting for its answer; prints "answered NAME" for
each answered call, or "failed NAME" and stops. MODE "unread": writes the three calls at once
and closes the connection without reading anything; prints "sent".
"""

import sys

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from fw_response import BackendResponse  # noqa: E402

CALLS = [("onOvpnConnected", ()), ("onAssignedIP", ("10.254.0.6",)),
         ("onAuthenticationFailed", ())]


def main():
    port, mode = int(sys.argv[2]), sys.argv[3]
    transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
    client = BackendResponse.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    if mode == "unread":
        for name, args in CALLS:
            getattr(client, "send_" + name)(*args)
        transport.close()
        print("sent", flush=True)
        return
    for name, args in CALLS:
        try:
            getattr(client, name)(*args)
        except (TTransport.TTransportException, OSError):
            print("failed " + name, flush=True)
            return
        print("answered " + name, flush=True)


if __name__ == "__main__":
    main()
