#!/usr/bin/python3
"""A stand-in crash-ingestion service on 127.0.0.1 for the upload tests.

POST /t/<token>/<script>/... answers the n-th request of <token> with the n-th
step of <script> (comma-separated; the last step repeats): a status, then
any of these marks:
  429r1, 503r1        "Retry-After: 1"
  429d2               "Retry-After: <the HTTP date 2 s from now>"
  200s300             wait 300 ms, then answer
  429l60, 429l60-error.attachment
                      "X-Sentry-Rate-Limits: 60::organization" or
                      "60:error;attachment:organization"
  400e                the error text echoes the request line (with its key)
  200m5000            answer 413 instead when the body is over 5000 bytes
  200h150, 200b150    send the status line and headers (h), or the body (b),
                      one byte every 150 ms, padded to at least 200 bytes, so
                      that each read gets a byte in time but the whole takes
                      at least 30 s
or "hang": read the request and never answer. A 3xx answer has "Location:
http://127.0.0.1:1/elsewhere".
A 2xx answer gives an event id the way the path's service does: with
/bugsnag/ in the path in the Bugsnag-Event-ID header, with /backtrace/ as
"_rxid" of a JSON body, with /minidump/ (Sentry) as the plain-text body, else
as "id" of a JSON body; a sentry[event_id] field is taken as the id. A dump
part that is gzip-compressed is kept decompressed.
Every upload that got a 2xx answer is kept as <dir>/received/<token>/<n>-<file
name> with its form fields in <n>-<file name>.fields and its further file parts
(attachments) as <n>-<file name>.file-<i>, listed in <n>-<file name>.files as
"<field> <file name> <bytes>", one line each, in their order; requests.log lists every
request as "<n> <status> <file name> body=<bytes> part=gzip|raw event=<id>
<content type>", max-concurrency the most requests of the token seen at once,
trickle.log "<n> <seconds>" how long each trickled answer was sent for (until
its end or until the uploader closed the connection).
POST /control/late/<seconds> opens another receiver whose port refuses
connections for that long, and answers with its port.
The receiver ends by itself after --lifetime seconds.
"""
import argparse
import email.parser
import email.policy
import email.utils
import gzip
import http.server
import re
import os
import socket
import socketserver
import sys
import threading
import time
import uuid

lock = threading.Lock()
counts = {}
active = {}
peak = {}
TRICKLED_BYTES = 200


