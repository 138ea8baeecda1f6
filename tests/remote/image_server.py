#!/usr/bin/env python3
"""A small HTTP file server for the download tests, on 127.0.0.1 and a port
of the system's choosing (printed as the first line on standard output).

    image_server.py FOLDER [CERTIFICATE]

Serves the files of FOLDER with ETag, Last-Modified, Content-Length, byte
ranges (Range, If-Range) and conditional requests (If-None-Match,
If-Modified-Since: 304); over https with CERTIFICATE (a PEM file holding
the certificate and its key). FOLDER/_rules.json, read afresh for every
request, injects faults per file name:

    {"x.img.xz": {"drop_after": 4194304,   # send this many bytes, then close
                  "drops": 1,              # ... for this many requests (1)
                  "no_ranges": true,       # no Accept-Ranges; Range ignored
                  "etag_changes": true,    # after the first request, a new ETag
                  "stall_after": 65536,    # send this many bytes, then nothing
                                           # (FOLDER/_stalled is made then)
                  "status": 500,           # answer with this status, no file
                  "chunked": true,         # bodies chunked, no Content-Length
                  "content_length": ["1e6"],  # these Content-Length headers
                  "content_range": "bytes 5-0/0",  # a ranged answer's, as given
                  "range_body": 101,       # ... and its body's size: the file
                                           # from the range's start, then 0x55
                  "redirect": "http://...",  # answer 302 to this address
                  "trickle_after": 512,    # send this many bytes, then one byte
                  "trickle_seconds": 0.3}} # every this long (0.3), until the
                                           # client leaves (FOLDER/_trickling
                                           # is made then)

A name in the request is decoded ("/my%20disk.img" is the file "my disk.img").

Every request is appended to FOLDER/_requests.log as one line:
"GET /x.img.xz bytes=123-" (the Range header, or "-"), with " conditional"
after it for a request with If-None-Match or If-Modified-Since; and to
FOLDER/_authorizations.log as "/x.img.xz VALUE", its Authorization header
("-" without).
"""
import hashlib
import http.server
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

FOLDER = os.path.abspath(sys.argv[1])
LOCK = threading.Lock()
SEEN = {}  # requests per file name so far


def rules_for(name):
    try:
        with open(os.path.join(FOLDER, "_rules.json")) as f:
            return json.load(f).get(name, {})
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        name = urllib.parse.unquote(self.path.split("?")[0].lstrip("/"))
        with LOCK:
            with open(os.path.join(FOLDER, "_requests.log"), "a") as log:
                conditional = "If-None-Match" in self.headers or "If-Modified-Since" in self.headers
                log.write("GET /%s %s%s\n" % (name, self.headers.get("Range", "-"),
                                               " conditional" if conditional else ""))
            with open(os.path.join(FOLDER, "_authorizations.log"), "a") as log:
                log.write("/%s %s\n" % (name, self.headers.get("Authorization", "-")))
            count = SEEN.get(name, 0)
            SEEN[name] = count + 1
        rules = rules_for(name)
        path = os.path.join(FOLDER, name)
        if "status" in rules:
            return self.answer(int(rules["status"]))
        if "redirect" in rules:
            return self.answer(302, rules["redirect"])
        if "/" in name or name.startswith("_") or not os.path.isfile(path):
            return self.answer(404)

        size = os.path.getsize(path)
        mtime = os.path.getmtime(path)
        etag = '"%s"' % hashlib.sha1(("%s %d %f" % (name, size, mtime)).encode()).hexdigest()[:16]
        if rules.get("etag_changes") and count > 0:
            etag = '"changed-%d"' % count
        modified = self.date_time_string(int(mtime))
        ranges = not rules.get("no_ranges")

        none_match = self.headers.get("If-None-Match")
        since = self.headers.get("If-Modified-Since")
        if (none_match is not None and none_match == etag) or (none_match is None and since == modified):
            self.send_response(304)
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", modified)
            self.end_headers()
            return

        start, end = 0, size - 1
        partial = False
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if ranges and wanted and wanted.startswith("bytes=") and (if_range is None or if_range in (etag, modified)):
            first, _, last = wanted[6:].partition("-")
            start = int(first)
            if last:
                end = min(int(last), size - 1)
            if start >= size:
                return self.answer(416)
            partial = True

        length = end - start + 1
        if partial and "range_body" in rules:
            length = int(rules["range_body"])
        chunked = rules.get("chunked", False)
        self.send_response(206 if partial else 200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        for value in rules.get("content_length", [] if chunked else [str(length)]):
            self.send_header("Content-Length", value)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if ranges:
            self.send_header("Accept-Ranges", "bytes")
        if partial:
            self.send_header("Content-Range", rules.get("content_range", "bytes %d-%d/%d" % (start, end, size)))
        self.end_headers()

        drop = rules.get("drop_after") if count < rules.get("drops", 1) else None
        if "trickle_after" in rules:
            return self.trickle(path, start, length, int(rules["trickle_after"]),
                                float(rules.get("trickle_seconds", 0.3)))
        stall = rules.get("stall_after") if count == 0 else None
        sent = 0
        with open(path, "rb") as f:
            f.seek(start)
            left = length
            while left > 0:
                piece = f.read(min(65536, left))
                if not piece:
                    piece = b"\x55" * min(65536, left)
                limit = drop if drop is not None else stall
                if limit is not None and sent + len(piece) > limit:
                    piece = piece[: max(0, limit - sent)]
                try:
                    if chunked and piece:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    elif not chunked:
                        self.wfile.write(piece)
                    self.wfile.flush()
                except OSError:
                    return
                sent += len(piece)
                left -= len(piece)
                if drop is not None and sent >= drop:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if stall is not None and sent >= stall:
                    # Nothing more, until the client gives up.
                    open(os.path.join(FOLDER, "_stalled"), "w").close()
                    while True:
                        readable, _, _ = select.select([self.connection], [], [], 1)
                        try:
                            if readable and not self.connection.recv(1, socket.MSG_PEEK):
                                return
                        except OSError:
                            return
        if chunked:
            try:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                pass

    def trickle(self, path, start, length, at_once, seconds):
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read(length)
        try:
            self.wfile.write(data[:at_once])
            self.wfile.flush()
            open(os.path.join(FOLDER, "_trickling"), "w").close()
            for i in range(at_once, len(data)):
                time.sleep(seconds)
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
        except OSError:
            pass

    def answer(self, status, location=None):
        body = ("%d\n" % status).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
