'use strict';
// Loopback S3 server for tests. Usage:
//   node --openssl-legacy-provider start.js [--cert FILE --key FILE] BUCKET...
// Serves on 127.0.0.1 at a free port from a fresh temporary directory with
// the given buckets, prints the port on a line of its own, and stops (the
// directory removed) when its standard input closes. Access key and secret:
// "S3RVER" / "S3RVER".
const fs = require('fs');
const os = require('os');
const path = require('path');
const S3rver = require('@20minutes/s3rver');

const args = process.argv.slice(2);
const options = {};
const buckets = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--cert' || args[i] === '--key') {
    options[args[i].slice(2)] = fs.readFileSync(args[++i]);
  } else {
    buckets.push({ name: args[i] });
  }
}

const directory = fs.mkdtempSync(path.join(os.tmpdir(), 's3rver-'));
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  configureBuckets: buckets,
  ...options,
});

function stop(code) {
  fs.rmSync(directory, { recursive: true, force: true });
  process.exit(code);
}

server.run().then(
  (address) => {
    process.stdout.write(`${address.port}\n`);
    process.stdin.on('data', () => {});
    process.stdin.on('end', () => stop(0));
    process.stdin.on('close', () => stop(0));
    process.stdin.resume();
  },
  (err) => {
    process.stderr.write(`s3 test server: ${err.stack || err}\n`);
    stop(1);
  },
);
process.on('SIGTERM', () => stop(0));
process.on('SIGINT', () => stop(0));
