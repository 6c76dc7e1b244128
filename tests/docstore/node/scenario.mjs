// The npm mongodb driver on Node against brivantelo-docstore.
// Usage: node scenario.mjs BRIVANTELO_DOCSTORE_BINARY
// Uses MONGODB_URI when it is set; otherwise starts the server on a free port
// with a temporary data directory.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

let MongoClient;
try {
  ({ MongoClient } = await import('mongodb'));
} catch {
  console.error('the mongodb package is missing: run npm ci in tests/docstore/node');
  process.exit(process.env.CI ? 1 : 77);
}

async function startServer(binary, dir) {
  const portFile = join(dir, 'port');
  const proc = spawn(binary, ['--dbpath', join(dir, 'db'), '--port', '0', '--port-file', portFile],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (existsSync(portFile)) return { proc, uri: `mongodb://127.0.0.1:${parseInt(readFileSync(portFile, 'utf8'), 10)}` };
    if (proc.exitCode !== null) throw new Error(`server exited with ${proc.exitCode}`);
    await new Promise((r) => setTimeout(r, 10));
  }
  proc.kill('SIGKILL');
  throw new Error('server did not start');
}

async function scenario(uri) {
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000 });
  await client.connect();
  const name = `node_${process.pid}`;
  const db = client.db(name);
  const items = db.collection('items');
  await items.insertMany([9, 10, 2, 100].map((n, i) => ({ _id: i, number: `F-${n}`, total: n * 10, client: { id: i % 2, name: 'c' } })));

  const docs = await items.find({ total: { $gt: 20 } }, { projection: { number: 1, 'client.id': 1, _id: 0 } })
    .sort({ number: -1 }).collation({ locale: 'en', numericOrdering: true }).toArray();
  assert.deepEqual(docs, [{ number: 'F-100', client: { id: 1 } }, { number: 'F-10', client: { id: 1 } }, { number: 'F-9', client: { id: 0 } }]);
  console.log('ok - find with sort, collation and projection');

  assert.deepEqual((await items.find({}, { batchSize: 1 }).toArray()).map((d) => d._id), [0, 1, 2, 3]);
  console.log('ok - getMore batches');

  const counters = db.collection('counters');
  const pipeline = [{ $set: { value: { $add: [{ $max: ['$value', 41] }, 1] } } }];
  const first = await counters.findOneAndUpdate({ _id: 'F' }, pipeline, { upsert: true, returnDocument: 'after' });
  const second = await counters.findOneAndUpdate({ _id: 'F' }, pipeline, { upsert: true, returnDocument: 'after' });
  assert.deepEqual([first, second], [{ _id: 'F', value: 42 }, { _id: 'F', value: 43 }]);
  console.log('ok - counter upsert');

  await items.aggregate([{ $match: { 'client.id': 1 } }, { $out: 'kept' }]).toArray();
  assert.deepEqual((await db.collection('kept').find().sort({ _id: 1 }).toArray()).map((d) => d._id), [1, 3]);
  console.log('ok - aggregate $out');

  await client.db('admin').command({ renameCollection: `${name}.kept`, to: `${name}.renamed` });
  const names = (await db.listCollections({}, { nameOnly: true }).toArray()).map((c) => c.name).sort();
  assert.deepEqual(names, ['counters', 'items', 'renamed']);
  await assert.rejects(client.db('admin').command({ renameCollection: `${name}.items`, to: `${name}.renamed` }),
    (e) => e.code === 48);
  console.log('ok - renameCollection');

  await assert.rejects(items.insertOne({ _id: 0 }), (e) => e.code === 11000);
  console.log('ok - duplicate key');

  assert.equal(await db.collection('renamed').drop(), true);
  assert.deepEqual((await db.listCollections().toArray()).map((c) => c.name).sort(), ['counters', 'items']);
  console.log('ok - drop');
  await db.dropDatabase();
  await client.close();
}

const uri = process.env.MONGODB_URI;
if (uri) {
  await scenario(uri);
} else {
  const dir = mkdtempSync(join(tmpdir(), 'docstore-node-'));
  const { proc, uri: local } = await startServer(process.argv[2], dir);
  try {
    await scenario(local);
  } finally {
    proc.kill('SIGTERM');
    await new Promise((r) => proc.once('exit', r));
    rmSync(dir, { recursive: true, force: true });
  }
}
