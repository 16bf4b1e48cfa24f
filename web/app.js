// The page: plays the host for the filter compiled to WebAssembly (wasm/portrait_rhythm.js), as the
// runner does for a clip. Frames come from the camera, a video file or a Y4M file; each one goes
// into a host frame, through processFrame at the host's clock, and out to the right-hand canvas,
// with the filter's per-frame record in the numbers and the strip plot.
'use strict';

// The "configs" members with the runner's ranges (0.1 to 10 for the scales, 0 to 1 for the rates).
const CONFIGS = [
  { key: 'heart_scale1', def: 1.08, min: 0.1, max: 10, step: 0.01, use: 'mode 1: zoom of the first beat' },
  { key: 'heart_scale2', def: 1.06, min: 0.1, max: 10, step: 0.01, use: 'mode 1: zoom of the second beat' },
  { key: 'front_back_scale1', def: 1.2, min: 0.1, max: 10, step: 0.01, use: 'modes 2, 3: zoom of the push-in' },
  { key: 'front_back_scale2', def: 1.5, min: 0.1, max: 10, step: 0.01, use: 'modes 2, 3: zoom of the second push' },
  { key: 'lock_x_rate', def: 0.5, min: 0, max: 1, step: 0.01, use: 'modes 2, 6: face position across the window' },
  { key: 'lock_y_rate', def: 0.35, min: 0, max: 1, step: 0.01, use: 'modes 2, 6: face position down the window' },
];
const BUDGET_MS = 30;
const START_MS = 1000;      // the runner's default --start-ms
const PLOT_FRAMES = 300;
const KEEP_FRAMES = 5000;   // records kept for window.prPage.frames
const MAX_SIDE = 1280;      // camera and video frames are scaled down to this

// Indices into the record pr_web_trace returns.
const T = {
  have: 0, status: 1, costUs: 2, mode: 3, hostMs: 4, templateMs: 5, width: 6, height: 7, x: 8, y: 9, size: 10,
  pulse: 11, pulseZoom: 12, pulseStrength: 13, tracked: 14, boxFound: 15, x0: 16, y0: 17, x1: 18, y1: 19,
  score: 20, smoothX: 21, smoothY: 22, ellipseQuality: 23, bilinearQuality: 24, costMs: 25, count: 26,
};

const $ = (id) => document.getElementById(id);
const inputCanvas = $('input'), outputCanvas = $('output'), plotCanvas = $('plot');
const inputCtx = inputCanvas.getContext('2d', { willReadFrequently: true });
const outputCtx = outputCanvas.getContext('2d');
const video = $('video');

// What tests and the console can see.
const page = window.prPage = { ready: false, source: null, run: 0, frames: [], sent: [], message: '' };

let M = null;            // the module
let source = null;       // { kind, stop() }
let configsTouched = false;
const plotRows = [];
const frameTimes = [];

function setStatus(text) { $('status').textContent = text; }

function showMessage(text) {
  page.message = text || '';
  $('message').textContent = page.message;
  $('message').hidden = !text;
}

// ---- properties, as a host sets them ------------------------------------------------------------

function setProperty(key, value) {
  const result = M.ccall('pr_web_set_property', 'number', ['string', 'string'], [key, value]);
  page.sent.push({ key, value, result });
  return result;
}

function configsJson() {
  const o = {};
  for (const c of CONFIGS) o[c.key] = Number($('cfg_' + c.key).value);
  return JSON.stringify(o);
}

// "configs" first, then "mode" again: the scales reach the keyframes when a mode is applied.
function applyProperties(withConfigs) {
  const lines = [];
  if (withConfigs) {
    const json = configsJson();
    lines.push(`setProperty("configs", '${json}') -> ${setProperty('configs', json)}`);
  }
  const mode = $('mode').value;
  lines.push(`setProperty("mode", "${mode}") -> ${setProperty('mode', mode)}`);
  $('sent').textContent = lines.join('\n');
}

function createFilter() {
  if (!M._pr_web_create()) throw new Error('the extension registered no provider or no filter');
  applyProperties(configsTouched);
  plotRows.length = 0;
  page.run += 1;
}

