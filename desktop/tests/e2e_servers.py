#!/usr/bin/env python3
"""Servers on 127.0.0.1 for the desktop's end-to-end run on the real agent.

  e2e_servers.py <work dir>

- An Ollama on its standard port 11434 serving one model; a chat streams
  "Hello from the fake engine: " and the last user message, in three pieces.
- A download server on an OS-chosen port, standing in for LM Studio's site:
  HEAD and GET of /download/latest/linux/x64 give the "AppImage" (a shell
  script padded to 2 MiB), sent in 16 pieces 150 ms apart so the installer
  sees the download grow. GET /lmstudio-up opens LM Studio's server on
  1234 (what `lms server start` does), answering /v1/models.

Writes <work dir>/servers.json ({"download": port}) once every socket
listens; runs until killed.
"""
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WORK = sys.argv[1]
MODEL = "fake-echo:1b"
DETAILS = {"family": "llama", "parameter_size": "1B", "quantization_level": "Q4_0"}

APPIMAGE_HEAD = r"""#!/bin/sh
# The stand-in LM Studio app: its first run puts the `lms` CLI in place.
mkdir -p "$HOME/.lmstudio/bin"
cat > "$HOME/.lmstudio/bin/lms" <<'EOS'
#!/bin/sh
[ "$1 $2" = "server start" ] || exit 2
exec curl -fsS "http://127.0.0.1:@PORT@/lmstudio-up"
EOS
chmod 755 "$HOME/.lmstudio/bin/lms"
exit 0
"""


def send_json(handler, value, status=200):
    body = json.dumps(value).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class Quiet(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(n) or b"{}") if n else {}


class Ollama(Quiet):
    def do_GET(self):
        if self.path == "/api/tags":
            send_json(self, {"models": [{"name": MODEL, "model": MODEL, "size": 1000, "details": DETAILS}]})
        elif self.path == "/api/version":
            send_json(self, {"version": "0.5.0"})
        else:
            send_json(self, {"error": "no route " + self.path}, 404)

    def do_POST(self):
        req = self.body()
        if self.path == "/api/show":
            send_json(self, {"details": DETAILS, "model_info": {"llama.context_length": 4096}})
            return
        if self.path != "/api/chat":
            send_json(self, {"error": "no route " + self.path}, 404)
            return
        users = [m for m in req.get("messages", []) if m.get("role") == "user"]
        prompt = users[-1].get("content", "") if users else ""
        pieces = ["Hello from ", "the fake engine: ", prompt]
        lines = [json.dumps({"model": MODEL, "message": {"role": "assistant", "content": p}, "done": False})
                 for p in pieces]
        lines.append(json.dumps({"model": MODEL, "message": {"role": "assistant", "content": ""}, "done": True,
                                 "done_reason": "stop", "prompt_eval_count": 5, "eval_count": len(pieces),
                                 "eval_duration": 1000000, "total_duration": 2000000}))
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for line in lines:
            data = (line + "\n").encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


class LmStudio(Quiet):
    def do_GET(self):
        if self.path == "/v1/models":
            send_json(self, {"object": "list", "data": [{"id": "lms-model", "object": "model"}]})
        else:
            send_json(self, {"error": "no route"}, 404)


lmstudio_started = threading.Event()


class Downloads(Quiet):
    appimage = b""

    def headers_for_file(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(self.appimage)))
        self.end_headers()

    def do_HEAD(self):
        if self.path == "/download/latest/linux/x64":
            self.headers_for_file()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_GET(self):
        if self.path == "/lmstudio-up":
            if not lmstudio_started.is_set():
                lmstudio_started.set()
                serve(LmStudio, 1234)
            send_json(self, {"started": True})
            return
        if self.path != "/download/latest/linux/x64":
            send_json(self, {"error": "no route"}, 404)
            return
        self.headers_for_file()
        step = len(self.appimage) // 16
        for off in range(0, len(self.appimage), step):
            self.wfile.write(self.appimage[off:off + step])
            self.wfile.flush()
            time.sleep(0.15)


def serve(handler, port):
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ollama = serve(Ollama, 11434)
    downloads = ThreadingHTTPServer(("127.0.0.1", 0), Downloads)
    downloads.daemon_threads = True
    port = downloads.server_address[1]
    head = APPIMAGE_HEAD.replace("@PORT@", str(port)).encode()
    Downloads.appimage = head + b"#" * (2 * 1024 * 1024 - len(head) - 1) + b"\n"
    threading.Thread(target=downloads.serve_forever, daemon=True).start()
    # Both answer before the test goes on.
    for p in (ollama.server_address[1], port):
        socket.create_connection(("127.0.0.1", p), timeout=5).close()
    tmp = os.path.join(WORK, "servers.json.tmp")
    with open(tmp, "w") as f:
        json.dump({"download": port}, f)
    os.rename(tmp, os.path.join(WORK, "servers.json"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
