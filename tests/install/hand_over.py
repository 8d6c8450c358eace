# hand_over.py KIND PROGRAM [ARG...]: runs PROGRAM with a socket handed over the way a service
# manager hands one over (descriptor 3, LISTEN_PID and LISTEN_FDS), made as KIND says; used to
# show which sockets registryd takes and which it refuses.
#
# With NOTIFY_LISTEN=ADDRESS (a path, or an abstract name written with a leading '@') it also
# binds a datagram socket there, passes ADDRESS as NOTIFY_SOCKET,
# and prints each message received there on standard output from a child process; with
# NOTIFY_SENDER=1 as well, each message after "from PID: ", the pid of the process that sent it.
import os
import socket
import struct
import sys

REGISTRY = "/run/vantle/registry"


def answers(path):
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def unix(kind, address=None, listening=True):
    s = socket.socket(socket.AF_UNIX, kind)
    if address is not None:
        # A file left by an earlier registry or hand-over goes, never one a registry answers on;
        # every uid may connect to the new one, as to the socket unit's.
        if address and not address.startswith("\0") and os.path.exists(address) \
                and not answers(address):
            os.unlink(address)
        s.bind(address)
        if address and not address.startswith("\0"):
            os.chmod(address, 0o666)
    if listening and kind != socket.SOCK_DGRAM:
        s.listen(16)
    return s


def tcp():
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", 5555))
    s.listen(16)
    return s


KINDS = {
    "registry": lambda: [unix(socket.SOCK_STREAM, REGISTRY)],
    "datagram": lambda: [unix(socket.SOCK_DGRAM, REGISTRY)],
    "seqpacket": lambda: [unix(socket.SOCK_SEQPACKET, REGISTRY)],
    "tcp": lambda: [tcp()],
    "other-name": lambda: [unix(socket.SOCK_STREAM, REGISTRY + "2")],
    "abstract": lambda: [unix(socket.SOCK_STREAM, "\0" + REGISTRY)],
    "autobound": lambda: [unix(socket.SOCK_STREAM, "")],
    "path": lambda: [unix(socket.SOCK_STREAM, os.environ["SOCKET_PATH"])],
    "not-listening": lambda: [unix(socket.SOCK_STREAM, REGISTRY, listening=False)],
    "two": lambda: [unix(socket.SOCK_STREAM, REGISTRY), unix(socket.SOCK_STREAM, "\0x")],
    "file": lambda: [open("/dev/null")],
}


def main():
    kind, program = sys.argv[1], sys.argv[2:]
    handed = KINDS[kind]()
    notify = os.environ.pop("NOTIFY_LISTEN", None)
    sender = os.environ.pop("NOTIFY_SENDER", None) == "1"
    if notify:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind("\0" + notify[1:] if notify.startswith("@") else notify)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        if os.fork() == 0:
            listener.settimeout(10)
            try:
                while True:
                    data, ancillary, _, _ = listener.recvmsg(4096, socket.CMSG_SPACE(12))
                    text = data.decode()
                    for level, kind, value in ancillary:
                        if sender and (level, kind) == (socket.SOL_SOCKET, socket.SCM_CREDENTIALS):
                            text = "from %d: %s" % (struct.unpack("3i", value[:12])[0], text)
                    print(text, flush=True)
            except OSError:
                os._exit(0)
        os.environ["NOTIFY_SOCKET"] = notify
        listener.close()
    # Moved out of the way first, so that no socket is already at the number it goes to.
    spare = [os.dup(s.fileno()) for s in handed]
    for s in handed:
        s.close()
    for i, fd in enumerate(spare):
        os.dup2(fd, 3 + i, inheritable=True)
        os.close(fd)
    os.environ["LISTEN_FDS"] = os.environ.get("FORCE_LISTEN_FDS", str(len(handed)))
    os.environ["LISTEN_PID"] = os.environ.get("FORCE_LISTEN_PID", str(os.getpid()))
    os.execv(program[0], program)


main()