function buildConfigControls() {
  const box = $('configs');
  for (const c of CONFIGS) {
    const label = document.createElement('label');
    label.title = `${c.use}; default ${c.def}`;
    label.innerHTML = `<span>${c.key}</span><input id="cfg_${c.key}" type="range" min="${c.min}" max="${c.max}" ` +
      `step="${c.step}" value="${c.def}"><output id="val_${c.key}">${c.def}</output>`;
    box.appendChild(label);
    const input = label.querySelector('input');
    input.addEventListener('input', () => {
      $('val_' + c.key).textContent = Number(input.value).toFixed(2);
      configsTouched = true;
      if (M) applyProperties(true);
    });
  }
  $('resetConfigs').addEventListener('click', () => {
    for (const c of CONFIGS) {
      $('cfg_' + c.key).value = c.def;
      $('val_' + c.key).textContent = c.def;
    }
    configsTouched = true;
    if (M) applyProperties(true);
  });
}

// ---- one frame ----------------------------------------------------------------------------------

// fill(inputPtr, rgbaPtr) writes the w x h frame into the host frame (I420) or the RGBA buffer
// (then returns true to convert). Returns the frame's record.
function runFrame(width, height, hostMs, fill) {
  const inPtr = M._pr_web_input(width, height);
  const rgbaPtr = M._pr_web_rgba(width, height);
  if (!inPtr || !rgbaPtr) throw new Error(`the host refuses ${width}x${height} frames`);
  if (fill(inPtr, rgbaPtr)) M._pr_web_input_from_rgba();
  M._pr_web_process(hostMs);
  const t = Array.from(M.HEAPF64.subarray(M._pr_web_trace() >> 3, (M._pr_web_trace() >> 3) + T.count));
  const hash = M._pr_web_output_hash() >>> 0, inputHash = M._pr_web_input_hash() >>> 0;
  if ($('marks').checked) M._pr_web_draw_marks();
  M._pr_web_output_rgba();
  const rgba = new Uint8ClampedArray(M.HEAPU8.buffer, M._pr_web_rgba(width, height), width * height * 4);
  if (outputCanvas.width !== width || outputCanvas.height !== height) {
    outputCanvas.width = width;
    outputCanvas.height = height;
  }
  outputCtx.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
  return { hostMs, hash, inputHash, t };
}

// The raw detector box on the input picture (working-frame pixels: the frame is upright).
function drawInputMarks(t) {
  if (!$('marks').checked || !t[T.tracked]) return;
  inputCtx.lineWidth = 2;
  if (t[T.boxFound]) {
    inputCtx.strokeStyle = '#0c0';
    inputCtx.strokeRect(t[T.x0], t[T.y0], t[T.x1] - t[T.x0], t[T.y1] - t[T.y0]);
  }
  const cx = t[T.smoothX] * t[T.width], cy = t[T.smoothY] * t[T.height];
  inputCtx.strokeStyle = '#e00';
  inputCtx.beginPath();
  inputCtx.moveTo(cx - 8, cy); inputCtx.lineTo(cx + 8, cy);
  inputCtx.moveTo(cx, cy - 8); inputCtx.lineTo(cx, cy + 8);
  inputCtx.stroke();
}

function recordFrame(r, k) {
  const t = r.t;
  page.frames.push({ k, run: page.run, source: page.source, hostMs: r.hostMs, hash: r.hash, inputHash: r.inputHash, trace: t });
  if (page.frames.length > KEEP_FRAMES) page.frames.splice(0, page.frames.length - KEEP_FRAMES);
  plotRows.push(t);
  if (plotRows.length > PLOT_FRAMES) plotRows.shift();
  const now = performance.now();
  frameTimes.push(now);
  while (frameTimes.length && frameTimes[0] < now - 1000) frameTimes.shift();
  const cost = t[T.have] ? `filter ${t[T.costMs].toFixed(2)} ms` : 'passed through';
  $('cost').textContent = `cost ${cost}, processFrame ${(t[T.costUs] / 1000).toFixed(2)} ms (budget ${BUDGET_MS} ms)`;
  $('fps').textContent = `${frameTimes.length} fps`;
  $('frameInfo').textContent = `frame ${k}, ${t[T.width] || '-'}x${t[T.height] || '-'}, host ${r.hostMs} ms` +
    (t[T.have] ? `, zoom ${(1 / t[T.size]).toFixed(3)}` : '') +
    (t[T.boxFound] ? `, face score ${t[T.score].toFixed(2)}` : '');
  drawPlot();
}

