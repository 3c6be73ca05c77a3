"""Hostile MJPEG cameras for the system tests: an HTTP server in the test's own process that
sends multipart JPEG parts chosen by the test, forever, to every client.

Parts are built from small real JPEGs (PIL) whose frame header (SOF) may be rewritten to
announce another size: a decoder that trusts the header allocates a picture of that size."""

import io
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from PIL import Image

from kestrin import free_port

BOUNDARY = b"hostileframe"
# Start-of-frame markers: baseline, extended, progressive, lossless (Huffman and arithmetic).
SOF_MARKERS = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}


def jpeg(width, height, color=(90, 140, 200), quality=80):
    """A real JPEG picture of `width` x `height`, one colour."""
    out = io.BytesIO()
    Image.new("RGB", (width, height), color).save(out, "JPEG", quality=quality)
    return out.getvalue()


def announcing(picture, width, height):
    """`picture` with its frame header rewritten to announce `width` x `height`."""
    data = bytearray(picture)
    i = 2
    while i + 4 <= len(data):
        assert data[i] == 0xFF, "not a JPEG segment"
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker in SOF_MARKERS:
            data[i + 5:i + 7] = height.to_bytes(2, "big")
            data[i + 7:i + 9] = width.to_bytes(2, "big")
            return bytes(data)
        i += 2 + length
    raise AssertionError("no frame header")


def header_only(picture):
    """`picture` cut after its scan header: every segment up to the coded data, then the end
    marker. A decoder learns the size from it and gets no picture."""
    data = bytes(picture)
    i = 2
    while i + 4 <= len(data):
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        i += 2 + length
        if marker == 0xDA:
            return data[:i] + b"\xff\xd9"
    raise AssertionError("no scan header")


class HostileCamera:
    """Serves `parts(number)` (the bytes of part `number`, counted per client from 0) as an
    MJPEG stream on a free port, `fps` parts a second. A context manager."""

    def __init__(self, parts, fps=10):
        self.parts, self.fps = parts, fps
        self.port = free_port()
        self.clients = 0
        self.server = self.thread = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def start(self):
        camera = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                camera.clients += 1
                self.send_response(200)
                self.send_header("Content-Type",
                                 "multipart/x-mixed-replace; boundary=" + BOUNDARY.decode())
                self.end_headers()
                number = 0
                try:
                    while not camera.closing:
                        part = camera.parts(number)
                        self.wfile.write(b"--" + BOUNDARY + b"\r\nContent-Type: image/jpeg\r\n"
                                         b"Content-Length: " + str(len(part)).encode() +
                                         b"\r\n\r\n" + part + b"\r\n")
                        self.wfile.flush()
                        number += 1
                        time.sleep(1 / camera.fps)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.closing = False
        socketserver.TCPServer.allow_reuse_address = True
        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.server:
            self.closing = True
            self.server.shutdown()
            self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
