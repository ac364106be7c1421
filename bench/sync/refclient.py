#!/usr/bin/env python3
"""A minimal WebDAV client, the benchmark's yardstick for the transport.

Plain HTTP over a fixed number of keep-alive connections, nothing else: no journal, no
checksums, no comparison with what is already there.

  refclient.py up   URL USER PASSWORD LOCAL_DIR [CONNECTIONS]
      MKCOL of every folder (parents first), then one PUT per file.
  refclient.py down URL USER PASSWORD LOCAL_DIR [CONNECTIONS]
      PROPFIND depth 1 folder by folder, then one GET per file into LOCAL_DIR.
  refclient.py down-synced URL USER PASSWORD LOCAL_DIR [CONNECTIONS]
      The same, but each file is written under a temporary name, its data synced to disk
      (fdatasync), renamed into place and its folder synced (fsync): what it costs to know
      that a power cut leaves no empty or partial file under the real name.
  refclient.py count URL USER PASSWORD -
      prints the number of files below URL.

URL is the folder on the server (http://127.0.0.1:PORT/remote.php/dav/files/USER/dir).
Only plain http on loopback is accepted.
"""

import base64
import http.client
import os
import queue
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ET

PROPFIND_BODY = (b'<?xml version="1.0" encoding="utf-8"?>'
                 b'<d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>')


class Client:
    def __init__(self, url, user, password, connections):
        parsed = urllib.parse.urlsplit(url)
        if parsed.scheme != "http" or parsed.hostname not in ("127.0.0.1", "::1", "localhost"):
            raise SystemExit("refclient: only http on loopback")
        self.host = parsed.hostname
        self.port = parsed.port or 80
        self.base = parsed.path.rstrip("/")
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.auth = "Basic " + token
        self.connections = connections
        self.errors = []
        self.lock = threading.Lock()

    def path(self, relative):
        return self.base + "/" + urllib.parse.quote(relative) if relative else self.base + "/"

    def connect(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=120)

    def request(self, conn, method, path, body=None, headers=None):
        all_headers = {"Authorization": self.auth}
        if headers:
            all_headers.update(headers)
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        return response.status, data

    def fail(self, message):
        with self.lock:
            self.errors.append(message)

    def run_parallel(self, items, work):
        """Runs work(conn, item) for every item on self.connections threads, one
        keep-alive connection each."""
        jobs = queue.Queue()
        for item in items:
            jobs.put(item)

        def worker():
            conn = self.connect()
            while True:
                try:
                    item = jobs.get_nowait()
                except queue.Empty:
                    break
                try:
                    work(conn, item)
                except (OSError, http.client.HTTPException) as error:
                    self.fail(f"{item}: {error}")
                    conn.close()
                    conn = self.connect()
            conn.close()

        threads = [threading.Thread(target=worker) for _ in range(self.connections)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    # Upload
    def upload(self, local):
        folders, files = [], []
        for root, dirs, names in os.walk(local):
            dirs.sort()
            rel = os.path.relpath(root, local)
            rel = "" if rel == "." else rel
            if rel:
                folders.append(rel)
            files.extend(os.path.join(rel, name) if rel else name for name in sorted(names))
        conn = self.connect()
        status, _ = self.request(conn, "MKCOL", self.path(""))
        if status not in (201, 405):
            self.fail(f"MKCOL root: {status}")
        conn.close()
        # Parents before children: one level at a time.
        by_depth = {}
        for folder in folders:
            by_depth.setdefault(folder.count("/"), []).append(folder)

        def mkcol(conn, folder):
            status, _ = self.request(conn, "MKCOL", self.path(folder))
            if status not in (201, 405):
                self.fail(f"MKCOL {folder}: {status}")

        for depth in sorted(by_depth):
            self.run_parallel(by_depth[depth], mkcol)

        def put(conn, name):
            with open(os.path.join(local, name), "rb") as f:
                status, _ = self.request(conn, "PUT", self.path(name), body=f,
                                         headers={"Content-Length": str(os.fstat(f.fileno()).st_size)})
            if status not in (200, 201, 204):
                self.fail(f"PUT {name}: {status}")

        self.run_parallel(files, put)
        return len(files)

    # Download
    def list_folder(self, conn, folder):
        status, body = self.request(conn, "PROPFIND", self.path(folder), body=PROPFIND_BODY,
                                    headers={"Depth": "1", "Content-Type": "application/xml"})
        if status != 207:
            raise http.client.HTTPException(f"PROPFIND {folder}: {status}")
        own = urllib.parse.unquote(self.path(folder)).rstrip("/")
        folders, files = [], []
        for response in ET.fromstring(body).iter("{DAV:}response"):
            href = urllib.parse.unquote(urllib.parse.urlsplit(response.findtext("{DAV:}href")).path).rstrip("/")
            if href == own:
                continue
            name = href.rsplit("/", 1)[-1]
            if name in ("", ".", "..") or "/" in name:
                continue
            rel = f"{folder}/{name}" if folder else name
            if response.find(".//{DAV:}resourcetype/{DAV:}collection") is not None:
                folders.append(rel)
            else:
                files.append(rel)
        return folders, files

    def list_tree(self):
        folders, files = [], []
        pending = [""]
        while pending:
            found = []

            def listing(conn, folder):
                sub, names = self.list_folder(conn, folder)
                with self.lock:
                    found.extend(sub)
                    files.extend(names)
                    folders.append(folder)

            self.run_parallel(pending, listing)
            pending = found
        return folders, files

    def download(self, local, synced=False):
        folders, files = self.list_tree()
        for folder in sorted(folders):
            os.makedirs(os.path.join(local, folder), exist_ok=True)

        def get(conn, name):
            conn.request("GET", self.path(name), headers={"Authorization": self.auth})
            response = conn.getresponse()
            if response.status != 200:
                response.read()
                self.fail(f"GET {name}: {response.status}")
                return
            target = os.path.join(local, name)
            written = target + ".part" if synced else target
            with open(written, "wb") as f:
                while True:
                    chunk = response.read(1 << 20)
                    if not chunk:
                        break
                    f.write(chunk)
                if synced:
                    f.flush()
                    os.fdatasync(f.fileno())
            if synced:
                os.rename(written, target)
                folder = os.open(os.path.dirname(target), os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.fsync(folder)
                finally:
                    os.close(folder)

        self.run_parallel(files, get)
        return len(files)


def main(argv):
    if len(argv) not in (6, 7) or argv[1] not in ("up", "down", "down-synced", "count"):
        print(__doc__, file=sys.stderr)
        return 2
    client = Client(argv[2], argv[3], argv[4], int(argv[6]) if len(argv) == 7 else 8)
    if argv[1] == "count":
        print(len(client.list_tree()[1]))
        return 1 if client.errors else 0
    if argv[1] == "up":
        count = client.upload(argv[5])
    else:
        count = client.download(argv[5], synced=argv[1] == "down-synced")
    for error in client.errors[:20]:
        print("refclient:", error, file=sys.stderr)
    print(f"refclient: {argv[1]} {count} files, {len(client.errors)} errors", file=sys.stderr)
    return 1 if client.errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