// ---- strip plot ---------------------------------------------------------------------------------

function drawPlot() {
  const ctx = plotCanvas.getContext('2d');
  const W = plotCanvas.width, H = plotCanvas.height, left = 110, lane = H / 4;
  ctx.clearRect(0, 0, W, H);
  ctx.font = '13px sans-serif';
  const n = plotRows.length;
  const xAt = (i) => left + (W - left - 8) * (i + PLOT_FRAMES - n) / (PLOT_FRAMES - 1);
  const series = (laneIndex, lo, hi, value, colour, dashed) => {
    const top = laneIndex * lane + 6, h = lane - 12;
    ctx.strokeStyle = colour;
    ctx.setLineDash(dashed ? [4, 3] : []);
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let pen = false;
    for (let i = 0; i < n; ++i) {
      const v = value(plotRows[i]);
      if (v === null || !isFinite(v)) { pen = false; continue; }
      const y = top + h - h * (Math.min(Math.max(v, lo), hi) - lo) / (hi - lo);
      if (pen) ctx.lineTo(xAt(i), y); else ctx.moveTo(xAt(i), y);
      pen = true;
    }
    ctx.stroke();
    ctx.setLineDash([]);
  };
  const has = (t) => t[T.have] === 1;
  let zoomHi = 1.1, pulseHi = 0.1;
  for (const t of plotRows) {
    if (has(t)) zoomHi = Math.max(zoomHi, 1 / t[T.size]);
    if (t[T.pulse]) pulseHi = Math.max(pulseHi, t[T.pulseZoom] - 1, t[T.pulseStrength]);
  }
  const labels = [
    [`zoom 1 .. ${zoomHi.toFixed(2)}`],
    ['window centre x / y', 'face centre (dashed)'],
    [`pulse 0 .. ${pulseHi.toFixed(2)}`, 'zoom-1 / strength'],
    ['cost 0 .. 35 ms', `budget ${BUDGET_MS} ms (red)`],
  ];
  for (let l = 0; l < 4; ++l) {
    ctx.fillStyle = l % 2 ? '#f7f7f7' : '#fff';
    ctx.fillRect(0, l * lane, W, lane);
    ctx.fillStyle = '#333';
    labels[l].forEach((s, j) => ctx.fillText(s, 6, l * lane + 18 + j * 16));
  }
  series(0, 1, zoomHi, (t) => has(t) ? 1 / t[T.size] : null, '#1f77b4');
  series(1, 0, 1, (t) => has(t) ? t[T.x] + t[T.size] / 2 : null, '#1f77b4');
  series(1, 0, 1, (t) => has(t) ? t[T.y] + t[T.size] / 2 : null, '#ff7f0e');
  series(1, 0, 1, (t) => t[T.tracked] ? t[T.smoothX] : null, '#1f77b4', true);
  series(1, 0, 1, (t) => t[T.tracked] ? t[T.smoothY] : null, '#ff7f0e', true);
  series(2, 0, pulseHi, (t) => t[T.pulse] ? t[T.pulseZoom] - 1 : 0, '#2ca02c');
  series(2, 0, pulseHi, (t) => t[T.pulse] ? t[T.pulseStrength] : 0, '#9467bd', true);
  const top = 3 * lane + 6, h = lane - 12, budgetY = top + h - h * BUDGET_MS / 35;
  ctx.strokeStyle = '#d62728';
  ctx.beginPath(); ctx.moveTo(left, budgetY); ctx.lineTo(W - 8, budgetY); ctx.stroke();
  series(3, 0, 35, (t) => t[T.costUs] / 1000, '#333');
}

