#!/usr/bin/env node
// Stand-in for the local API sidecar in the shell's tests. Started by the shell with PORT,
// TALVO_DESKTOP_BRIDGE_SECRET, TALVO_DESKTOP_BRIDGE_EPOCH (and TALVO_SECRET_STORE_KEY), it
// answers GET /api/health with the HMAC proof over the challenge and checks the v2 signature of
// every other request (401 for a bad signature, a timestamp more than 300 s off, or a nonce seen
// before). It writes one JSON line per event to stdout (the sidecar log) and, when
// FAKE_SIDECAR_LOG names a file, appends the same line there (for a child whose stdout is
// /dev/null). Secrets never appear in the log, only their SHA-256.
//
// FAKE_SIDECAR_MODE picks a behaviour; FAKE_SIDECAR_MODE_FILE, when it names a file, overrides it
// with the file's trimmed text, read at each start, so that a test can make one child
// incompatible and the next one the shell starts healthy. Run by a test on a port of its
// choosing (PORT) with a secret of its own, no_proof and stale_secret are a foreign service on
// that port: one that proves nothing, and one that proves itself under another secret.
//   healthy (default)   a ready API
//   no_proof            health answers without the proof header
//   stale_secret        proof made with another secret (a sidecar left from an earlier run)
//   wrong_version       apiVersion "0.1.11"
//   missing_capability  one required capability left out
//   exit                logs its start, then exits with FAKE_SIDECAR_EXIT_CODE (default 1)
//   never_healthy       proves itself but answers ok: false
//   grandchild          healthy, and starts a long-running child of its own first
//
// FAKE_SIDECAR_HEALTH, a JSON object, scripts the health answer further (every member optional):
//   status    the status code (default 200)
//   headers   extra response headers, {name: value}
//   proof     "valid", "none", "upper" (the valid proof in uppercase) or "replay" (the proof of
//             the first challenge this process saw, whatever the request's challenge)
//   body      the JSON body (default the mode's), or a string sent as it is
//   size      pads a JSON object body with a leading "pad" member to exactly this many bytes,
//             written in 64 KiB blocks as the client takes them
//   chunked   true: no Content-Length, the body goes out chunked
// A health request is logged once its response has closed, with `finished` telling whether the
// whole body got out (false when the client hung up before taking it).
//
// Signed requests whose signature checks out reach the test routes (query parameters as noted;
// sizes in bytes, times in milliseconds); any other path answers {ok, method, target}:
//   /api/echo                 200 JSON {method, target, headers, body (text), bodySha256}
//   /api/status/<code>        that status; body = the `body` parameter as given (none when
//                             absent), content type = `type` (default application/json;
//                             "none" sends none)
//   /api/redirect/<code>      that status with a location header and a short body
//   /api/body                 `size` bytes of `fill` (one character, default "x"), declared with
//                             Content-Length unless `chunked=1`; `status` and `type` as above
//                             (type default text/plain)
//   /api/slow                 head after `headerDelay`, then `chunks` (default 1000) chunks of
//                             `chunkSize` (default 16) bytes, one every `every` ms (default 50);
//                             `status` and `type` as above
//   /api/binary               `size` bytes (default 256) counting 0, 1, ... 255, 0, ... as
//                             application/octet-stream
//   /api/stream               an event stream scripted by the request's JSON body, or else by
//                             the `script` parameter (JSON), every member optional:
//                               status (200), contentType ("text/event-stream"; null: none),
//                               chunks [{text | hex, pause (ms before it)}] written one by one,
//                               repeat {text, times} written after them in large writes,
//                               hold (true: never end the body; the client must hang up)
//                             its end is logged as {event: "stream_closed", finished}, finished
//                             false when the client hung up first
//
// Request methods that Node's parser refuses (lower-case "patch", other extension methods) are
// read from the raw bytes, checked and logged like the others.
// Runs on Node 18 and later.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const childProcess = require('child_process');

const env = process.env;
function modeFromFile(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch (e) {
    return '';  // no file yet: the variable decides
  }
}
const mode = (env.FAKE_SIDECAR_MODE_FILE && modeFromFile(env.FAKE_SIDECAR_MODE_FILE)) ||
             env.FAKE_SIDECAR_MODE || 'healthy';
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

const script = env.FAKE_SIDECAR_HEALTH ? JSON.parse(env.FAKE_SIDECAR_HEALTH) : {};
let firstChallenge;

