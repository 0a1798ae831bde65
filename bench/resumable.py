#!/usr/bin/env python3
"""The curl-like client of bench/resumable.sh, in one process over one kept-alive connection:
python3 resumable.py PORT SESSION FILE NAME FOLDER PART_BYTES
Creates a resumable upload of FILE (named NAME, for FOLDER) through "/.uploads", sends it in parts
of PART_BYTES with one PATCH each (the bytes go from the file to the socket with sendfile, as curl
sends a file) and prints the seconds from the creation to the last answer."""
import base64
import http.client
import os
import sys
import time

port, session, path, name, folder, part = sys.argv[1:7]
part = int(part)


def b64(text):
    return base64.b64encode(text.encode()).decode()


size = os.stat(path).st_size
start = time.monotonic()
connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=600)
connection.request("POST", f"/.uploads?CSessionId={session}", headers={
    "Tus-Resumable": "1.0.0", "Upload-Length": str(size),
    "Upload-Metadata": f"filename {b64(name)},curr {b64(folder)}"})
created = connection.getresponse()
created.read()
location = created.getheader("Location", "")
if created.status != 201 or not location.startswith("/.uploads/"):
    sys.exit(f"creation answered {created.status}")
with open(path, "rb") as source:
    offset = 0
    while offset < size:
        count = min(part, size - offset)
        connection.putrequest("PATCH", f"{location}?CSessionId={session}", skip_accept_encoding=True)
        for key, value in (("Tus-Resumable", "1.0.0"), ("Content-Type", "application/offset+octet-stream"),
                           ("Upload-Offset", str(offset)), ("Content-Length", str(count))):
            connection.putheader(key, value)
        connection.endheaders()
        if connection.sock.sendfile(source, offset, count) != count:
            sys.exit("the file ended early")
        answer = connection.getresponse()
        answer.read()
        if answer.status != 204:
            sys.exit(f"part at {offset} answered {answer.status}")
        offset += count
connection.close()
print(time.monotonic() - start)
