"""A listener that plays someone else's process on a loopback port.

Usage: eavesdropper.py HOST PORT
Listens on HOST:PORT (SO_REUSEADDR), prints "listening" once it does, then for every
connection "accepted" when it takes it and "received N" for every N bytes that arrive on it.
Connections are served one after the other; it runs until it is killed.
"""

import socket
import sys


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, port))
    server.listen(16)
    emit("listening")
    while True:
        connection, _ = server.accept()
        emit("accepted")
        with connection:
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                emit("received %d" % len(data))


if __name__ == "__main__":
    main()