// ---- sources ------------------------------------------------------------------------------------

function stopSource() {
  if (source) source.stop();
  source = null;
  page.source = null;
}

function evenSize(w, h) {
  const s = Math.min(1, MAX_SIDE / Math.max(w, h));
  return [Math.max(2, Math.floor(w * s / 2) * 2), Math.max(2, Math.floor(h * s / 2) * 2)];
}

// Camera and video files: each new video frame, drawn into the input canvas and converted there.
function playVideoElement(kind, caption) {
  page.source = kind;
  createFilter();
  const t0 = performance.now();
  let k = 0, stopped = false, handle = 0;
  const step = () => {
    if (stopped) return;
    if (video.videoWidth > 0 && video.readyState >= 2) {
      const [w, h] = evenSize(video.videoWidth, video.videoHeight);
      if (inputCanvas.width !== w || inputCanvas.height !== h) {
        inputCanvas.width = w;
        inputCanvas.height = h;
      }
      inputCtx.drawImage(video, 0, 0, w, h);
      const image = inputCtx.getImageData(0, 0, w, h);
      const hostMs = START_MS + Math.round(performance.now() - t0);
      const r = runFrame(w, h, hostMs, (inPtr, rgbaPtr) => { M.HEAPU8.set(image.data, rgbaPtr); return true; });
      drawInputMarks(r.t);
      recordFrame(r, k++);
    }
    handle = video.requestVideoFrameCallback ? video.requestVideoFrameCallback(step) : requestAnimationFrame(step);
  };
  step();
  $('inputFigure').querySelector('figcaption').textContent = caption;
  source = {
    kind,
    stop() {
      stopped = true;
      if (video.cancelVideoFrameCallback) video.cancelVideoFrameCallback(handle);
      video.pause();
      if (video.srcObject) video.srcObject.getTracks().forEach((track) => track.stop());
      video.srcObject = null;
      if (video.src) URL.revokeObjectURL(video.src);
      video.removeAttribute('src');
    },
  };
}

async function startCamera() {
  stopSource();
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    showMessage('This page cannot reach a camera here: browsers allow it only on https or http://127.0.0.1. ' +
      'Play a local video file instead.');
    return;
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 640 }, height: { ideal: 480 } }, audio: false });
  } catch (e) {
    const refused = e && (e.name === 'NotAllowedError' || e.name === 'SecurityError');
    const absent = e && (e.name === 'NotFoundError' || e.name === 'OverconstrainedError' || e.name === 'NotReadableError');
    showMessage(refused ? 'The camera was refused. Allow it for this page in the browser\'s site settings, ' +
      'or play a local video file instead.'
      : absent ? 'No camera is available (none found, or another program holds it). Play a local video file instead.'
      : `The camera did not start (${e && e.name ? e.name : e}). Play a local video file instead.`);
    return;
  }
  showMessage('');
  video.srcObject = stream;
  await video.play();
  playVideoElement('camera', 'camera');
}

function playVideoFile(file) {
  stopSource();
  showMessage('');
  video.src = URL.createObjectURL(file);
  video.loop = true;
  video.onerror = () => showMessage(`The browser cannot play ${file.name}. Try another video, or a Y4M 4:2:0 file.`);
  video.play().then(() => playVideoElement('video', file.name), () => {});
}