// The body as [head, pad length, tail]: a JSON object padded to `script.size` bytes gets a
// leading "pad" member of 'x's.
function healthBody() {
  const value = script.body !== undefined ? script.body : {
    ok: mode !== 'never_healthy',
    apiVersion: mode === 'wrong_version' ? '0.1.11' : kVersion,
    capabilities: mode === 'missing_capability' ? kCapabilities.slice(0, 3) : kCapabilities,
  };
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  if (script.size === undefined) return [text, 0, ''];
  const head = '{"pad":"';
  const tail = '",' + text.slice(1);
  return [head, script.size - head.length - tail.length, tail];
}

function health(req, res, done) {
  const challenge = req.headers['x-zavik-desktop-challenge'] || '';
  if (firstChallenge === undefined) firstChallenge = challenge;
  const key = mode === 'stale_secret' ? 'an earlier run\'s secret, not ours: ' + secret : secret;
  const proofKind = script.proof || (mode === 'no_proof' ? 'none' : 'valid');
  const headers = { 'content-type': 'application/json', ...(script.headers || {}) };
  const proofOver = (c) => hmac(key, `health\n${c}\n${epoch}`);
  if (proofKind === 'valid') headers['x-zavik-desktop-proof'] = proofOver(challenge);
  if (proofKind === 'upper') headers['x-zavik-desktop-proof'] = proofOver(challenge).toUpperCase();
  if (proofKind === 'replay') headers['x-zavik-desktop-proof'] = proofOver(firstChallenge);
  const [head, pad, tail] = healthBody();
  if (!script.chunked) headers['content-length'] = Buffer.byteLength(head) + pad + Buffer.byteLength(tail);
  res.on('close', () => done(res.writableFinished));
  res.writeHead(script.status || 200, headers);
  res.write(head);
  const block = 'x'.repeat(64 * 1024);
  let left = pad;
  const pump = () => {
    while (left > 0 && !res.destroyed) {
      const n = Math.min(left, block.length);
      left -= n;
      if (!res.write(n === block.length ? block : block.slice(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    if (!res.destroyed) res.end(tail);
  };
  pump();
}

const seenNonces = new Set();

// The v2 signature: nine lines over method, raw target, epoch, timestamp, nonce and the
// SHA-256 of the body, the session header and the server API key header. `h` has lower-case
// names.
function verify(method, target, h, body) {
  if (h['x-zavik-desktop-epoch'] !== epoch) return 'bad_epoch';
  const timestamp = h['x-zavik-desktop-timestamp'] || '';
  if (!/^[0-9]+$/.test(timestamp)) return 'bad_timestamp';
  if (Math.abs(Math.floor(Date.now() / 1000) - Number(timestamp)) > kMaxSkewSeconds) {
    return 'stale_timestamp';
  }
  const nonce = h['x-zavik-desktop-nonce'] || '';
  if (!/^[0-9a-f]{64}$/.test(nonce)) return 'bad_nonce';
  const message = ['v2', method.toUpperCase(), target, epoch, timestamp, nonce, sha256(body),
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

function logRequest(method, target, headers, body, verdict, extra) {
  log({ event: 'request', method, target, headers, bodySha256: sha256(body), verdict, ...extra });
}

// ---- Test routes (signed requests only) ----

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes `total` bytes made by `block(offset, n)` in pieces of at most 64 KiB, waiting for the
// client to take each before the next; stops quietly when the client hangs up.
async function pump(res, total, block) {
  for (let offset = 0; offset < total && !res.destroyed;) {
    const n = Math.min(64 * 1024, total - offset);
    if (!res.write(block(offset, n))) await new Promise((resolve) => res.once('drain', resolve));
    offset += n;
  }
}

function contentType(params, fallback) {
  const type = params.get('type');
  if (type === 'none') return {};
  return { 'content-type': type === null ? fallback : type };
}

async function streamScript(res, script) {
  res.on('close', () => log({ event: 'stream_closed', finished: res.writableFinished }));
  const headers = {};
  const type = script.contentType === undefined ? 'text/event-stream' : script.contentType;
  if (type !== null) headers['content-type'] = type;
  res.writeHead(script.status || 200, headers);
  res.flushHeaders();
  for (const chunk of script.chunks || []) {
    if (chunk.pause) await sleep(chunk.pause);
    if (res.destroyed) return;
    const bytes = chunk.hex !== undefined ? Buffer.from(chunk.hex, 'hex') : Buffer.from(chunk.text);
    if (!res.write(bytes)) await new Promise((resolve) => res.once('drain', resolve));
  }
  if (script.repeat) {
    const unit = Buffer.from(script.repeat.text);
    const perBlock = Math.max(1, Math.floor(64 * 1024 / unit.length));
    const block = Buffer.concat(Array(perBlock).fill(unit));
    for (let left = script.repeat.times; left > 0 && !res.destroyed;) {
      const n = Math.min(perBlock, left);
      left -= n;
      const piece = n === perBlock ? block : block.subarray(0, n * unit.length);
      if (!res.write(piece)) await new Promise((resolve) => res.once('drain', resolve));
    }
  }
  if (!script.hold) res.end();
}

// Answers the request when it names a test route; false otherwise.
function route(req, res, headers, body) {
  const url = new URL(req.url, 'http://fake');
  const params = url.searchParams;
  const parts = url.pathname.split('/');
  const number = (name, fallback) => (params.has(name) ? Number(params.get(name)) : fallback);
  switch (parts[2]) {
    case 'echo': {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ method: req.method, target: req.url, headers,
                               body: body.toString('utf8'), bodySha256: sha256(body) }));
      return true;
    }
    case 'status': {
      res.writeHead(Number(parts[3]), contentType(params, 'application/json'));
      res.end(params.has('body') ? params.get('body') : undefined);
      return true;
    }
    case 'redirect': {
      res.writeHead(Number(parts[3]), { location: '/api/echo', 'content-type': 'text/plain' });
      res.end('moved');
      return true;
    }
    case 'body': {
      const size = number('size', 0);
      const fill = (params.get('fill') || 'x').charAt(0);
      const headers = contentType(params, 'text/plain');
      if (params.get('chunked') !== '1') headers['content-length'] = size;
      res.writeHead(number('status', 200), headers);
      const block = Buffer.alloc(64 * 1024, fill);
      pump(res, size, (offset, n) => block.subarray(0, n)).then(() => res.end());
      return true;
    }
    case 'slow': {
      const chunk = 'y'.repeat(number('chunkSize', 16));
      (async () => {
        await sleep(number('headerDelay', 0));
        res.writeHead(number('status', 200), contentType(params, 'text/plain'));
        res.flushHeaders();
        for (let i = number('chunks', 1000); i > 0 && !res.destroyed; --i) {
          res.write(chunk);
          await sleep(number('every', 50));
        }
        res.end();
      })();
      return true;
    }
    case 'binary': {
      const size = number('size', 256);
      const block = Buffer.alloc(64 * 1024);
      for (let i = 0; i < block.length; ++i) block[i] = i % 256;
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
      pump(res, size, (offset, n) => block.subarray(0, n)).then(() => res.end());
      return true;
    }
    case 'stream': {
      const text = body.length > 0 ? body.toString('utf8') : params.get('script') || '{}';
      streamScript(res, JSON.parse(text));
      return true;
    }
    default:
      return false;
  }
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
    const headers = [];
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
      headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    }
    if (req.method === 'GET' && req.url === '/api/health') {
      health(req, res, (finished) =>
        logRequest(req.method, req.url, headers, body, 'health', { finished }));
      return;
    }
    const verdict = verify(req.method, req.url, req.headers, body);
    logRequest(req.method, req.url, headers, body, verdict);
    if (verdict === 'ok' && route(req, res, headers, body)) return;
    const status = verdict === 'ok' ? 200 : 401;
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(verdict === 'ok' ? { ok: true, method: req.method, target: req.url }
                                            : { error: verdict }));
  });
});

