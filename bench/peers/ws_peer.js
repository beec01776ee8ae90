// Node's `ws` client on the benchmarks' load server (bench/flood_server.cpp), with the same
// commands and result lines as bridge_bench:
//
//   node ws_peer.js recv    --port P --sizes 16,256 --counts N1,N2 --rounds R
//   node ws_peer.js echo    --port P --count N --rounds R
//   node ws_peer.js send    --port P --sizes 64,65536 --counts N1,N2 --rounds R
//   node ws_peer.js connect --port P [--tls-port Q --ca ca.pem] --count N --rounds R
//   node ws_peer.js feed    --port P --feeds 200:1000,... --feed-seconds S --rounds R
'use strict';

const fs = require('fs');
const path = require('path');
const WebSocket = require(path.join(__dirname, '..', 'node_modules', 'ws'));

const kWaitMs = 60000;  // the longest any single step may take

function parse(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    if (!argv[i].startsWith('--')) fail(`unexpected argument ${argv[i]}`);
    const key = argv[i].slice(2);
    if (i + 1 < argv.length && !argv[i + 1].startsWith('--')) options[key] = argv[++i];
    else options[key] = '1';
  }
  return options;
}

function numbers(text) {
  return (text || '').split(',').filter((s) => s.length > 0).map(Number);
}

function fail(text) {
  process.stderr.write(`error: ${text}\n`);
  process.exit(1);
}

function print(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

function payload(size) {
  let text = '';
  for (let i = 0; i < size; i++) text += String.fromCharCode(97 + (i % 26));
  return text;
}

const now = () => process.hrtime.bigint();
const seconds = (start) => Number(now() - start) / 1e9;

function percentile(samples, q) {
  samples.sort((a, b) => a - b);
  return samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
}

// Opens a connection; resolves once it is open.
function open(url, extra) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, Object.assign({ perMessageDeflate: false }, extra || {}));
    const timer = setTimeout(() => reject(new Error(`connect ${url}: time-out`)), kWaitMs);
    ws.once('open', () => {
      clearTimeout(timer);
      resolve(ws);
    });
    ws.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

function close(ws) {
  return new Promise((resolve) => {
    if (ws.readyState === WebSocket.CLOSED) return resolve();
    const timer = setTimeout(() => {
      ws.terminate();
      resolve();
    }, kWaitMs);
    ws.once('close', () => {
      clearTimeout(timer);
      resolve();
    });
    ws.close(1000);
  });
}

// Resolves once count messages have come in; check(data) may reject one.
function receive(ws, count, check) {
  return new Promise((resolve, reject) => {
    let received = 0;
    const timer = setTimeout(() => reject(new Error(`only ${received} of ${count} messages`)), kWaitMs);
    const onMessage = (data, isBinary) => {
      const problem = check(data, isBinary, received);
      if (problem) {
        clearTimeout(timer);
        ws.off('message', onMessage);
        return reject(new Error(problem));
      }
      if (++received === count) {
        clearTimeout(timer);
        ws.off('message', onMessage);
        resolve();
      }
    };
    ws.on('message', onMessage);
    ws.once('close', () => reject(new Error(`closed after ${received} of ${count} messages`)));
  });
}

async function recv(o) {
  const sizes = numbers(o.sizes);
  const counts = numbers(o.counts);
  for (let round = 0; round < Number(o.rounds || 1); round++) {
    for (let i = 0; i < sizes.length; i++) {
      const ws = await open(`ws://127.0.0.1:${o.port}/flood?size=${sizes[i]}&count=${counts[i]}`);
      const start = now();
      const done = receive(ws, counts[i], (data, isBinary, n) =>
        isBinary || data.length !== sizes[i] ? `message ${n}: ${data.length} bytes` : null);
      ws.send('go');
      await done;
      const s = seconds(start);
      await close(ws);
      print({ measure: 'recv', size: sizes[i], count: counts[i], round, seconds: s });
    }
  }
}

// The feeds of --feeds SIZE:RATE,... for --feed-seconds each (bench_common.h's Feeds).
function feeds(o) {
  const seconds = Number(o['feed-seconds'] || 2);
  return (o.feeds || '').split(',').filter((s) => s.length > 0).map((item) => {
    const [size, rate] = item.split(':').map(Number);
    return { size, rate, count: Math.max(1, Math.floor(rate * seconds)) };
  });
}

// The wall clock in ns (the load server stamps its sends with it), to about a µs.
const wallNanos = () => (performance.timeOrigin + performance.now()) * 1e6;

