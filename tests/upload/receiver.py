#!/usr/bin/python3
"""A stand-in crash-ingestion service on 127.0.0.1 for the upload tests.

POST /t/<token>/<script>/... answers the n-th request of <token> with the n-th
step of <script> (comma-separated; the last step repeats):
  200, 400, 500 ...   that status
  429r1, 503r1        that status with "Retry-After: 1"
  200s300             wait 300 ms, then answer 200
Every upload that got a 2xx answer is kept as <dir>/received/<token>/<n>-<file
name> with its form fields in <n>-<file name>.fields; requests.log lists every
request, max-concurrency the most requests of the token seen at once.
POST /control/late/<seconds> opens another receiver whose port refuses
connections for that long, and answers with its port.
The receiver ends by itself after --lifetime seconds.
"""
import argparse
import email.parser
import email.policy
import http.server
import os
import socketserver
import sys
import threading
import time
import uuid

lock = threading.Lock()
counts = {}
active = {}
peak = {}


def parse_step(step):
    status, retry_after, delay = step, None, 0.0
    if "s" in status:
        status, ms = status.split("s", 1)
        delay = int(ms) / 1000.0
    if "r" in status:
        status, retry_after = status.split("r", 1)
    return int(status), retry_after, delay


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, format, *args):
        pass

    def answer(self, status, body, retry_after=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        if retry_after is not None:
            self.send_header("Retry-After", retry_after)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        if len(parts) == 3 and parts[0] == "control" and parts[1] == "late":
            port = start_late(float(parts[2]))
            self.answer(200, str(port).encode())
            return
        if len(parts) < 3 or parts[0] != "t":
            self.answer(404, b"unknown path")
            return
        token, script = parts[1], parts[2].split(",")
        with lock:
            n = counts.get(token, 0)
            counts[token] = n + 1
            active[token] = active.get(token, 0) + 1
            peak[token] = max(peak.get(token, 0), active[token])
        try:
            self.serve_upload(token, n, script[min(n, len(script) - 1)], body)
        finally:
            with lock:
                active[token] -= 1

    def serve_upload(self, token, n, step, body):
        status, retry_after, delay = parse_step(step)
        if delay:
            time.sleep(delay)
        folder = os.path.join(self.root, "received", token)
        os.makedirs(folder, exist_ok=True)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
        fields, dump, name = [], None, "none"
        if message.is_multipart():
            for part in message.iter_parts():
                field = part.get_param("name", header="content-disposition")
                if part.get_filename() is not None and field == "upload_file_minidump":
                    dump, name = part.get_payload(decode=True), part.get_filename()
                else:
                    value = part.get_payload(decode=True).decode("utf-8", "replace")
                    fields.append("%s=%s" % (field, value.replace("\\", "\\\\").replace("\n", "\\n")))
        with lock:
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write("%d %d %s %s\n" % (n, status, name, self.headers.get("Content-Type", "")))
            with open(os.path.join(folder, "max-concurrency"), "w") as out:
                out.write(str(peak[token]))
        if 200 <= status < 300 and dump is not None:
            stem = os.path.join(folder, "%d-%s" % (n, name))
            with open(stem, "wb") as out:
                out.write(dump)
            with open(stem + ".fields", "w", encoding="utf-8") as out:
                out.write("\n".join(fields) + "\n")
        self.answer(status, ('{"id":"%s"}' % uuid.uuid4().hex).encode() if status < 300 else b"no thanks",
                    retry_after)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def start_late(seconds):
    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
    server.server_bind()  # bound, not listening: connections are refused
    port = server.server_address[1]

    def later():
        time.sleep(seconds)
        server.server_activate()
        server.serve_forever()

    threading.Thread(target=later, daemon=True).start()
    return port


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--dir", required=True)
    options.add_argument("--lifetime", type=float, default=900)
    args = options.parse_args()
    Handler.root = args.dir
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(os.path.join(args.dir, "pid"), "w") as out:
        out.write(str(os.getpid()))
    with open(os.path.join(args.dir, "port.new"), "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(os.path.join(args.dir, "port.new"), os.path.join(args.dir, "port"))
    time.sleep(args.lifetime)
    sys.exit(0)


if __name__ == "__main__":
    main()
