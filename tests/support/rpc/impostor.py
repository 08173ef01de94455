"""Another user's stand-in for the daemon on its port: it answers every BackendRequest call as
the daemon would when all goes well (true), and records every byte that reaches it.

Usage: impostor.py GEN_PY HOST PORT
Listens on HOST:PORT (SO_REUSEADDR), prints "listening" once it does, then for every connection
"accepted" when it takes it and "received HEX" for the bytes of each read, in order.
Connections are served one after the other; it runs until it is killed.
"""

import socket
import sys

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from fw_request import BackendRequest  # noqa: E402


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class RecordingSocket(TSocket.TSocket):
    """An accepted connection that prints what it reads."""

    def __init__(self, connection):
        TSocket.TSocket.__init__(self)
        self.handle = connection

    def read(self, size):
        data = TSocket.TSocket.read(self, size)
        emit("received " + data.hex())
        return data


class AgreesToEverything(object):
    def __getattr__(self, method):
        return lambda *args: None if method == "stop" else True


def main():
    host, port = sys.argv[2], int(sys.argv[3])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, port))
    server.listen(16)
    emit("listening")
    processor = BackendRequest.Processor(AgreesToEverything())
    while True:
        connection, _ = server.accept()
        emit("accepted")
        transport = TTransport.TBufferedTransport(RecordingSocket(connection))
        protocol = TBinaryProtocol.TBinaryProtocol(transport)
        try:
            while True:
                processor.process(protocol, protocol)
        except (TTransport.TTransportException, OSError):
            pass
        finally:
            transport.close()


if __name__ == "__main__":
    main()
