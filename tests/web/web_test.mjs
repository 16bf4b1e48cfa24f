// The web page in headless Chromium: a fake camera fed from a webcam clip, the modes, the boxes,
// the configs sliders and the plot, the camera messages, and the page's output against the native
// runner's frame for frame on the same clip (played as a Y4M file, so both see the same bytes).
//
// usage: node tests/web/web_test.mjs [--clip CLIP.y4m] [--out DIR] [--runner PATH]
//   PR_CHROMIUM  the browser (default: chromium, chromium-browser or google-chrome on PATH)
// Needs web/wasm (scripts/web.sh --build-only) and the native runner (build/native by default).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const clip = path.resolve(option('--clip', path.join(root, '../shared/faces/clips/asl_hungry.y4m')));
const outDir = path.resolve(option('--out', path.join(root, 'build/web-test')));
const runner = path.resolve(option('--runner', path.join(root, 'build/native/host/portrait_rhythm_runner')));

// Trace fields of window.prPage.frames[].trace (web/app.js).
const T = { have: 0, status: 1, costUs: 2, mode: 3, hostMs: 4, templateMs: 5, width: 6, height: 7, x: 8, y: 9,
  size: 10, pulse: 11, pulseZoom: 12, pulseStrength: 13, tracked: 14, boxFound: 15, x0: 16, y0: 17, x1: 18,
  y1: 19, score: 20, smoothX: 21, smoothY: 22, ellipseQuality: 23, bilinearQuality: 24, costMs: 25 };
// Differences the detector may show between the WebAssembly and the native build (their float
// arithmetic differs: no fused multiply-add in SIMD128, libyuv's C rows against its x86 rows).
const TOLERANCE = { boxPx: 3, score: 0.03, centre: 0.01, window: 0.01 };

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures += 1;
}

function findBrowser() {
  if (process.env.PR_CHROMIUM) return process.env.PR_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error('no chromium on PATH (set PR_CHROMIUM)');
}

// web/ on 127.0.0.1, any free port.
function serve() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
  const webRoot = path.join(root, 'web');
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(webRoot, rel);
    if (!file.startsWith(webRoot + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    // Cross-origin isolated, as scripts/web_serve.py serves it: the page's clock resolves 5 us.
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream',
      'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; ++i) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
  return h >>> 0;
}

// Per-frame hashes of a Y4M file and its frame bytes.
function y4mFrames(file) {
  const data = fs.readFileSync(file);
  const nl = data.indexOf(10);
  const header = data.subarray(0, nl).toString();
  const w = Number(/ W(\d+)/.exec(header)[1]), h = Number(/ H(\d+)/.exec(header)[1]);
  const size = w * h * 3 / 2, frames = [];
  for (let at = nl + 1; at < data.length;) {
    const end = data.indexOf(10, at);
    frames.push(data.subarray(end + 1, end + 1 + size));
    at = end + 1 + size;
  }
  return { w, h, frames };
}

function readTrace(file) {
  const [head, ...rows] = fs.readFileSync(file, 'utf8').trim().split('\n');
  const names = head.split(',');
  return rows.map((row) => Object.fromEntries(row.split(',').map((v, i) => [names[i], v === '' ? null : Number(v)])));
}

function percentile(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))] : NaN;
}

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(page, fn, arg, timeoutMs, what) {
  try {
    await page.waitForFunction(fn, { timeout: timeoutMs, polling: 100 }, arg);
    return true;
  } catch {
    check(false, `${what} (waited ${timeoutMs} ms)`);
    return false;
  }
}

// Frames of the current source recorded after index `from`.
const framesSince = (page, from) => page.evaluate((f) => window.prPage.frames.slice(f), from);
const frameCount = (page) => page.evaluate(() => window.prPage.frames.length);

async function selectMode(page, mode) {
  await page.select('#mode', String(mode));
}

// Ink in each lane of the strip plot (pixels that are neither background nor label text).
const plotInk = (page) => page.evaluate(() => {
  const c = document.getElementById('plot'), ctx = c.getContext('2d');
  const d = ctx.getImageData(0, 0, c.width, c.height).data, lane = c.height / 4, ink = [0, 0, 0, 0];
  for (let y = 0; y < c.height; ++y) {
    for (let x = 112; x < c.width; ++x) {
      const i = (y * c.width + x) * 4;
      const r = d[i], g = d[i + 1], b = d[i + 2];
      if (!(r === g && g === b) && !(r > 200 && g < 60)) ink[Math.min(3, Math.floor(y / lane))] += 1;
    }
  }
  return ink;
});

