# An independent HTTP/1.1 server for interoperability tests: serves one request on a Unix socket
# with the standard library's http.server, answers with what it parsed as JSON and prints the
# same JSON on standard output.
import http.server
import json
import socketserver
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def address_string(self):
        return "unix"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        seen = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        reply = json.dumps(seen).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Request-Id", "from-python")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        print(json.dumps(seen), flush=True)


server = socketserver.UnixStreamServer(sys.argv[1], Handler)
print("ready", flush=True)
server.handle_request()
server.server_close()