// Y4M 8-bit 4:2:0 progressive: header fields W, H, F, I, C.
function parseY4m(bytes) {
  const nl = bytes.indexOf(10);
  if (nl < 0 || nl > 4096) throw new Error('not a Y4M file (no header line)');
  const header = new TextDecoder().decode(bytes.subarray(0, nl));
  const fields = header.split(' ');
  if (fields[0] !== 'YUV4MPEG2') throw new Error('not a Y4M file');
  let w = 0, h = 0, num = 25, den = 1;
  for (const f of fields.slice(1)) {
    if (f[0] === 'W') w = parseInt(f.slice(1), 10);
    else if (f[0] === 'H') h = parseInt(f.slice(1), 10);
    else if (f[0] === 'F') [num, den] = f.slice(1).split(':').map((v) => parseInt(v, 10));
    else if (f[0] === 'I' && f !== 'Ip' && f !== 'I?') throw new Error('interlaced Y4M is not supported');
    else if (f[0] === 'C' && !f.startsWith('C420')) throw new Error(`only 4:2:0 Y4M is supported, not ${f.slice(1)}`);
  }
  if (!(w > 0 && h > 0 && w % 2 === 0 && h % 2 === 0 && w <= 4096 && h <= 4096))
    throw new Error(`unsupported Y4M size ${w}x${h} (even sizes up to 4096)`);
  if (!(num > 0 && den > 0)) throw new Error('bad Y4M frame rate');
  const size = w * h * 3 / 2, frames = [];
  let at = nl + 1;
  while (at < bytes.length) {
    const end = bytes.indexOf(10, at);
    if (end < 0 || new TextDecoder().decode(bytes.subarray(at, at + 5)) !== 'FRAME') throw new Error('bad Y4M frame header');
    if (end + 1 + size > bytes.length) break;  // a truncated last frame is left out
    frames.push(bytes.subarray(end + 1, end + 1 + size));
    at = end + 1 + size;
  }
  if (!frames.length) throw new Error('the Y4M file holds no frame');
  return { w, h, num, den, frames };
}

// The runner's clock: frame k at START_MS + k * 1000 / fps; every frame in order, looping.
function playY4m(clip, name) {
  page.source = 'y4m';
  createFilter();
  if (inputCanvas.width !== clip.w || inputCanvas.height !== clip.h) {
    inputCanvas.width = clip.w;
    inputCanvas.height = clip.h;
  }
  let k = 0, stopped = false, timer = 0;
  const period = 1000 * clip.den / clip.num, t0 = performance.now();
  const step = () => {
    if (stopped) return;
    const frame = clip.frames[k % clip.frames.length];
    const hostMs = START_MS + Math.floor(k * 1000 * clip.den / clip.num);
    const r = runFrame(clip.w, clip.h, hostMs, (inPtr, rgbaPtr) => {
      M.HEAPU8.set(frame, inPtr);
      M._pr_web_input_rgba();
      const rgba = new Uint8ClampedArray(M.HEAPU8.buffer, rgbaPtr, clip.w * clip.h * 4);
      inputCtx.putImageData(new ImageData(new Uint8ClampedArray(rgba), clip.w, clip.h), 0, 0);
      return false;
    });
    drawInputMarks(r.t);
    recordFrame(r, k);
    ++k;
    timer = setTimeout(step, Math.max(0, t0 + k * period - performance.now()));
  };
  step();
  $('inputFigure').querySelector('figcaption').textContent = `${name} (${clip.frames.length} frames, looping)`;
  source = { kind: 'y4m', stop() { stopped = true; clearTimeout(timer); } };
}

async function openFile(file) {
  if (!file) return;
  if (!/\.y4m$/i.test(file.name)) return playVideoFile(file);
  stopSource();
  try {
    const clip = parseY4m(new Uint8Array(await file.arrayBuffer()));
    showMessage('');
    playY4m(clip, file.name);
  } catch (e) {
    showMessage(`${file.name}: ${e.message}`);
  }
}

// ---- start --------------------------------------------------------------------------------------

buildConfigControls();
$('mode').addEventListener('change', () => { if (M) applyProperties(false); });
$('filteredOnly').addEventListener('change', () => document.body.classList.toggle('filtered-only', $('filteredOnly').checked));
$('camera').addEventListener('click', startCamera);
$('file').addEventListener('change', () => openFile($('file').files[0]));
drawPlot();

createPortraitRhythm({ locateFile: (path) => 'wasm/' + path }).then((module) => {
  M = module;
  page.ready = true;
  setStatus('filter loaded (WebAssembly, SIMD128)');
  if (!new URLSearchParams(location.search).has('nocamera')) startCamera();
}, (e) => {
  setStatus('the filter did not load');
  showMessage(`The filter's WebAssembly module did not load: ${e}. This page needs a browser with WebAssembly SIMD.`);
});
