# A member's flood of pipelined requests: COUNT calls of the request service's `stop` (no
# arguments) on one connection to 127.0.0.1:PORT, sent by one thread while the main thread reads
# the answers, so that the daemon never waits on a full socket. Prints "answered N" (the answers
# read whole before the daemon closed the connection, or all of them).
import socket
import struct
import sys
import threading

port, count = int(sys.argv[1]), int(sys.argv[2])
name = b"stop"
# Binary protocol, strict: version and CALL, the name, the sequence number, an empty struct.
call = struct.pack(">iI", -2147418111, len(name)) + name + struct.pack(">i", 0) + b"\x00"
answer = len(call)  # REPLY: the same shape

conn = socket.create_connection(("127.0.0.1", port))
sender = threading.Thread(target=lambda: conn.sendall(call * count), daemon=True)
sender.start()
received = 0
while received < count * answer:
    data = conn.recv(65536)
    if not data:
        break
    received += len(data)
print("answered", received // answer, flush=True)
