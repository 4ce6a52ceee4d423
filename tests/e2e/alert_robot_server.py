#!/usr/bin/env python3
"""The chat robots' APIs and a generic webhook, played over HTTPS (or plain HTTP) on 127.0.0.1 for
the alert tests.

Paths are /<service>/<mode>, service one of wecom, dingtalk, feishu, hook; dingtalk and feishu
requests must be signed with the secret given on the command line, while dingtalk-plain and
feishu-plain must not be signed at all. The mode says how to answer once the request has been
checked:
  ok        the service's success answer (feishu-old: the older StatusCode form)
  refuse    the service's own refusal with its error code
  http500   HTTP 500
  stall     no answer for 20 s, then the connection closes (a client without its own bound
            would otherwise wait for ever and hang the test instead of failing it)
  echo      the service's refusal, quoting the address it was sent to, token and all
  redirect  302 to /<service>/ok on this server, which must not be followed
  huge      a success answer padded past 64 KiB
  garbage   HTTP 200 with a body that is not the service's JSON
The request's JSON shape and, where a signing secret is given, its signature (computed here with
Python's hmac) are checked first; a request that fails the check gets the service's answer for
that, so the caller sees a refusal. Every request is recorded as one JSON line in --log.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import ssl
import threading
import time
import urllib.parse

OK = {
    "wecom": {"errcode": 0, "errmsg": "ok"},
    "dingtalk": {"errcode": 0, "errmsg": "ok"},
    "feishu": {"code": 0, "msg": "success", "data": {}, "Extra": None, "StatusCode": 0,
               "StatusMessage": "success"},
    "feishu-old": {"Extra": None, "StatusCode": 0, "StatusMessage": "success"},
}
REFUSED = {
    "wecom": {"errcode": 93000, "errmsg": "invalid webhook url"},
    "dingtalk": {"errcode": 310000, "errmsg": "keywords not in content"},
    "feishu": {"code": 19024, "msg": "Key Words Not Found", "data": {}},
    "feishu-old": {"StatusCode": 19001,
                   "StatusMessage": "param invalid: incoming webhook access token invalid"},
}
BAD_SHAPE = {
    "wecom": {"errcode": 40008, "errmsg": "invalid message type"},
    "dingtalk": {"errcode": 40035, "errmsg": "缺少参数 json"},
    "feishu": {"code": 9499, "msg": "Bad Request", "data": {}},
}
BAD_SIGN = {
    "dingtalk": {"errcode": 310000, "errmsg": "sign not match"},
    "feishu": {"code": 19021,
               "msg": "sign match fail or timestamp is not within one hour from current time"},
}


def text_shape_problem(body, type_key, content_key, text_key, extra=()):
    """Why `body` is not a plain text message of this shape, or None."""
    allowed = {type_key, content_key, *extra}
    if not isinstance(body, dict) or set(body) - allowed or body.get(type_key) != "text":
        return f"not a text message: {sorted(body) if isinstance(body, dict) else type(body)}"
    content = body.get(content_key)
    if not isinstance(content, dict) or set(content) != {text_key}:
        return f"{content_key} must hold exactly {text_key}"
    if not isinstance(content[text_key], str) or not content[text_key]:
        return "empty text"
    if len(content[text_key].encode()) > 2048:
        return "text longer than 2048 bytes"
    return None


class Robots(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def record(self, entry):
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def do_GET(self):
        self.record({"method": "GET", "path": self.path})
        self.answer(405, {"errcode": 405, "errmsg": "method not allowed"})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        service, mode = (parts + ["", ""])[:2]
        signed = not service.endswith("-plain")
        service = service.removesuffix("-plain")
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        entry = {"method": "POST", "service": service, "mode": mode, "path": url.path,
                 "query": url.query, "content_type": self.headers.get("Content-Type", ""),
                 "body": raw.decode("utf-8", "replace"), "verdict": "ok"}
        try:
            problem, answer = self.check(service, signed, url.query, raw)
        except Exception as error:  # anything unexpected is a refusal, not a crash
            problem, answer = f"check failed: {error!r}", BAD_SHAPE.get(service, {})
        if problem:
            entry["verdict"] = problem
            self.record(entry)
            self.answer(200, answer)
            return
        self.record(entry)
        self.respond(service, mode)

    def check(self, service, signed, query, raw):
        if service == "hook":
            return None, None
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return "content type is not application/json", BAD_SHAPE[service]
        body = json.loads(raw.decode("utf-8"))
        if service == "wecom":
            return text_shape_problem(body, "msgtype", "text", "content"), BAD_SHAPE["wecom"]
        if service == "dingtalk":
            problem = text_shape_problem(body, "msgtype", "text", "content")
            if problem:
                return problem, BAD_SHAPE["dingtalk"]
            fields = urllib.parse.parse_qs(query, keep_blank_values=True)
            if fields.get("access_token") != [self.server.token]:
                return "access_token lost", {"errcode": 300001, "errmsg": "token is not exist"}
            if not signed:
                if "timestamp" in fields or "sign" in fields:
                    return "signed though the robot has no secret", BAD_SIGN["dingtalk"]
                return None, None
            secret = self.server.dingtalk_secret
            timestamp = fields.get("timestamp", [""])[0]
            sign = fields.get("sign", [""])[0]
            if not timestamp.isdigit() or abs(int(timestamp) - time.time() * 1000) > 3600_000:
                return "timestamp missing or off by more than an hour", BAD_SIGN["dingtalk"]
            string_to_sign = f"{timestamp}\n{secret}".encode()
            expected = base64.b64encode(
                hmac.new(secret.encode(), string_to_sign, hashlib.sha256).digest()).decode()
            if not hmac.compare_digest(sign, expected):
                return f"sign {sign!r} != {expected!r}", BAD_SIGN["dingtalk"]
            return None, None
        if service == "feishu":
            extra = ("timestamp", "sign") if signed else ()
            problem = text_shape_problem(body, "msg_type", "content", "text", extra)
            if problem:
                return problem, BAD_SHAPE["feishu"]
            if not signed:
                return None, None
            secret = self.server.feishu_secret
            timestamp = body.get("timestamp")
            if not isinstance(timestamp, str) or not timestamp.isdigit() or \
                    abs(int(timestamp) - time.time()) > 3600:
                return "timestamp missing or off by more than an hour", BAD_SIGN["feishu"]
            key = f"{timestamp}\n{secret}".encode()
            expected = base64.b64encode(hmac.new(key, b"", hashlib.sha256).digest()).decode()
            if not hmac.compare_digest(str(body.get("sign")), expected):
                return f"sign {body.get('sign')!r} != {expected!r}", BAD_SIGN["feishu"]
            return None, None
        return f"unknown service {service}", {}

    def respond(self, service, mode):
        old = service == "feishu" and mode.endswith("-old")
        key = "feishu-old" if old else service
        mode = mode.removesuffix("-old")
        if mode == "ok":
            self.answer(200, OK.get(key, b"accepted"))
        elif mode == "refuse":
            if service == "hook":
                self.answer(403, b"forbidden: bad topic")
            else:
                self.answer(200, REFUSED[key])
        elif mode == "http500":
            self.answer(500, {"errcode": -1, "errmsg": "system busy"})
        elif mode == "stall":
            time.sleep(20)
            self.close_connection = True
        elif mode == "echo":
            refusal = dict(REFUSED[key])
            words = "errmsg" if "errmsg" in refusal else "msg" if "msg" in refusal else "StatusMessage"
            refusal[words] += f" (request {self.path})"
            self.answer(200, refusal)
        elif mode == "redirect":
            self.answer(302, b"", [("Location", f"/{service}/ok")])
        elif mode == "huge":
            padded = dict(OK.get(key, {}))
            padded["padding"] = "x" * (100 * 1024)
            self.answer(200, padded)
        elif mode == "garbage":
            self.answer(200, b"<html><body>hello</body></html>")
        elif mode == "html405":
            # What nginx answers a method it does not allow.
            self.answer(405, b"<html>\r\n<head><title>405 Not Allowed</title></head>\r\n<body>\r\n"
                        b"<center><h1>405 Not Allowed</h1></center>\r\n<hr><center>nginx</center>\r\n"
                        b"</body>\r\n</html>\r\n")
        else:
            self.answer(404, b"no such mode")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="serve HTTPS with this certificate; plain HTTP without")
    parser.add_argument("--key")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--token", default="")
    parser.add_argument("--dingtalk-secret", default="")
    parser.add_argument("--feishu-secret", default="")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Robots)
    server.daemon_threads = True
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.token = args.token
    server.dingtalk_secret = args.dingtalk_secret
    server.feishu_secret = args.feishu_secret
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
