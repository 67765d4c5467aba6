"""The object storage as the server calls it, for the transfer scenarios: uploads are read
to the end and dropped, every download is the same in-memory file. Keep-alive, one thread
per connection.
    storage_fake.py PORT FILE_BYTES
"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, SIZE = int(sys.argv[1]), int(sys.argv[2])
FILE = bytes(i * 131 % 251 for i in range(SIZE))
CHUNK = 1 << 16


class Storage(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def drain(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                left = size
                while left:
                    left -= len(self.rfile.read(min(left, CHUNK)))
                self.rfile.readline()
                if size == 0:
                    return
        left = int(self.headers.get("Content-Length", "0"))
        while left:
            got = self.rfile.read(min(left, CHUNK))
            if not got:
                return
            left -= len(got)

    def answer(self, status, body=b"{}", kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.drain()
        self.answer(200, b'{"Key":"stored"}')

    def do_DELETE(self):
        self.drain()
        self.answer(200, b"[]")

    def do_GET(self):
        self.answer(200, FILE, "application/octet-stream")


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", PORT), Storage).serve_forever()
