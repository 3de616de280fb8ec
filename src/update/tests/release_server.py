#!/usr/bin/env python3
"""HTTPS release server for the updater's tests.

    release_server.py ROOT CERT KEY PORT_FILE

Serves the files under ROOT on 127.0.0.1 (a free port, written to PORT_FILE once listening), and
misbehaves on purpose under four prefixes:
    /stall/NAME          headers and a few bytes of NAME, then nothing until the client gives up
    /trickle/NAME        NAME one byte every 0.2 s: never stalled, never done in a test's time
    /truncated/NAME      announces NAME's full length, sends half, closes
    /redirect-http/NAME  redirects to NAME on plain http
"""
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        prefix, _, name = self.path.lstrip("/").partition("/")
        if not name:
            prefix, name = "", prefix
        path = os.path.join(root, os.path.basename(name))
        if prefix == "redirect-http":
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{self.server.server_port}/{name}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if prefix == "stall":
            self.wfile.write(body[:16])
            self.wfile.flush()
            time.sleep(600)
        elif prefix == "trickle":
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i : i + 1])
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass  # the client gave up
        elif prefix == "truncated":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(body)


def main():
    root, cert, key, port_file = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_port))
    os.rename(port_file + ".tmp", port_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
