#!/usr/bin/env node
// Stand-in for the local API sidecar in the shell's tests. Started by the shell with PORT,
// TALVO_DESKTOP_BRIDGE_SECRET, TALVO_DESKTOP_BRIDGE_EPOCH (and TALVO_SECRET_STORE_KEY), it
// answers GET /api/health with the HMAC proof over the challenge and checks the v2 signature of
// every other request (401 for a bad signature, a timestamp more than 300 s off, or a nonce seen
// before). It writes one JSON line per event to stdout (the sidecar log) and, when
// FAKE_SIDECAR_LOG names a file, appends the same line there (for a child whose stdout is
// /dev/null). Secrets never appear in the log, only their SHA-256.
//
// FAKE_SIDECAR_MODE picks a behaviour:
//   healthy (default)   a ready API
//   no_proof            health answers without the proof header
//   stale_secret        proof made with another secret (a sidecar left from an earlier run)
//   wrong_version       apiVersion "0.1.11"
//   missing_capability  one required capability left out
//   exit                logs its start, then exits with FAKE_SIDECAR_EXIT_CODE (default 1)
//   never_healthy       proves itself but answers ok: false
//   grandchild          healthy, and starts a long-running child of its own first
// Runs on Node 18 and later.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const childProcess = require('child_process');

const env = process.env;
const mode = env.FAKE_SIDECAR_MODE || 'healthy';
const secret = env.TALVO_DESKTOP_BRIDGE_SECRET || '';
const epoch = env.TALVO_DESKTOP_BRIDGE_EPOCH || '';
const kVersion = '0.1.12';
const kCapabilities = ['health_capabilities', 'profile_settings', 'workbench_chat',
                       'kernel_maintenance'];
const kMaxSkewSeconds = 300;
const kMaxBody = 32 * 1024 * 1024;

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, text) => crypto.createHmac('sha256', key).update(text, 'utf8').digest('hex');

function log(event) {
  const line = JSON.stringify(event) + '\n';
  try { fs.writeSync(1, line); } catch (e) { /* stdout gone: the file copy still counts */ }
  if (env.FAKE_SIDECAR_LOG) fs.appendFileSync(env.FAKE_SIDECAR_LOG, line);
}

// Open descriptors as [number, target]. Node holds a few of its own (event loop, pipes); a test
// looks among them for anything the shell could have leaked.
function descriptors() {
  const out = [];
  for (const name of fs.readdirSync('/proc/self/fd')) {
    try {
      out.push([Number(name), fs.readlinkSync('/proc/self/fd/' + name)]);
    } catch (e) {
      // the listing's own descriptor, closed by now
    }
  }
  return out.sort((a, b) => a[0] - b[0]);
}

const optionalSha = (v) => (v === undefined ? null : sha256(v));

log({
  event: 'start',
  pid: process.pid,
  ppid: process.ppid,
  mode,
  cwd: process.cwd(),
  argv: process.argv.slice(1),
  fds: descriptors(),
  env: {
    PORT: env.PORT ?? null,
    TALVO_API_PORT: env.TALVO_API_PORT ?? null,
    TALVO_REPO_ROOT: env.TALVO_REPO_ROOT ?? null,
    TALVO_DESKTOP_BRIDGE_EPOCH: env.TALVO_DESKTOP_BRIDGE_EPOCH ?? null,
  },
  envNames: Object.keys(env).sort(),
  secretSha256: optionalSha(env.TALVO_DESKTOP_BRIDGE_SECRET),
  secretStoreKeySha256: optionalSha(env.TALVO_SECRET_STORE_KEY),
});

if (mode === 'exit') process.exit(Number(env.FAKE_SIDECAR_EXIT_CODE || 1));

if (mode === 'grandchild') {
  const child = childProcess.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'],
                                   { stdio: 'ignore' });
  log({ event: 'grandchild', pid: child.pid });
}

function health(req, res) {
  const challenge = req.headers['x-zavik-desktop-challenge'] || '';
  const headers = { 'content-type': 'application/json' };
  const key = mode === 'stale_secret' ? 'an earlier run\'s secret, not ours: ' + secret : secret;
  if (mode !== 'no_proof') {
    headers['x-zavik-desktop-proof'] = hmac(key, `health\n${challenge}\n${epoch}`);
  }
  const body = {
    ok: mode !== 'never_healthy',
    apiVersion: mode === 'wrong_version' ? '0.1.11' : kVersion,
    capabilities: mode === 'missing_capability' ? kCapabilities.slice(0, 3) : kCapabilities,
  };
  res.writeHead(200, headers);
  res.end(JSON.stringify(body));
  return 'health';
}

const seenNonces = new Set();

// The v2 signature: nine lines over method, raw target, epoch, timestamp, nonce and the
// SHA-256 of the body, the session header and the server API key header.
function verify(req, body) {
  const h = req.headers;
  if (h['x-zavik-desktop-epoch'] !== epoch) return 'bad_epoch';
  const timestamp = h['x-zavik-desktop-timestamp'] || '';
  if (!/^[0-9]+$/.test(timestamp)) return 'bad_timestamp';
  if (Math.abs(Math.floor(Date.now() / 1000) - Number(timestamp)) > kMaxSkewSeconds) {
    return 'stale_timestamp';
  }
  const nonce = h['x-zavik-desktop-nonce'] || '';
  if (!/^[0-9a-f]{64}$/.test(nonce)) return 'bad_nonce';
  const message = ['v2', req.method.toUpperCase(), req.url, epoch, timestamp, nonce, sha256(body),
                   sha256(h['x-zavik-session'] ?? ''), sha256(h['x-talvo-api-key'] ?? '')]
                      .join('\n');
  const expected = Buffer.from(hmac(secret, message), 'utf8');
  const given = Buffer.from(h['x-zavik-desktop-signature'] || '', 'utf8');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
    return 'bad_signature';
  }
  const apiKey = env.TALVO_SERVER_API_KEY;
  if (apiKey !== undefined && h['x-talvo-api-key'] !== apiKey.trim()) return 'bad_api_key';
  if (seenNonces.has(nonce)) return 'repeated_nonce';
  seenNonces.add(nonce);
  return 'ok';
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size > kMaxBody) { req.destroy(); return; }
    chunks.push(c);
  });
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    let verdict;
    if (req.method === 'GET' && req.url === '/api/health') {
      verdict = health(req, res);
    } else {
      verdict = verify(req, body);
      const status = verdict === 'ok' ? 200 : 401;
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(verdict === 'ok' ? { ok: true, method: req.method, target: req.url }
                                              : { error: verdict }));
    }
    const headers = [];
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
      headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    }
    log({ event: 'request', method: req.method, target: req.url, headers,
          bodySha256: sha256(body), verdict });
  });
});

server.on('error', (e) => {
  log({ event: 'listen_failed', error: String(e && e.code) });
  process.exit(2);
});
server.listen(Number(env.PORT), '127.0.0.1', () => {
  log({ event: 'listening', port: server.address().port });
});