async function cameraChecks(browser, base) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1300 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base, { waitUntil: 'load' });
  if (!await waitFor(page, () => window.prPage && window.prPage.ready, null, 30000, 'the page loads the filter')) return;
  check(true, 'the page loads the filter');
  if (!await waitFor(page, () => window.prPage.source === 'camera' && window.prPage.frames.length > 10, null, 20000,
    'the fake camera feeds frames')) return;
  check(true, 'the fake camera feeds frames');
  await page.click('#marks');
  for (const mode of [1, 2, 6]) {
    await selectMode(page, mode);
    await wait(300);
    const from = await frameCount(page);
    await wait(mode === 1 ? 4000 : 3000);  // mode 1 beats every 1.7 s
    const frames = (await framesSince(page, from)).filter((f) => f.source === 'camera' && f.trace[T.have]);
    check(frames.length >= 20, `mode ${mode}: ${frames.length} camera frames through the filter`);
    check(frames.every((f) => f.trace[T.mode] === mode && f.trace[T.status] === 0), `mode ${mode}: every frame ran mode ${mode} with status 0`);
    const changed = frames.filter((f) => f.hash !== f.inputHash).length;
    check(changed > 0 && (mode === 1 || changed >= frames.length * 0.9), `mode ${mode}: ${changed} of ${frames.length} frames left changed`);
    if (mode !== 1) {
      const boxed = frames.filter((f) => f.trace[T.boxFound]).length;
      check(boxed >= frames.length * 0.8, `mode ${mode}: a face box on ${boxed} of ${frames.length} frames`);
    }
    const ink = await plotInk(page);
    check(ink[0] > 300 && ink[1] > 300 && ink[3] > 300 && (mode !== 2 || ink[2] > 300),
      `mode ${mode}: the plot fills (ink per lane ${ink.join(' ')})`);
    // Mode 1 rests between its beats: the picture is taken on a beat.
    if (mode === 1)
      await page.waitForFunction(() => {
        const f = window.prPage.frames[window.prPage.frames.length - 1];
        return f && f.trace[0] && 1 / f.trace[10] > 1.05;
      }, { timeout: 5000, polling: 'raf' }).catch(() => {});
    const file = path.join(outDir, `mode${mode}.png`);
    await page.screenshot({ path: file });
    console.log(`     screenshot ${path.relative(root, file)}`);
  }
  await page.click('#filteredOnly');
  const hidden = await page.evaluate(() => getComputedStyle(document.getElementById('inputFigure')).display === 'none');
  await page.click('#filteredOnly');
  const shown = await page.evaluate(() => getComputedStyle(document.getElementById('inputFigure')).display !== 'none');
  check(hidden && shown, '"filtered picture only" hides the input picture and shows it again');
  check(errors.length === 0, `no script errors on the camera page${errors.length ? ': ' + errors.join('; ') : ''}`);
  await page.close();
}

// getUserMedia failing as a refused or absent camera does.
async function cameraMessageChecks(browser, base) {
  for (const [name, expect] of [['NotAllowedError', /camera was refused/], ['NotFoundError', /No camera is available/]]) {
    const page = await browser.newPage();
    await page.evaluateOnNewDocument((n) => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('test', n));
    }, name);
    await page.goto(base, { waitUntil: 'load' });
    const ok = await waitFor(page, () => window.prPage && window.prPage.message !== '', null, 20000, `${name}: a message`);
    if (ok) {
      const shown = await page.evaluate(() => !document.getElementById('message').hidden &&
        document.getElementById('message').textContent);
      check(expect.test(shown || ''), `${name}: the page says "${shown}"`);
    }
    await page.close();
  }
}