// Node's parser knows a fixed list of upper-case methods. A request with any other method is
// taken from the bytes that arrived (one small request: its head and body arrive together).
server.on('clientError', (err, socket) => {
  const raw = err.rawPacket;
  const end = raw ? raw.indexOf('\r\n\r\n') : -1;
  if (err.code !== 'HPE_INVALID_METHOD' || end < 0) {
    log({ event: 'client_error', code: String(err.code) });
    socket.destroy();
    return;
  }
  const lines = raw.subarray(0, end).toString('latin1').split('\r\n');
  const [method, target] = lines[0].split(' ');
  const headers = [];
  const lower = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon);
    const value = line.slice(colon + 1).trim();
    headers.push([name, value]);
    if (lower[name.toLowerCase()] === undefined) lower[name.toLowerCase()] = value;
  }
  const body = raw.subarray(end + 4, end + 4 + Number(lower['content-length'] || 0));
  const verdict = verify(method, target, lower, body);
  const reply = JSON.stringify(verdict === 'ok' ? { ok: true, method, target } : { error: verdict });
  socket.end(`HTTP/1.1 ${verdict === 'ok' ? '200 OK' : '401 Unauthorized'}\r\n` +
             'content-type: application/json\r\nconnection: close\r\n' +
             `content-length: ${Buffer.byteLength(reply)}\r\n\r\n${reply}`);
  logRequest(method, target, headers, body, verdict);
});

server.on('error', (e) => {
  log({ event: 'listen_failed', error: String(e && e.code) });
  process.exit(2);
});
server.listen(Number(env.PORT), '127.0.0.1', () => {
  log({ event: 'listening', port: server.address().port });
});
