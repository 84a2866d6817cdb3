#!/usr/bin/python3
"""A relay for FTP control connections, for the benchmarks.

Listens on a free loopback port (printed as "PORT <n>" on standard output), relays every
control connection to 127.0.0.1:<upstream>, holds back every server reply by --delay-ms
milliseconds (as a server that far away would), and counts the command lines clients send.
Data connections do not pass here: passive replies name the server's own port, so only the
control traffic is slowed, as on a real distance the data would be too, but transfers of a few
kilobytes are dominated by the round trips of their commands.

Each line written to standard input is answered with "COUNT <n>" (commands so far) after
"reset" zeroes the count; end of input ends the relay.

Usage: control_relay.py --upstream PORT [--delay-ms MS]
"""
import argparse
import socket
import sys
import threading
import time

lock = threading.Lock()
commands = 0


def pump_commands(client, server):
    global commands
    pending = b""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            pending += data
            lines = pending.count(b"\n")
            if lines:
                with lock:
                    commands += lines
                pending = pending[pending.rfind(b"\n") + 1:]
            server.sendall(data)
    except OSError:
        pass
    finally:
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def pump_replies(server, client, delay):
    # Each chunk of replies leaves `delay` seconds after it arrived, in order: the latency of a
    # path, not a limit on its rate.
    queue = []
    cond = threading.Condition()
    done = [False]

    def sender():
        while True:
            with cond:
                while not queue and not done[0]:
                    cond.wait()
                if not queue:
                    break
                due, data = queue.pop(0)
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                client.sendall(data)
            except OSError:
                break
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            with cond:
                queue.append((time.monotonic() + delay, data))
                cond.notify()
    except OSError:
        pass
    finally:
        with cond:
            done[0] = True
            cond.notify()
        thread.join()


def serve(listener, upstream, delay):
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server = socket.create_connection(("127.0.0.1", upstream))
        server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        up = threading.Thread(target=pump_commands, args=(client, server), daemon=True)
        down = threading.Thread(target=pump_replies, args=(server, client, delay), daemon=True)
        up.start()
        down.start()


def main():
    global commands
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=serve, args=(listener, args.upstream, args.delay_ms / 1000.0),
                     daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        if line.strip() == "reset":
            with lock:
                commands = 0
        with lock:
            print("COUNT %d" % commands, flush=True)


if __name__ == "__main__":
    main()