class Step:
    def __init__(self, text):
        self.hang = text == "hang"
        self.status, self.retry_after, self.delay = 0, None, 0.0
        self.rate_limits, self.echo, self.max_body = None, False, None
        self.trickle_head, self.trickle_body = None, None
        if self.hang:
            return
        match = re.match(r"^(\d+)(.*)$", text)
        self.status = int(match.group(1))
        for mark, number, limits, echo in re.findall(r"([rdsmhb])(\d+)|l(\d+(?:-[a-z.]+)?)|(e)", match.group(2)):
            if mark == "h":
                self.trickle_head = int(number) / 1000.0
            elif mark == "b":
                self.trickle_body = int(number) / 1000.0
            elif mark == "r":
                self.retry_after = number
            elif mark == "d":
                self.retry_after = email.utils.formatdate(time.time() + int(number), usegmt=True)
            elif mark == "s":
                self.delay = int(number) / 1000.0
            elif mark == "m":
                self.max_body = int(number)
            elif limits:
                seconds, _, categories = limits.partition("-")
                self.rate_limits = "%s:%s:organization" % (seconds, categories.replace(".", ";"))
            elif echo:
                self.echo = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    # As a real service's server does: an answer's head and body go out at
    # once, not the body after the peer's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def answer(self, status, body, headers=(), step=None):
        if step is not None and (step.trickle_head or step.trickle_body):
            self.trickle(status, body, headers, step)
            return
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def trickle(self, status, body, headers, step):
        if step.trickle_body:
            body += b" " * max(0, TRICKLED_BYTES - len(body))
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("",))[0]),
                 "Content-Type: text/plain", "Content-Length: %d" % len(body)]
        lines += ["%s: %s" % header for header in headers]
        head = ("\r\n".join(lines) + "\r\n").encode()
        if step.trickle_head:
            head += b"X-Padding: " + b"p" * max(0, TRICKLED_BYTES - len(head)) + b"\r\n"
        head += b"\r\n"
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.close_connection = True
        try:
            for data, pause in ((head, step.trickle_head), (body, step.trickle_body)):
                if not pause:
                    self.wfile.write(data)
                    continue
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    time.sleep(pause)
        except OSError:
            pass  # the uploader gave up and closed the connection
        with lock:
            with open(os.path.join(self.root, "received", self.token, "trickle.log"), "a") as log:
                log.write("%d %.3f\n" % (self.number, time.time() - self.started))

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

    def serve_upload(self, token, n, text, body):
        self.token, self.number, self.started = token, n, time.time()
        step = Step(text)
        if step.hang:
            time.sleep(3600)
            return
        if step.delay:
            time.sleep(step.delay)
        status = step.status
        if step.max_body is not None and len(body) > step.max_body:
            status = 413
        folder = os.path.join(self.root, "received", token)
        os.makedirs(folder, exist_ok=True)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
        fields, dump, name, packing, event = [], None, "none", "raw", uuid.uuid4().hex
        files = []
        if message.is_multipart():
            for part in message.iter_parts():
                field = part.get_param("name", header="content-disposition")
                if part.get_filename() is not None and field == "upload_file_minidump":
                    dump, name = part.get_payload(decode=True), part.get_filename()
                    if dump[:2] == b"\x1f\x8b":
                        dump, packing = gzip.decompress(dump), "gzip"
                elif part.get_filename() is not None:
                    files.append((field, part.get_filename(), part.get_payload(decode=True)))
                else:
                    value = part.get_payload(decode=True).decode("utf-8", "replace")
                    if field == "sentry[event_id]":
                        event = value
                    fields.append("%s=%s" % (field, value.replace("\\", "\\\\").replace("\n", "\\n")))
        with lock:
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write("%d %d %s body=%d part=%s event=%s %s\n" % (
                    n, status, name, len(body), packing, event, self.headers.get("Content-Type", "")))
            with open(os.path.join(folder, "max-concurrency"), "w") as out:
                out.write(str(peak[token]))
        if 200 <= status < 300 and dump is not None:
            stem = os.path.join(folder, "%d-%s" % (n, name))
            with open(stem, "wb") as out:
                out.write(dump)
            with open(stem + ".fields", "w", encoding="utf-8") as out:
                out.write("\n".join(fields) + "\n")
            with open(stem + ".files", "w", encoding="utf-8") as out:
                for i, (field, filename, data) in enumerate(files):
                    with open("%s.file-%d" % (stem, i), "wb") as kept:
                        kept.write(data)
                    out.write("%s %s %d\n" % (field, filename, len(data)))
        headers = []
        if step.retry_after is not None:
            headers.append(("Retry-After", step.retry_after))
        if step.rate_limits is not None:
            headers.append(("X-Sentry-Rate-Limits", step.rate_limits))
        if 300 <= status < 400:
            headers.append(("Location", "http://127.0.0.1:1/elsewhere"))
        if status >= 300:
            reply = ("no thanks: " + self.requestline).encode() if step.echo else b"no thanks"
        elif "/bugsnag/" in self.path:
            reply = b"OK"
            headers.append(("Bugsnag-Event-ID", event))
        elif "/backtrace/" in self.path:
            reply = ('{"response":"ok","_rxid":"%s"}' % event).encode()
        elif "/minidump/" in self.path:
            reply = event.encode()
        else:
            reply = ('{"id":"%s"}' % event).encode()
        self.answer(status, reply, headers, step)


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