// A paced feed taken in the message handler; the whole process's time (process.cpuUsage).
async function feed(o) {
  for (let round = 0; round < Number(o.rounds || 1); round++) {
    for (const f of feeds(o)) {
      const ws = await open(`ws://127.0.0.1:${o.port}/feed?size=${f.size}&rate=${f.rate}&count=${f.count}`);
      const delays = [];
      const cpu = process.cpuUsage();
      const start = now();
      const done = receive(ws, f.count, (data, isBinary, n) => {
        const at = wallNanos();
        if (isBinary || data.length !== f.size) return `message ${n}: ${data.length} bytes`;
        const stamp = data.toString('latin1', 0, 31).split(' ');
        if (Number(stamp[0]) !== n) return `message ${n} out of order (it says ${stamp[0]})`;
        delays.push((at - Number(stamp[1])) / 1e3);
        return null;
      });
      ws.send('go');
      await done;
      const s = seconds(start);
      const used = process.cpuUsage(cpu);
      await close(ws);
      const p50 = percentile(delays, 0.5);
      print({
        measure: 'feed', size: f.size, rate: f.rate, count: f.count, round, seconds: s,
        cpu_ms: (used.user + used.system) / 1e3, p50_us: p50, p99_us: percentile(delays, 0.99),
        max_us: delays[delays.length - 1],
      });
    }
  }
}

async function echo(o) {
  const count = Number(o.count || 10000);
  const warmup = Number(o.warmup || 200);
  const text = payload(64);
  for (let round = 0; round < Number(o.rounds || 1); round++) {
    const ws = await open(`ws://127.0.0.1:${o.port}/echo`);
    const samples = [];
    await new Promise((resolve, reject) => {
      let i = -warmup;
      let start = 0n;
      const timer = setTimeout(() => reject(new Error('echo: time-out')), kWaitMs);
      ws.on('message', (data) => {
        const end = now();
        if (data.length !== 64) return reject(new Error('echo of the wrong length'));
        if (i >= 0) samples.push(Number(end - start));
        if (++i === count) {
          clearTimeout(timer);
          return resolve();
        }
        start = now();
        ws.send(text);
      });
      start = now();
      ws.send(text);
    });
    ws.removeAllListeners('message');
    await close(ws);
    print({
      measure: 'echo', size: 64, count, round,
      p50_ns: percentile(samples, 0.5), p99_ns: percentile(samples, 0.99), p999_ns: percentile(samples, 0.999),
    });
  }
}

async function send(o) {
  const sizes = numbers(o.sizes);
  const counts = numbers(o.counts);
  for (let round = 0; round < Number(o.rounds || 1); round++) {
    for (let i = 0; i < sizes.length; i++) {
      const text = payload(sizes[i]);
      const count = counts[i];
      const ws = await open(`ws://127.0.0.1:${o.port}/sink?count=${count}`);
      const expected = `done ${count} ${count * sizes[i]}`;
      const start = now();
      const done = receive(ws, 1, (data) => (data.toString() !== expected ? `server counted ${data}` : null));
      // Sends as fast as the socket takes them, keeping at most 4 MiB queued in the process.
      await new Promise((resolve) => {
        let sent = 0;
        const more = () => {
          while (sent < count && ws.bufferedAmount < 4 * 1024 * 1024) {
            ws.send(text);
            sent++;
          }
          if (sent < count) setImmediate(more);
          else resolve();
        };
        more();
      });
      await done;
      const s = seconds(start);
      await close(ws);
      print({ measure: 'send', size: sizes[i], threads: 1, count, round, seconds: s });
    }
  }
}

async function connect(o) {
  const count = Number(o.count || 100);
  const schemes = [['ws', o.port, {}]];
  if (o['tls-port']) schemes.push(['wss', o['tls-port'], { ca: fs.readFileSync(o.ca) }]);
  for (let round = 0; round < Number(o.rounds || 1); round++) {
    for (const [scheme, port, extra] of schemes) {
      const samples = [];
      for (let i = 0; i < count; i++) {
        const start = now();
        const ws = await open(`${scheme}://127.0.0.1:${port}/idle`, extra);
        samples.push(Number(now() - start) / 1e3);
        await close(ws);
      }
      print({ measure: 'connect', scheme, count, round, p50_us: percentile(samples, 0.5) });
    }
  }
}

const commands = { recv, echo, send, connect, feed };
const command = commands[process.argv[2]];
if (!command) fail('usage: ws_peer.js recv|echo|send|connect|feed --port P ...');
command(parse(process.argv.slice(3))).then(
  () => process.exit(0),
  (error) => fail(error.message),
);
