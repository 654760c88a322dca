#!/usr/bin/env python3
"""A loopback stand-in for the cloud sync service and its presigned storage, for tests.

It speaks the sync API (/init, /upload, /upload/complete, /download, /status, /devices, /data)
and serves presigned storage under /storage/<blob id> on the same port. With --password it
also checks what clients upload with its own implementation of the key hierarchy (Argon2id
through argon2-cffi, ChaCha20-Poly1305 and HMAC-SHA256 through python3-cryptography and
hashlib): each completed blob is decrypted, its checksum recomputed and, for sync chunks, its
search tokens recomputed from the chunk's texts.

Test controls (never part of the real service):
  POST /_faults  {"faults": [{"method": "PUT", "path": "/storage/", "action": "status",
                  "status": 503, "body": "...", "content_type": "text/html", "times": 2,
                  "after": 0, "body_contains": "..."}]}
                 actions: "status" (answer that status and body), "drop" (close without an
                 answer), "no_upload_url" (an /upload answer without it), "delay" (wait
                 "seconds", then answer as usual), "exit" (do the request's work, save the
                 state, then end the process without answering: a service that died after
                 recording, say, a confirmation); "body_contains" limits a fault to requests
                 whose body holds that text; listing faults
                 {"listing": "bad_nonce" | "wrong_checksum" | "http_url" | "private_url" |
                 "missing", "index": N} change blob N of the next /download listings.
  GET  /_report  every blob with the result of its checks, and the requests seen.
  POST /_tokens  {"text": ...}: the search tokens of the text under the account's key.

With --discard it keeps no blob bytes (only their sizes), for benchmarks. With --state FILE it
keeps its accounts and blobs in FILE (read at start, written after every change), so that a
service started again on the same --port carries on where the last one stopped.

/download lists the completed blobs in the order they were completed (stored), oldest first; with
a limit, the newest that many. Its time_range is matched against the blobs' own time ranges, and
blob_ids, when given, keeps those blobs only.

Prints "listening on <port>" once ready; runs until it is terminated.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import sys
import threading
import time
import uuid
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

DATA_LABEL = b"isaraijkqz-hvzh-onkb-amx-n0"
SEARCH_LABEL = b"qqgvwzbzkd-mizk-rincli-zcx-x9"
WHITE_SPACE = set(
    [chr(c) for c in range(0x09, 0x0E)]
    + ["\u0020", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)
ASCII_PUNCT = set(chr(c) for c in list(range(0x21, 0x30)) + list(range(0x3A, 0x41)) + list(range(0x5B, 0x61)) + list(range(0x7B, 0x7F)))

LOCK = threading.Lock()
STATE = {"accounts": {}, "blobs": [], "requests": [], "faults": [], "listing_faults": [], "stored": 0}
PASSWORD = None
DISCARD = False
PORT = 0
STATE_FILE = None
STORAGE_LIMIT = 10 * 1024 ** 3


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def words(text):
    out, current = [], []
    for ch in text:
        if ch in WHITE_SPACE or ch in ASCII_PUNCT:
            out.append("".join(current))
            current = []
        else:
            current.append(ch)
    out.append("".join(current))
    return [w.lower() for w in out if len(w.lower().encode()) >= 3]


def tokens_of(search_key, text):
    distinct = sorted(set(words(text)), key=lambda w: w.encode())
    return [b64(hmac.new(search_key, w.strip("".join(WHITE_SPACE)).encode(), hashlib.sha256).digest()) for w in distinct]


def chunk_search_text(chunk):
    parts = [r["text"] for r in chunk.get("ocr_records", [])]
    parts += [r["transcription"] for r in chunk.get("transcriptions", [])]
    parts += [r["text_content"] for r in chunk.get("accessibility_records", [])]
    for event in chunk.get("ui_events", []):
        if event.get("text_content") is not None:
            parts.append(event["text_content"])
        if event.get("app_name") is not None:
            parts.append(event["app_name"])
    text = " ".join(parts)
    return text if text else None


def account_keys(account):
    """The data and search keys, derived here from the password and the stored wrapped key."""
    if PASSWORD is None or "wrapped" not in account:
        return None
    if "keys" not in account:
        wrapped = account["wrapped"]
        kek = hash_secret_raw(secret=PASSWORD.encode(), salt=unb64(wrapped["salt"]), time_cost=3,
                              memory_cost=65536, parallelism=4, hash_len=32, type=Type.ID, version=19)
        master = ChaCha20Poly1305(kek).decrypt(unb64(wrapped["master_key_nonce"]),
                                               unb64(wrapped["encrypted_master_key"]), None)
        account["keys"] = (hmac.new(master, DATA_LABEL, hashlib.sha256).digest(),
                           hmac.new(master, SEARCH_LABEL, hashlib.sha256).digest())
    return account["keys"]


def verify(blob, account):
    keys = account_keys(account)
    if keys is None:
        return
    data_key, search_key = keys
    try:
        plain = ChaCha20Poly1305(data_key).decrypt(unb64(blob["encryption_nonce"]), blob["data"], None)
    except Exception as error:  # noqa: BLE001 - any failure is the finding
        blob["check"] = {"decrypted": False, "error": str(error)}
        return
    check = {"decrypted": True, "checksum_ok": hashlib.sha256(plain).hexdigest() == blob["checksum"],
             "size_ok": blob["size_bytes"] == len(blob["data"]), "plaintext": b64(plain)}
    expected_tokens = None
    if blob["blob_type"] in ("transcripts", "ocr", "accessibility", "input"):
        try:
            text = chunk_search_text(json.loads(plain))
            expected_tokens = tokens_of(search_key, text) if text is not None else None
        except ValueError:
            check["chunk_parse_error"] = True
    got = blob.get("search_tokens")
    check["tokens_ok"] = (got or None) == (expected_tokens or None) if blob["blob_type"] != "pipe_config" else got is None
    blob["check"] = check


def save_state():
    """Writes accounts and blobs to STATE_FILE (through a temporary file and a rename); the caller
    holds LOCK."""
    if STATE_FILE is None:
        return
    tokens = {id(account): token for token, account in STATE["accounts"].items()}
    accounts = {token: {k: v for k, v in account.items() if k != "keys"} for token, account in STATE["accounts"].items()}
    blobs = []
    for blob in STATE["blobs"]:
        saved = {k: v for k, v in blob.items() if k not in ("account", "data")}
        saved["account"] = tokens[id(blob["account"])]
        saved["data"] = None if blob["data"] is None else b64(blob["data"])
        blobs.append(saved)
    with open(STATE_FILE + ".tmp", "w") as out:
        json.dump({"accounts": accounts, "blobs": blobs, "stored": STATE["stored"]}, out)
    os.replace(STATE_FILE + ".tmp", STATE_FILE)


def load_state():
    if STATE_FILE is None or not os.path.exists(STATE_FILE):
        return
    with open(STATE_FILE) as f:
        saved = json.load(f)
    STATE["accounts"] = saved["accounts"]
    STATE["stored"] = saved["stored"]
    for blob in saved["blobs"]:
        blob["account"] = STATE["accounts"][blob["account"]]
        blob["data"] = None if blob["data"] is None else unb64(blob["data"])
        STATE["blobs"].append(blob)


def parse_time(text):
    try:
        return datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (AttributeError, TypeError, ValueError):
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as separate writes: with Nagle on, the body waits for the
    # client's delayed ACK of the headers, about 40 ms per answer.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    # ---- plumbing
    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", content_type="application/json"):
        if getattr(self, "exit_instead", False):
            with LOCK:
                save_state()
            os._exit(0)
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def take_fault(self, raw):
        path = urlsplit(self.path).path
        with LOCK:
            for fault in STATE["faults"]:
                if fault.get("times", 1) <= 0:
                    continue
                if fault.get("method", self.command) != self.command or not path.startswith(fault["path"]):
                    continue
                if "body_contains" in fault and fault["body_contains"].encode() not in raw:
                    continue
                if fault.get("after", 0) > 0:  # let this many matching requests through first
                    fault["after"] -= 1
                    continue
                fault["times"] = fault.get("times", 1) - 1
                return fault
        return None

    def apply_fault(self, fault):
        if fault["action"] == "delay":
            time.sleep(fault["seconds"])
            return False
        if fault["action"] == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if fault["action"] == "status":
            self.answer(fault["status"], fault.get("body", ""), fault.get("content_type", "application/json"))
            return True
        return False

    def account(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        token = auth[len("Bearer "):]
        return STATE["accounts"].setdefault(token, {"devices": {}})

    def record(self, raw):
        with LOCK:
            STATE["requests"].append({
                "method": self.command, "path": self.path,
                "authorization": self.headers.get("Authorization"),
                "device_id": self.headers.get("X-Device-Id"),
                "content_type": self.headers.get("Content-Type"),
                "x_upsert": self.headers.get("x-upsert"),
                "body": raw.decode("utf-8", "replace") if not self.path.startswith("/storage/") else None,
                "body_size": len(raw),
            })

    def dispatch(self):
        raw = self.body()
        path = urlsplit(self.path).path
        if path.startswith("/_"):
            return self.control(path, raw)
        self.record(raw)
        fault = self.take_fault(raw)
        if fault and self.apply_fault(fault):
            return None
        self.exit_instead = bool(fault) and fault["action"] == "exit"
        try:
            return self.route(path, raw, fault)
        finally:
            if self.command != "GET":
                with LOCK:
                    save_state()

    def route(self, path, raw, fault):
        if path.startswith("/storage/"):
            return self.storage(path[len("/storage/"):], raw)
        account = self.account()
        if account is None:
            return self.answer(401, {"success": False, "error": "no token"})
        body = json.loads(raw) if raw else {}
        route = (self.command, path)
        if route == ("POST", "/init"):
            return self.init(account, body)
        if route == ("POST", "/upload"):
            return self.upload(account, body, fault)
        if route == ("POST", "/upload/complete"):
            return self.complete(account, body)
        if route == ("POST", "/download"):
            return self.download(account, body)
        if route == ("GET", "/status"):
            with LOCK:
                mine = [b for b in STATE["blobs"] if b["account"] is account and b["completed"]]
            used = sum(b.get("stored_size", 0) for b in mine)
            return self.answer(200, {"success": True,
                                     "quota": {"storage_used": used, "storage_limit": STORAGE_LIMIT,
                                               "device_count": len(account["devices"])},
                                     "stats": {"total_blobs": len(mine), "total_bytes": used}})
        if route == ("GET", "/devices"):
            return self.answer(200, {"success": True, "devices": list(account["devices"].values())})
        if route == ("DELETE", "/devices"):
            device = parse_qs(urlsplit(self.path).query).get("device_id", [""])
            if len(device) != 1 or device[0] not in account["devices"]:
                return self.answer(404, {"success": False, "error": "no such device"})
            del account["devices"][device[0]]
            return self.answer(204, b"")
        if route == ("DELETE", "/data"):
            with LOCK:
                STATE["blobs"] = [b for b in STATE["blobs"] if b["account"] is not account]
            return self.answer(200, {"success": True})
        return self.answer(404, {"success": False, "error": "no such route"})

    do_GET = do_POST = do_PUT = do_DELETE = lambda self: self.dispatch()

    # ---- the API
    def init(self, account, body):
        device = body.get("device_id")
        account["devices"][device] = {"id": "dev-" + device, "device_id": device, "device_name": body.get("device_name"),
                                      "device_os": body.get("device_os"), "created_at": "2025-01-01T00:00:00Z"}
        if "wrapped" not in account:
            if all(k in body for k in ("salt", "encrypted_master_key", "master_key_nonce")):
                account["wrapped"] = {k: body[k] for k in ("salt", "encrypted_master_key", "master_key_nonce")}
                return self.answer(200, {"success": True})
            return self.answer(200, {"success": True, "is_new_user": True})
        answer = {"success": True, "is_new_user": False, "key_version": 1, "kdf_algorithm": "argon2id",
                  "kdf_iterations": 3, "kdf_memory": 65536}
        answer.update(account["wrapped"])
        return self.answer(200, answer)

    def upload(self, account, body, fault):
        blob_id = str(uuid.uuid4())
        blob = {"blob_id": blob_id, "account": account, "data": None, "completed": False}
        blob.update({k: body.get(k) for k in ("blob_type", "time_start", "time_end", "size_bytes", "checksum",
                                              "device_id", "key_version", "encryption_nonce")})
        blob["search_tokens"] = body.get("search_tokens")
        blob["had_search_tokens_key"] = "search_tokens" in body
        with LOCK:
            STATE["blobs"].append(blob)
        answer = {"success": True, "blob_id": blob_id, "expires_in": 3600}
        if not (fault and fault["action"] == "no_upload_url"):
            answer["upload_url"] = f"http://127.0.0.1:{PORT}/storage/{blob_id}?signature=abc"
        return self.answer(200, answer)

    def storage(self, blob_id, raw):
        with LOCK:
            blob = next((b for b in STATE["blobs"] if b["blob_id"] == blob_id), None)
        if blob is None:
            return self.answer(404, "<Error>NoSuchKey</Error>", "application/xml")
        if self.command == "PUT":
            blob["data"] = b"" if DISCARD else raw
            blob["stored_size"] = len(raw)
            return self.answer(200, b"")
        if blob["data"] is None:
            return self.answer(404, "<Error>NoSuchKey</Error>", "application/xml")
        return self.answer(200, blob["data"], "application/octet-stream")

    def complete(self, account, body):
        with LOCK:
            blob = next((b for b in STATE["blobs"] if b["blob_id"] == body.get("blob_id")), None)
        if blob is None or blob["data"] is None:
            return self.answer(200, {"success": False, "error": "blob not uploaded"})
        with LOCK:
            if not blob["completed"]:
                STATE["stored"] += 1
                blob["stored_order"] = STATE["stored"]
                blob["completions"] = 0
            blob["completions"] += 1
            blob["completed"] = True
            save_state()
        verify(blob, account)
        with LOCK:
            used = sum(b.get("stored_size", 0) for b in STATE["blobs"] if b["account"] is account and b["completed"])
        return self.answer(200, {"success": True, "storage_used": used, "storage_limit": STORAGE_LIMIT})

    def download(self, account, body):
        window = body.get("time_range", {})
        start, end = parse_time(window.get("start")), parse_time(window.get("end"))
        types = body.get("blob_types")
        ids = body.get("blob_ids")
        with LOCK:
            listed = []
            for blob in STATE["blobs"]:
                if blob["account"] is not account or not blob["completed"]:
                    continue
                if types is not None and blob["blob_type"] not in types:
                    continue
                if ids is not None and blob["blob_id"] not in ids:
                    continue
                bstart, bend = parse_time(blob["time_start"]), parse_time(blob["time_end"])
                if start and bend and bend < start:
                    continue
                if end and bstart and bstart > end:
                    continue
                listed.append(blob)
            listed.sort(key=lambda b: b["stored_order"])
            limit = body.get("limit")
            if limit is not None:
                listed = listed[-limit:] if limit > 0 else []  # the newest ones, oldest first
            faults = list(STATE["listing_faults"])
        out = []
        for index, blob in enumerate(listed):
            entry = {k: blob[k] for k in ("blob_id", "blob_type", "encryption_nonce", "key_version", "size_bytes",
                                          "checksum", "time_start", "time_end")}
            entry["download_url"] = f"http://127.0.0.1:{PORT}/storage/{blob['blob_id']}"
            for fault in faults:
                if fault["index"] != index:
                    continue
                kind = fault["listing"]
                if kind == "bad_nonce":
                    entry["encryption_nonce"] = b64(b"12345678")
                elif kind == "wrong_checksum":
                    entry["checksum"] = "0" * 64
                elif kind == "http_url":
                    entry["download_url"] = f"http://storage.example/{blob['blob_id']}"
                elif kind == "private_url":
                    entry["download_url"] = f"https://10.1.2.3/{blob['blob_id']}"
                elif kind == "missing":
                    entry["download_url"] = f"http://127.0.0.1:{PORT}/storage/no-such-blob"
            out.append(entry)
        return self.answer(200, {"success": True, "blobs": out})

    # ---- test controls
    def control(self, path, raw):
        if path == "/_faults":
            body = json.loads(raw)
            with LOCK:
                STATE["faults"] = [f for f in body.get("faults", []) if "action" in f]
                STATE["listing_faults"] = [f for f in body.get("faults", []) if "listing" in f]
            return self.answer(200, {"success": True})
        if path == "/_report":
            with LOCK:
                blobs = [{k: v for k, v in b.items() if k not in ("account", "data")} for b in STATE["blobs"]]
                requests = list(STATE["requests"])
            return self.answer(200, {"blobs": blobs, "requests": requests})
        if path == "/_tokens":
            body = json.loads(raw)
            with LOCK:
                accounts = [a for a in STATE["accounts"].values() if "wrapped" in a]
            keys = account_keys(accounts[0]) if accounts else None
            if keys is None:
                return self.answer(400, {"error": "no account to derive keys for"})
            return self.answer(200, {"tokens": tokens_of(keys[1], body["text"])})
        return self.answer(404, {"error": "no such control"})


def main():
    global PASSWORD, PORT, DISCARD, STATE_FILE
    parser = argparse.ArgumentParser()
    parser.add_argument("--password")
    parser.add_argument("--discard", action="store_true", help="keep no blob bytes (benchmarks)")
    parser.add_argument("--state", help="keep accounts and blobs in this file")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    PASSWORD = args.password
    DISCARD = args.discard
    STATE_FILE = args.state
    load_state()
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    PORT = server.server_address[1]
    print(f"listening on {PORT}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
