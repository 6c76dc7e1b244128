"""pymongo (Debian's python3-pymongo) against brivantelo-docstore.

Usage: pymongo_scenario.py BRIVANTELO_DOCSTORE_BINARY
Uses MONGODB_URI when it is set; otherwise starts the server on a free port
with a temporary data directory.
"""
import os
import subprocess
import sys
import tempfile
import time

try:
    import pymongo
    from pymongo import ReturnDocument
    from pymongo.errors import OperationFailure
except ImportError:
    print("pymongo is not installed (python3-pymongo)", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") else 77)


def start_server(binary, workdir):
    port_file = os.path.join(workdir, "port")
    proc = subprocess.Popen(
        [binary, "--dbpath", os.path.join(workdir, "db"), "--port", "0", "--port-file", port_file],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            with open(port_file) as f:
                return proc, "mongodb://127.0.0.1:%d" % int(f.read())
        if proc.poll() is not None:
            sys.exit("server exited: " + proc.stderr.read().decode())
        time.sleep(0.01)
    proc.kill()
    sys.exit("server did not start")


def check(label, got, want):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (label, got, want))
    print("ok -", label)


def scenario(uri):
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=5000)
    name = "pymongo_%d" % os.getpid()
    db = client[name]
    items = db["items"]

    items.insert_many([{"_id": i, "number": "F-%d" % n, "total": n * 10, "client": {"id": i % 2, "name": "c"}}
                       for i, n in enumerate([9, 10, 2, 100])])
    docs = list(items.find({"total": {"$gt": 20}}, {"number": 1, "client.id": 1, "_id": 0})
                .sort("number", -1).collation({"locale": "en", "numericOrdering": True}))
    check("find with sort, collation and projection", docs,
          [{"number": "F-100", "client": {"id": 1}}, {"number": "F-10", "client": {"id": 1}},
           {"number": "F-9", "client": {"id": 0}}])

    check("getMore batches", [d["_id"] for d in items.find({}, batch_size=1)], [0, 1, 2, 3])

    counters = db["counters"]
    pipeline = [{"$set": {"value": {"$add": [{"$max": ["$value", 41]}, 1]}}}]
    first = counters.find_one_and_update({"_id": "F"}, pipeline, upsert=True, return_document=ReturnDocument.AFTER)
    second = counters.find_one_and_update({"_id": "F"}, pipeline, upsert=True, return_document=ReturnDocument.AFTER)
    check("counter upsert", (first, second), ({"_id": "F", "value": 42}, {"_id": "F", "value": 43}))

    list(items.aggregate([{"$match": {"client.id": 1}}, {"$out": "kept"}]))
    check("aggregate $out", sorted(d["_id"] for d in db["kept"].find()), [1, 3])

    client.admin.command("renameCollection", name + ".kept", to=name + ".renamed")
    check("renameCollection", sorted(db.list_collection_names()), ["counters", "items", "renamed"])
    try:
        client.admin.command("renameCollection", name + ".items", to=name + ".renamed")
        raise AssertionError("rename onto an existing collection succeeded")
    except OperationFailure as e:
        check("rename onto an existing collection", e.code, 48)

    try:
        items.insert_one({"_id": 0})
        raise AssertionError("duplicate insert succeeded")
    except pymongo.errors.DuplicateKeyError as e:
        check("duplicate key", e.code, 11000)

    db.drop_collection("renamed")
    check("drop", sorted(db.list_collection_names()), ["counters", "items"])
    client.drop_database(name)
    client.close()


def main():
    uri = os.environ.get("MONGODB_URI")
    if uri:
        scenario(uri)
        return
    with tempfile.TemporaryDirectory(prefix="docstore-pymongo-") as workdir:
        proc, uri = start_server(sys.argv[1], workdir)
        try:
            scenario(uri)
        finally:
            proc.terminate()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