// Plays the clip as a Y4M file in mode `mode` and returns one pass of records.
async function playClip(page, mode, frameTotal) {
  await selectMode(page, mode);
  const run = await page.evaluate(() => {
    window.prPage.frames = [];
    document.getElementById('file').value = '';
    return window.prPage.run + 1;
  });
  const input = await page.$('#file');
  await input.uploadFile(clip);
  const ok = await waitFor(page, ([r, n]) => window.prPage.frames.filter((f) => f.run === r).length >= n,
    [run, frameTotal], 60000, `mode ${mode}: the clip plays through the page`);
  if (!ok) return null;
  return page.evaluate(([r, n]) => window.prPage.frames.filter((f) => f.run === r && f.source === 'y4m' && f.k < n),
    [run, frameTotal]);
}

function runNative(mode, configs) {
  const out = path.join(outDir, `native_mode${mode}.y4m`), trace = path.join(outDir, `native_mode${mode}.csv`);
  const extra = configs ? ['--configs', configs] : [];
  const log = execFileSync(runner, ['--mode', String(mode), ...extra, '--quiet', '--trace', trace, clip, out],
    { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
  return { frames: y4mFrames(out).frames, trace: readTrace(trace), log };
}

const near = (a, b, tol) => a !== null && b !== null && Math.abs(a - b) <= tol;

async function nativeComparison(browser, base) {
  const page = await browser.newPage();
  await page.goto(base + '?nocamera', { waitUntil: 'load' });
  if (!await waitFor(page, () => window.prPage && window.prPage.ready, null, 30000, 'the page loads (no camera)')) return;
  const total = y4mFrames(clip).frames.length;
  const costs = [];
  for (const mode of [0, 1, 3, 4, 5, 2, 6]) {
    const web = await playClip(page, mode, total);
    if (!web) continue;
    const native = runNative(mode);
    const nativeHashes = native.frames.map(fnv1a);
    const same = web.filter((f) => f.hash === nativeHashes[f.k]).length;
    const lowered = web.filter((f) => f.trace[T.have] && (!f.trace[T.ellipseQuality] || !f.trace[T.bilinearQuality])).length;
    if (lowered) {
      // The filter lowered its quality after a frame over its budget: the output depends on this
      // machine's speed from there on, as the runner says of such runs.
      console.log(`SKIP mode ${mode}: the page went over the 30 ms budget, the output depends on the machine's speed`);
    } else if (![2, 6, 7].includes(mode)) {
      const differ = web.filter((f) => f.hash !== nativeHashes[f.k]).map((f) => f.k);
      check(same === total, `mode ${mode}: ${same} of ${total} frames equal the native runner's byte for byte` +
        (differ.length ? ` (not: ${differ.slice(0, 10).join(' ')})` : ''));
    } else {
      let bad = 0, worst = { box: 0, centre: 0, window: 0 };
      for (const f of web) {
        const n = native.trace[f.k], t = f.trace;
        const boxOk = (t[T.boxFound] === 1) === (n.box_x0 !== null) && (!t[T.boxFound] ||
          (near(t[T.x0], n.box_x0, TOLERANCE.boxPx) && near(t[T.y0], n.box_y0, TOLERANCE.boxPx) &&
           near(t[T.x1], n.box_x1, TOLERANCE.boxPx) && near(t[T.y1], n.box_y1, TOLERANCE.boxPx) &&
           near(t[T.score], n.box_score, TOLERANCE.score)));
        const centreOk = near(t[T.smoothX], n.smooth_x, TOLERANCE.centre) && near(t[T.smoothY], n.smooth_y, TOLERANCE.centre);
        const windowOk = near(t[T.x], n.x, TOLERANCE.window) && near(t[T.y], n.y, TOLERANCE.window) &&
          near(t[T.size], n.size, TOLERANCE.window);
        if (t[T.boxFound] && n.box_x0 !== null)
          worst.box = Math.max(worst.box, ...[[T.x0, 'box_x0'], [T.y0, 'box_y0'], [T.x1, 'box_x1'], [T.y1, 'box_y1']]
            .map(([i, k]) => Math.abs(t[i] - n[k])));
        worst.centre = Math.max(worst.centre, Math.abs(t[T.smoothX] - n.smooth_x), Math.abs(t[T.smoothY] - n.smooth_y));
        worst.window = Math.max(worst.window, Math.abs(t[T.x] - n.x), Math.abs(t[T.y] - n.y), Math.abs(t[T.size] - n.size));
        if (!(boxOk && centreOk && windowOk)) bad += 1;
      }
      check(bad === 0, `mode ${mode}: boxes, face centres and windows of all ${total} frames within the detector's ` +
        `tolerance of the native runner's (worst: box ${worst.box} px, centre ${worst.centre.toFixed(4)}, ` +
        `window ${worst.window.toFixed(4)}; ${same} frames equal byte for byte)`);
    }
    if ([1, 2, 6].includes(mode)) {
      const ms = web.map((f) => f.trace[T.costUs] / 1000), nms = native.trace.map((r) => r.cost_us / 1000);
      costs.push(`mode ${mode} at ${web[0].trace[T.width] || 640}x${web[0].trace[T.height] || 480}: page median ` +
        `${percentile(ms, 0.5).toFixed(2)} ms, p95 ${percentile(ms, 0.95).toFixed(2)} ms; native median ` +
        `${percentile(nms, 0.5).toFixed(2)} ms, p95 ${percentile(nms, 0.95).toFixed(2)} ms`);
    }
  }

  // A slider sends "configs" and then "mode" again, and the output follows it: heart_scale1 1.5 in mode 1.
  await selectMode(page, 1);
  await page.evaluate(() => {
    const s = document.getElementById('cfg_heart_scale1');
    s.value = '1.5';
    s.dispatchEvent(new Event('input'));
  });
  const sent = await page.evaluate(() => document.getElementById('sent').textContent);
  check(/setProperty\("configs", '\{"heart_scale1":1.5,"heart_scale2":1.06,"front_back_scale1":1.2,"front_back_scale2":1.5,"lock_x_rate":0.5,"lock_y_rate":0.35\}'\) -> 0\nsetProperty\("mode", "1"\) -> 0/.test(sent),
    `the slider's JSON is sent and shown: ${JSON.stringify(sent)}`);
  const sliders = await page.evaluate(() => [...document.querySelectorAll('#configs input[type=range]')]
    .map((s) => `${s.id.slice(4)} ${s.min}..${s.max}`));
  check(sliders.length === 6, `a slider for every "configs" member: ${sliders.join(', ')}`);
  const web = await playClip(page, 1, total);
  if (web) {
    const native = runNative(1, await page.evaluate(() => {
      const o = {};
      for (const s of document.querySelectorAll('#configs input[type=range]')) o[s.id.slice(4)] = Number(s.value);
      return JSON.stringify(o);
    }));
    const nativeHashes = native.frames.map(fnv1a);
    const zoom = Math.max(...web.map((f) => (f.trace[T.have] ? 1 / f.trace[T.size] : 1)));
    check(Math.abs(zoom - 1.5) < 0.01, `heart_scale1 1.5: the first beat zooms to ${zoom.toFixed(3)}`);
    const same = web.filter((f) => f.hash === nativeHashes[f.k]).length;
    check(same === total, `heart_scale1 1.5: ${same} of ${total} frames equal the native runner's with the same configs`);
  }
  await page.click('#resetConfigs');
  const reset = await page.evaluate(() => document.getElementById('sent').textContent);
  check(reset.includes(`'{"heart_scale1":1.08,"heart_scale2":1.06,"front_back_scale1":1.2,"front_back_scale2":1.5,` +
    `"lock_x_rate":0.5,"lock_y_rate":0.35}') -> 0`), `"default configs" sends the defaults: ${JSON.stringify(reset)}`);
  await page.close();
  console.log('per-frame cost around processFrame, this clip:\n  ' + costs.join('\n  '));
}

async function main() {
  for (const [what, p] of [['clip', clip], ['runner', runner], ['page module', path.join(root, 'web/wasm/portrait_rhythm.wasm')]])
    if (!fs.existsSync(p)) throw new Error(`no ${what} at ${p}`);
  fs.mkdirSync(outDir, { recursive: true });
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}/`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pr-web-profile-'));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${clip}`,
    '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');  // Chromium refuses to start as root otherwise
  const browser = await puppeteer.launch({ executablePath: findBrowser(), headless: true, args: flags,
    ignoreDefaultArgs: ['--enable-automation'], protocolTimeout: 120000 });
  try {
    await cameraChecks(browser, base);
    await cameraMessageChecks(browser, base);
    await nativeComparison(browser, base);
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (failures) {
    console.log(`${failures} check(s) failed`);
    process.exit(1);
  }
  console.log('web: all checks passed');
}

main().catch((e) => {
  console.error(`web_test: ${e.stack || e}`);
  process.exit(1);
});
