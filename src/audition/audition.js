// The audition page: shows a run from the data embedded in the page (the
// element #run, see docs/audition.md), plays its sounds, and builds the
// plan file and command line of the choice made on it. No network, no
// library: it runs from file:// in any current browser.
'use strict';
(function () {
  // ---- Small helpers -----------------------------------------------------

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function fatal(message) {
    const box = document.getElementById('fatal');
    box.textContent = message;
    box.hidden = false;
    console.error('audition: ' + message);
  }

  function announce(message) {
    const status = document.getElementById('status');
    status.textContent = '';
    // A new text node, so the same message twice is read twice.
    window.setTimeout(() => { status.textContent = message; }, 30);
  }

  function baseName(path) {
    const parts = String(path).split('/');
    return parts[parts.length - 1] || String(path);
  }

  function seconds(value) {
    if (!(value >= 0)) return '';
    if (value < 60) return value.toFixed(value < 10 ? 2 : 1) + ' s';
    const m = Math.floor(value / 60);
    const s = value - 60 * m;
    return m + ':' + (s < 10 ? '0' : '') + s.toFixed(1);
  }

  function hertz(value) {
    if (value === null || value === undefined || !isFinite(value)) return '–';
    if (value < 1000) return Math.round(value) + ' Hz';
    return (value / 1000).toFixed(value < 10000 ? 2 : 1) + ' kHz';
  }

  function percent(share) {
    if (share === null || share === undefined || !isFinite(share)) return '–';
    const p = 100 * share;
    return (p < 10 ? p.toFixed(1) : p.toFixed(0)) + ' %';
  }

  // A word as a POSIX shell reads it back: bare when it holds only safe
  // characters, else in single quotes (a quote inside as '\'').
  function shellQuote(word) {
    const w = String(word);
    if (w === '') return "''";
    if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(w)) return w;
    return "'" + w.replace(/'/g, "'\\''") + "'";
  }

  function decodeBase64(text) {
    const binary = window.atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // ---- The plan file's text ----------------------------------------------
  // As the tool writes it: two-space indentation, each list of plain
  // numbers on one line, and the members that are doubles in the tool's
  // document with the decimal point it prints (44100.0, 0.8, 1e-05).

  const DOUBLE_MEMBERS = new Set(['source.rate', 'target.rate', 'settings.f', 'settings.w',
    'settings.v']);

  function doubleText(x) {
    if (!isFinite(x)) return 'null';
    if (x === 0) return Object.is(x, -0) ? '-0.0' : '0.0';
    // The shortest digits that read back as x, and where the point goes.
    const [mantissa, exponent] = Math.abs(x).toExponential().split('e');
    const digits = mantissa.replace('.', '');
    const k = digits.length;
    const n = parseInt(exponent, 10) + 1;
    let text;
    if (k <= n && n <= 15) {
      text = digits + '0'.repeat(n - k) + '.0';
    } else if (n > 0 && n <= 15) {
      text = digits.slice(0, n) + '.' + digits.slice(n);
    } else if (n > -4 && n <= 0) {
      text = '0.' + '0'.repeat(-n) + digits;
    } else {
      const e = n - 1;
      const magnitude = String(Math.abs(e));
      text = (k === 1 ? digits : digits[0] + '.' + digits.slice(1)) + 'e' + (e < 0 ? '-' : '+') +
        (magnitude.length < 2 ? '0' + magnitude : magnitude);
    }
    return (x < 0 ? '-' : '') + text;
  }

  function jsonText(value, path, indent) {
    if (value === null || value === undefined) return 'null';
    if (typeof value === 'boolean') return value ? 'true' : 'false';
    if (typeof value === 'number') {
      return DOUBLE_MEMBERS.has(path) || !Number.isInteger(value) ? doubleText(value)
        : String(value);
    }
    if (typeof value === 'string') return JSON.stringify(value);
    const inner = indent + '  ';
    if (Array.isArray(value)) {
      if (value.length === 0) return '[]';
      if (value.every((v) => typeof v === 'number')) {
        return '[' + value.map((v) => jsonText(v, '', inner)).join(', ') + ']';
      }
      return '[\n' + value.map((v) => inner + jsonText(v, '', inner)).join(',\n') + '\n' +
        indent + ']';
    }
    const keys = Object.keys(value);
    if (keys.length === 0) return '{}';
    return '{\n' + keys.map((key) => inner + JSON.stringify(key) + ': ' +
      jsonText(value[key], path === null ? key : path + '.' + key, inner)).join(',\n') + '\n' +
      indent + '}';
  }

  function planFileText(doc) {
    // Members are named by their path from the top (settings.f); below
    // the first level the paths do not matter.
    const keys = Object.keys(doc);
    return '{\n' + keys.map((key) => '  ' + JSON.stringify(key) + ': ' +
      jsonText(doc[key], key, '  ')).join(',\n') + '\n}\n';
  }

  // ---- Colours -----------------------------------------------------------
  // The magma map of --picture: ten samples, interpolated in CIELAB.

  function colourMap() {
    const samples = [0x000004, 0x180f3e, 0x451077, 0x721f81, 0x9f2f7f, 0xcd4071, 0xf1605d,
      0xfd9567, 0xfec98d, 0xfcfdbf];
    const white = [0.95047, 1.0, 1.08883];
    const delta = 6 / 29;
    const toLinear = (c) => (c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4));
    const toGamma = (c) => {
      c = Math.min(1, Math.max(0, c));
      return c <= 0.0031308 ? 12.92 * c : 1.055 * Math.pow(c, 1 / 2.4) - 0.055;
    };
    const f = (t) => (t > delta * delta * delta ? Math.cbrt(t) : t / (3 * delta * delta) + 4 / 29);
    const fInverse = (t) => (t > delta ? t * t * t : 3 * delta * delta * (t - 4 / 29));
    const lab = (rgb) => {
      const r = toLinear(((rgb >> 16) & 255) / 255);
      const g = toLinear(((rgb >> 8) & 255) / 255);
      const b = toLinear((rgb & 255) / 255);
      const x = f((0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / white[0]);
      const y = f((0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / white[1]);
      const z = f((0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / white[2]);
      return [116 * y - 16, 500 * (x - y), 200 * (y - z)];
    };
    const rgbOf = ([L, a, b]) => {
      const fy = (L + 16) / 116;
      const x = white[0] * fInverse(fy + a / 500);
      const y = white[1] * fInverse(fy);
      const z = white[2] * fInverse(fy - b / 200);
      return [3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
        -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
        0.0556434 * x - 0.2040259 * y + 1.0572252 * z].map((v) => Math.round(255 * toGamma(v)));
    };
    const map = new Uint8ClampedArray(256 * 4);
    for (let i = 0; i < 256; ++i) {
      const t = 9 * i / 255;
      const s = Math.min(Math.floor(t), 8);
      const u = t - s;
      const a = lab(samples[s]);
      const b = lab(samples[s + 1]);
      const rgb = rgbOf([a[0] + u * (b[0] - a[0]), a[1] + u * (b[1] - a[1]),
        a[2] + u * (b[2] - a[2])]);
      map.set([rgb[0], rgb[1], rgb[2], 255], 4 * i);
    }
    return map;
  }

  // ---- The data ----------------------------------------------------------

  let data;
  try {
    data = JSON.parse(document.getElementById('run').textContent);
  } catch (error) {
    fatal('The run\u2019s data in this page cannot be read (' + error.message + ').');
    return;
  }
  if (!data || data.plomert_audition !== 1) {
    fatal('This page holds no audition data of format 1; it was written by another version.');
    return;
  }
  const plan = data.plan;
  const settings = plan.settings;
  const geometry = data.geometry;
  const units = data.units;
  if (!Array.isArray(plan.variations) || plan.variations.length === 0 ||
      plan.variations.some((v) => v.plans.length !== units.length) ||
      data.outputs.length !== plan.variations.length) {
    fatal('The run\u2019s data does not fit together: its plans, outputs and units differ.');
    return;
  }

  const OPERATIONS = {
    scr: 'scramble',
    cscr: 'constrained scramble',
    rank: 'inverse rank',
    xsynth: 'cross-synthesis (nearest shape)',
    xsynth_inj: 'cross-synthesis (one-to-one)',
  };

  function unitName(u) {
    const ch = units[u].channels;
    if (ch.length === 2) return 'channels 1 and 2 (linked)';
    return data.source.channels === 1 ? 'mono' : 'channel ' + ch[0];
  }

  function unitTitle(u) {
    const name = unitName(u);
    return name.charAt(0).toUpperCase() + name.slice(1);
  }

  function basisIsTarget(v, u) {
    return plan.variations[v].plans[u].basis === 'target';
  }

  // ---- The choice --------------------------------------------------------

  const state = {
    start: 0,              // the variation started from: its index in plan.variations
    edits: new Map(),      // variation index -> the pairs of each unit, once edited
    muted: units.map(() => new Set()),
    soloed: units.map(() => new Set()),
    mode: 'move',
    planName: 'chosen.json',
    output: null,          // null: follows the plan file's name
  };

  function originalPairs(v, u) {
    return plan.variations[v].plans[u].pairs;
  }

  function currentPairs(u) {
    const edited = state.edits.get(state.start);
    return edited ? edited[u] : originalPairs(state.start, u);
  }

  function editablePairs(u) {
    let edited = state.edits.get(state.start);
    if (!edited) {
      edited = plan.variations[state.start].plans.map((p) => p.pairs.map((pair) => pair.slice()));
      state.edits.set(state.start, edited);
    }
    return edited[u];
  }

  function isKept(u, shape) {
    const solo = state.soloed[u];
    if (solo.size > 0 && !solo.has(shape)) return false;
    return !state.muted[u].has(shape);
  }

  function chosenPairs(u) {
    return currentPairs(u).filter((pair) => isKept(u, pair[0])).map((pair) => pair.slice());
  }

  function chosenPlanFile() {
    const doc = JSON.parse(JSON.stringify(plan));
    const variation = doc.variations[state.start];
    variation.variation = 1;
    variation.plans.forEach((p, u) => { p.pairs = chosenPairs(u); });
    doc.variations = [variation];
    return doc;
  }

  function outputName() {
    if (state.output !== null) return state.output;
    const name = baseName(state.planName);
    const stem = name.toLowerCase().endsWith('.json') ? name.slice(0, -5) : name;
    const dir = state.planName.slice(0, state.planName.length - name.length);
    return dir + (stem || 'chosen') + data.command.output_extension;
  }

  function commandWords() {
    const c = data.command;
    const words = [c.program, '-i', c.source];
    if (c.analysis !== null && c.analysis !== undefined) words.push('--analysis', c.analysis);
    words.push('--plan', state.planName);
    const output = outputName();
    if (output !== '') words.push('-o', output);
    return words.concat(c.options || []);
  }

  // What a click on cell (envelope e, shape b) of unit u does; returns
  // what to announce.
  function clickCell(u, e, b, adding) {
    const pairs = editablePairs(u);
    const shape = (basisIsTarget(state.start, u) ? 'target shape ' : 'shape ') + b;
    if (pairs.some((p) => p[0] === b && p[1] === e)) {
      for (let i = pairs.length - 1; i >= 0; --i) {
        if (pairs[i][0] === b && pairs[i][1] === e) pairs.splice(i, 1);
      }
      return 'Envelope ' + e + ' no longer drives ' + shape + '.';
    }
    const mode = adding ? 'add' : state.mode;
    const at = pairs.findIndex((p) => p[1] === e);
    if (mode === 'add' || at < 0) {
      pairs.push([b, e]);
      return 'Envelope ' + e + ' now also drives ' + shape + '.';
    }
    const former = pairs[at][0];
    if (mode === 'swap') {
      const other = pairs.findIndex((p) => p[0] === b);
      pairs[at] = [b, e];
      if (other >= 0 && other !== at) {
        pairs[other] = [former, pairs[other][1]];
        return 'Envelope ' + e + ' now drives ' + shape + ', envelope ' + pairs[other][1] +
          ' shape ' + former + '.';
      }
      return 'Envelope ' + e + ' now drives ' + shape + '.';
    }
    pairs[at] = [b, e];
    return 'Envelope ' + e + ' now drives ' + shape + ' instead of ' + former + '.';
  }

  // ---- Sounds ------------------------------------------------------------

  const audios = [];

  function audioElement(audio, attrs) {
    const node = el('audio', Object.assign({ preload: 'metadata', src: audio.file }, attrs || {}));
    node.dataset.seconds = String(audio.seconds);
    node.addEventListener('error', () => {
      node.classList.add('broken');
      const holder = node.closest('[data-sound]');
      if (holder) holder.classList.add('broken');
    });
    audios.push(node);
    return node;
  }

  function stopAll() {
    for (const a of audios) {
      if (!a.paused) a.pause();
    }
  }

  // One sound at a time.
  document.addEventListener('play', (event) => {
    for (const a of audios) {
      if (a !== event.target && !a.paused) a.pause();
    }
  }, true);

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      stopAll();
      announce('Stopped.');
    }
  });

  // ---- Drawing -----------------------------------------------------------

  const MAP = colourMap();
  const drawers = [];   // redrawn on resize and when the colour scheme changes

  function cssColour(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
  }

  function sizeCanvas(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    return [width, height];
  }

  function spectrogramImage(picture) {
    const bytes = decodeBase64(picture.data);
    if (bytes.length !== picture.rows * picture.columns) {
      throw new Error('a spectrogram holds ' + bytes.length + ' bytes, not ' +
        picture.rows * picture.columns);
    }
    const image = document.createElement('canvas');
    image.width = picture.columns;
    image.height = picture.rows;
    const context = image.getContext('2d');
    const pixels = context.createImageData(picture.columns, picture.rows);
    for (let i = 0; i < bytes.length; ++i) pixels.data.set(MAP.subarray(4 * bytes[i], 4 * bytes[i] + 4), 4 * i);
    context.putImageData(pixels, 0, 0);
    return image;
  }

  function drawImageTo(canvas, image) {
    const [width, height] = sizeCanvas(canvas);
    const context = canvas.getContext('2d');
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'high';
    context.clearRect(0, 0, width, height);
    if (image) context.drawImage(image, 0, 0, width, height);
  }

  // A thumbnail: one line per array of values (0..255), filled below the first.
  function drawThumbnail(canvas, lines) {
    const [width, height] = sizeCanvas(canvas);
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, width, height);
    const colours = [cssColour('--accent'), cssColour('--accent-2')];
    const pad = Math.max(1, Math.round(height * 0.06));
    lines.forEach((values, index) => {
      if (!values || values.length === 0) return;
      const x = (j) => (values.length === 1 ? width / 2 : j * (width - 1) / (values.length - 1));
      const y = (v) => height - pad - (v / 255) * (height - 2 * pad);
      context.beginPath();
      context.moveTo(x(0), y(values[0]));
      for (let j = 1; j < values.length; ++j) context.lineTo(x(j), y(values[j]));
      if (index === 0) {
        context.save();
        context.lineTo(x(values.length - 1), height);
        context.lineTo(x(0), height);
        context.closePath();
        context.globalAlpha = 0.22;
        context.fillStyle = colours[0];
        context.fill();
        context.restore();
        context.beginPath();
        context.moveTo(x(0), y(values[0]));
        for (let j = 1; j < values.length; ++j) context.lineTo(x(j), y(values[j]));
      }
      context.lineWidth = Math.max(1, (window.devicePixelRatio || 1) * 1.25);
      context.strokeStyle = colours[index % 2];
      context.stroke();
    });
  }

  function thumbnail(kind, lines, label) {
    const canvas = el('canvas', { class: 'thumb ' + kind, role: 'img', 'aria-label': label });
    drawers.push(() => drawThumbnail(canvas, lines));
    return canvas;
  }

  // The frequency axis: a tick where a round frequency falls.
  function frequencyTicks() {
    const ticks = [];
    const low = geometry.f_low;
    const high = geometry.f_high;
    const span = Math.log(high / low);
    for (const f of [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
      if (f < low || f > high) continue;
      ticks.push({ at: Math.log(f / low) / span, label: f < 1000 ? String(f) : f / 1000 + 'k' });
    }
    return ticks;
  }

  function timeOfFrame(frame) {
    return geometry.time_offset + frame * geometry.hop_size / data.source.rate;
  }

  function timeTicks(widthPixels) {
    const start = timeOfFrame(0);
    const end = timeOfFrame(geometry.frames);
    const span = Math.max(end - start, 1e-6);
    const want = Math.max(2, Math.floor(widthPixels / 70));
    let step = 1000;
    for (const base of [1e-3, 1e-2, 1e-1, 1, 10, 100]) {
      const fits = [1, 2, 5].map((m) => base * m).find((s) => span / s <= want);
      if (fits !== undefined) {
        step = fits;
        break;
      }
    }
    const digits = step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
    const ticks = [];
    for (let i = Math.ceil(Math.max(start, 0) / step); i * step <= end + 1e-9; ++i) {
      const t = i * step;
      ticks.push({ at: (t - start) / span, label: t.toFixed(digits) + ' s' });
    }
    return ticks;
  }

  const spectrogramViews = [];  // {canvas, playhead, kind, channel, timeAxis}

  function spectrogramView(kind, channel, title) {
    const canvas = el('canvas', { class: 'spectrogram', role: 'img',
      'aria-label': title });
    const playhead = el('div', { class: 'playhead', hidden: true });
    const frequencyAxis = el('div', { class: 'axis frequency', 'aria-hidden': 'true' },
      frequencyTicks().map((t) => el('span', { style: 'bottom:' + (100 * t.at).toFixed(2) + '%' }, t.label)));
    const timeAxis = el('div', { class: 'axis time', 'aria-hidden': 'true' });
    const caption = el('figcaption', {}, title);
    const figure = el('figure', { class: 'spectro', dataset: { kind, channel: String(channel) } },
      caption, el('div', { class: 'plot' }, frequencyAxis,
        el('div', { class: 'canvas-box' }, canvas, playhead,
          el('p', { class: 'empty-note' }, 'No spectrogram for this variation')), timeAxis));
    const view = { canvas, playhead, kind, channel, caption, timeAxis, image: null, figure };
    canvas.addEventListener('click', (event) => {
      const audio = kind === 'source' ? sourceAudio : outputAudios[state.start];
      if (!audio) return;
      const rect = canvas.getBoundingClientRect();
      const fraction = (event.clientX - rect.left) / rect.width;
      const t = timeOfFrame(fraction * geometry.frames);
      audio.currentTime = Math.max(0, Math.min(t, audio.duration || t));
      audio.play().catch(() => {});
    });
    spectrogramViews.push(view);
    drawers.push(() => {
      drawImageTo(canvas, view.image);
      timeAxis.replaceChildren(...timeTicks(canvas.clientWidth).map((t) =>
        el('span', { style: 'left:' + (100 * t.at).toFixed(2) + '%' }, t.label)));
    });
    return view;
  }

  function setSpectrogram(view, picture, emptyText) {
    try {
      view.image = picture ? spectrogramImage(picture) : null;
    } catch (error) {
      view.image = null;
      console.warn('audition: ' + error.message);
    }
    view.figure.classList.toggle('empty', !view.image);
    view.figure.querySelector('.empty-note').textContent = emptyText;
    drawImageTo(view.canvas, view.image);
  }

  // The playhead follows whichever sound is playing over its spectrograms.
  function updatePlayheads() {
    for (const view of spectrogramViews) {
      const audio = view.kind === 'source' ? sourceAudio : outputAudios[state.start];
      if (!audio || audio.paused || !(audio.duration > 0)) {
        view.playhead.hidden = true;
        continue;
      }
      const frame = (audio.currentTime - geometry.time_offset) * data.source.rate /
        geometry.hop_size;
      const fraction = Math.min(1, Math.max(0, frame / geometry.frames));
      view.playhead.hidden = false;
      view.playhead.style.left = (100 * fraction).toFixed(3) + '%';
    }
    if (audios.some((a) => !a.paused)) window.requestAnimationFrame(updatePlayheads);
  }
  document.addEventListener('play', () => window.requestAnimationFrame(updatePlayheads), true);
  document.addEventListener('pause', () => window.requestAnimationFrame(updatePlayheads), true);

  // ---- The run's settings ------------------------------------------------

  function settingsPanel() {
    const list = document.getElementById('settings');
    const add = (term, ...value) => list.append(el('div', {}, el('dt', {}, term), el('dd', {}, ...value)));
    const src = data.source;
    add('Source', el('span', { class: 'path' }, src.path), ' · ', seconds(src.seconds), ' · ',
      src.rate + ' Hz · ', src.channels === 1 ? 'mono' : 'stereo');
    if (data.target) {
      const t = data.target;
      add('Target', el('span', { class: 'path' }, t.path), ' · ', seconds(t.seconds), ' · ',
        t.channels === 1 ? 'mono' : 'stereo');
    }
    add('Operation', el('strong', {}, OPERATIONS[settings.operation] || settings.operation),
      ' (', el('code', {}, '-p ' + settings.operation), ')');
    add('Components', el('code', {}, 'k = ' + settings.k),
      data.target ? [' · ', el('code', {}, 'c = ' + settings.c)] : null);
    if (settings.operation === 'cscr') add('Factor', el('code', {}, 'f = ' + settings.f));
    add('Window', el('code', {}, 'w = ' + settings.w + ' s'), ' · ',
      el('code', {}, 'v = ' + settings.v), ' · FFT ' + geometry.fft_size + ', hop ' +
      geometry.hop_size + ', ' + geometry.frames + ' frames');
    const flags = [];
    if (settings.stereo_link) flags.push('--stereo-link');
    if (settings.pad) flags.push('--pad');
    if (settings.ola_normalise) flags.push('--ola-normalise');
    add('Seed', el('code', {}, String(settings.seed)),
      flags.length ? [' · ', el('code', {}, flags.join(' '))] : null);
    if (data.analysis) {
      add('Analysis', el('span', { class: 'path' }, data.analysis.path), ' (' + data.analysis.action + ')');
    }
    if (data.plan_read) add('Plans from', el('span', { class: 'path' }, data.plan_read));
    add('Variations', String(plan.variations.length));
    if (data.arguments && data.arguments.length) {
      add('Command', el('code', { class: 'wrap' }, data.arguments.map(shellQuote).join(' ')));
      list.lastChild.classList.add('wide');
    }
  }

  // ---- Players -----------------------------------------------------------

  let sourceAudio = null;
  const outputAudios = [];

  function playerRow(label, detail, audio, extra) {
    const node = audioElement(audio, { controls: true, 'aria-label': label });
    return el('div', { class: 'player', 'data-sound': '' },
      el('div', { class: 'player-label' }, el('strong', {}, label), el('span', { class: 'detail' }, detail)),
      node, extra || null);
  }

  function playersPanel() {
    const inputs = document.getElementById('inputs');
    const src = data.source;
    const sourceRow = playerRow('Source', baseName(src.path) + ' · ' + seconds(src.seconds), src.audio);
    sourceAudio = sourceRow.querySelector('audio');
    inputs.append(sourceRow);
    if (data.target && data.target.audio) {
      inputs.append(playerRow('Target', baseName(data.target.path) + ' · ' +
        seconds(data.target.seconds), data.target.audio));
    }
    const outputs = document.getElementById('outputs');
    data.outputs.forEach((out, index) => {
      const id = 'start-' + index;
      const radio = el('input', { type: 'radio', name: 'start', id, value: String(index),
        checked: index === state.start });
      radio.addEventListener('change', () => {
        if (radio.checked) chooseStart(index);
      });
      const audio = audioElement(out.audio, { controls: true,
        'aria-label': 'Output of variation ' + out.variation });
      outputAudios[index] = audio;
      outputs.append(el('div', { class: 'output', dataset: { index: String(index) }, 'data-sound': '' },
        radio,
        el('label', { for: id, class: 'output-label' },
          el('strong', {}, 'Variation ' + out.variation),
          el('span', { class: 'detail' }, out.output)),
        audio));
    });
  }

  function chooseStart(index) {
    state.start = index;
    for (const row of document.querySelectorAll('.output')) {
      row.classList.toggle('chosen', Number(row.dataset.index) === index);
    }
    const radio = document.getElementById('start-' + index);
    if (radio && !radio.checked) radio.checked = true;
    for (const view of spectrogramViews) {
      if (view.kind !== 'output') continue;
      const out = data.outputs[index];
      view.caption.textContent = 'Output · variation ' + out.variation +
        (data.source.channels > 1 ? ' · channel ' + view.channel : '');
      setSpectrogram(view, out.spectrograms ? out.spectrograms[view.channel - 1] : null,
        'No spectrogram for this variation');
    }
    refresh();
    announce('Starting from variation ' + data.outputs[index].variation + '.');
  }

  // ---- Units: spectrograms, components, matrix ---------------------------

  const unitViews = [];
  const MAX_CELLS = 128 * 128;

  function playButton(u, component, audio) {
    const label = 'Play component ' + component.number + ' of ' + unitName(u);
    const node = audioElement(audio);
    const button = el('button', { type: 'button', class: 'play', 'aria-label': label,
      'aria-pressed': 'false', dataset: { unit: String(u), component: String(component.number) } },
    el('span', { class: 'icon', 'aria-hidden': 'true' }));
    button.addEventListener('click', () => {
      if (node.paused) {
        node.currentTime = node.ended ? 0 : node.currentTime;
        node.play().catch((error) => announce('This sound cannot be played: ' + error.message));
      } else {
        node.pause();
      }
    });
    const show = () => {
      const playing = !node.paused;
      button.setAttribute('aria-pressed', playing ? 'true' : 'false');
      button.classList.toggle('playing', playing);
      const d = node.duration;
      button.style.setProperty('--progress', d > 0 ? (node.currentTime / d).toFixed(4) : '0');
    };
    for (const type of ['play', 'pause', 'ended', 'timeupdate']) node.addEventListener(type, show);
    node.addEventListener('ended', () => { node.currentTime = 0; show(); });
    return el('span', { class: 'play-cell', 'data-sound': '' }, button, node);
  }

  function toggleButton(kind, u, shape, label) {
    const button = el('button', { type: 'button', class: kind, 'aria-pressed': 'false',
      'aria-label': label, title: label, dataset: { unit: String(u), shape: String(shape) } },
    kind === 'mute' ? 'M' : 'S');
    button.addEventListener('click', () => {
      const set = kind === 'mute' ? state.muted[u] : state.soloed[u];
      const on = !set.has(shape);
      if (on) set.add(shape);
      else set.delete(shape);
      refresh();
      announce((kind === 'mute' ? 'Shape ' + shape + (on ? ' muted' : ' unmuted')
        : 'Shape ' + shape + (on ? ' soloed' : ' no longer soloed')) + ' in ' + unitName(u) + '.');
    });
    return button;
  }

  function componentTable(u, caption, rows, columns) {
    const head = el('tr', {}, columns.map((c) => el('th', { scope: 'col', class: c.class || null }, c.title)));
    const body = el('tbody', {}, rows.map((row) => el('tr', { dataset: row.dataset },
      columns.map((c) => el(c.header ? 'th' : 'td', { class: c.class || null,
        scope: c.header ? 'row' : null }, c.cell(row))))));
    return el('table', { class: rows.length > 12 ? 'components dense' : 'components' },
      el('caption', {}, caption), el('thead', {}, head), body);
  }

  function shareCell(share, largest) {
    const width = share > 0 && largest > 0 ? Math.max(2, Math.round(100 * Math.min(1, share / largest))) : 0;
    return el('span', { class: 'share' },
      el('span', { class: 'track', 'aria-hidden': 'true' }, el('span', { class: 'bar', style: 'width:' + width + '%' })),
      el('span', { class: 'value' }, percent(share)));
  }

  function unitSection(u) {
    const unit = units[u];
    const target = basisIsTarget(0, u);
    const view = { u, drivers: new Map(), drives: new Map(), shapeRows: new Map(),
      envelopeRows: new Map(), cells: [], matrix: null };
    const section = el('section', { class: 'panel unit', id: 'unit-' + (u + 1),
      'aria-labelledby': 'unit-h-' + u, dataset: { unit: String(u) } });
    section.append(el('h2', { id: 'unit-h-' + u }, unitTitle(u)));

    // Spectrograms: per channel of the unit, source beside output.
    const spectra = el('div', { class: 'spectra' });
    for (const channel of unit.channels) {
      const suffix = data.source.channels > 1 ? ' · channel ' + channel : '';
      const source = spectrogramView('source', channel, 'Source' + suffix);
      setSpectrogram(source, data.source_spectrograms[channel - 1], 'No spectrogram');
      const output = spectrogramView('output', channel, 'Output' + suffix);
      spectra.append(el('div', { class: 'spectra-row' }, source.figure, output.figure));
    }
    section.append(spectra);

    const k = unit.components.length;
    const tables = el('div', { class: 'tables' });
    const driversCell = (shape) => {
      const span = el('span', { class: 'drivers' });
      view.drivers.set(shape, span);
      return span;
    };
    const drivesCell = (envelope) => {
      const span = el('span', { class: 'drivers' });
      view.drives.set(envelope, span);
      return span;
    };
    const channelNote = unit.channels.length === 2 ? ' (left, right)' : '';
    const largestShare = Math.max(0, ...unit.components.map((c) => c.energy_share || 0));
    const componentColumns = [
      { title: '#', class: 'num', header: true, cell: (c) => String(c.number) },
      { title: 'Play', class: 'playcol', cell: (c) => playButton(u, c, c.audio) },
      { title: 'Shape' + channelNote, class: 'thumbcol', cell: (c) => thumbnail('shape', c.shape,
        'Spectral shape of component ' + c.number + ', low to high frequency') },
      { title: 'Envelope', class: 'thumbcol', cell: (c) => thumbnail('envelope', [c.envelope],
        'Envelope of component ' + c.number + ' over time') },
      { title: 'Centroid', class: 'numcol', cell: (c) => hertz(c.centroid_hz) },
      { title: 'Energy', class: 'sharecol', cell: (c) => shareCell(c.energy_share, largestShare) },
    ];
    if (!target) {
      componentColumns.push(
        { title: 'Driven by', class: 'drivecol', cell: (c) => driversCell(c.number) },
        { title: 'Mute', class: 'togglecol', cell: (c) => toggleButton('mute', u, c.number,
          'Mute shape ' + c.number + ' of ' + unitName(u)) },
        { title: 'Solo', class: 'togglecol', cell: (c) => toggleButton('solo', u, c.number,
          'Solo shape ' + c.number + ' of ' + unitName(u)) });
    } else {
      componentColumns.push({ title: 'Drives', class: 'drivecol', cell: (c) => drivesCell(c.number) });
    }
    const rows = unit.components.map((c) => Object.assign({ dataset: target
      ? { component: String(c.number) } : { component: String(c.number), shape: String(c.number) } }, c));
    const table = componentTable(u, target ? 'Source components: shape, envelope and sound'
      : 'Components: each shape with its own envelope', rows, componentColumns);
    tables.append(table);
    for (const tr of table.tBodies[0].rows) {
      const n = Number(tr.dataset.component);
      view.envelopeRows.set(n, tr);
      if (!target) view.shapeRows.set(n, tr);
    }
    let shapeCount = k;
    if (target) {
      const shapes = unit.target_shapes || [];
      shapeCount = shapes.length || settings.c;
      const targetRows = shapes.map((s) => Object.assign({ dataset: { shape: String(s.number) } }, s));
      const targetTable = componentTable(u, 'Target shapes: what the envelopes drive', targetRows, [
        { title: '#', class: 'num', header: true, cell: (s) => String(s.number) },
        { title: 'Shape', class: 'thumbcol', cell: (s) => thumbnail('shape', s.shape,
          'Target shape ' + s.number + ', low to high frequency') },
        { title: 'Centroid', class: 'numcol', cell: (s) => hertz(s.centroid_hz) },
        { title: 'Driven by', class: 'drivecol', cell: (s) => driversCell(s.number) },
        { title: 'Mute', class: 'togglecol', cell: (s) => toggleButton('mute', u, s.number,
          'Mute target shape ' + s.number + ' of ' + unitName(u)) },
        { title: 'Solo', class: 'togglecol', cell: (s) => toggleButton('solo', u, s.number,
          'Solo target shape ' + s.number + ' of ' + unitName(u)) },
      ]);
      targetTable.classList.add('targets');
      tables.append(targetTable);
      for (const tr of targetTable.tBodies[0].rows) view.shapeRows.set(Number(tr.dataset.shape), tr);
    }

    // The matrix: envelopes down, shapes across.
    // Past MAX_CELLS buttons the page would crawl: mute and solo still work.
    const drawn = k * shapeCount <= MAX_CELLS;
    const matrix = drawn ? matrixTable(u, k, shapeCount, target, view) : null;
    const matrixBox = el('div', { class: 'matrix-box' },
      el('h3', {}, 'Plan ', el('span', { class: 'hint' }, 'envelopes down, ' +
        (target ? 'target shapes' : 'shapes') + ' across')),
      drawn ? el('div', { class: 'matrix-scroll' }, matrix)
        : el('p', { class: 'hint' }, 'A plan of ' + k + ' \u00d7 ' + shapeCount +
          ' is too large to draw here; mute and solo still choose, and the plan file can be edited.'),
      el('p', { class: 'legend' },
        el('span', { class: 'swatch lit' }), ' pair ',
        el('span', { class: 'swatch excluded' }), ' muted ',
        el('span', { class: 'swatch ghost' }), ' was paired ',
        el('span', { class: 'swatch changed' }), ' changed'));
    section.append(el('div', { class: 'unit-body' }, tables, matrixBox));
    view.matrix = matrix;
    unitViews[u] = view;
    return section;
  }

  function matrixTable(u, envelopes, shapes, target, view) {
    const size = Math.max(12, Math.min(24, Math.floor(440 / Math.max(envelopes, shapes))));
    const table = el('table', { class: 'matrix', style: '--cell:' + size + 'px',
      'aria-label': 'Plan of ' + unitName(u) + ': envelopes down, ' +
        (target ? 'target shapes' : 'shapes') + ' across' });
    const head = el('tr', {}, el('th', { class: 'corner', scope: 'col' },
      el('span', { class: 'visually-hidden' }, 'envelope'), '↓ ', target ? 't' : 's', ' →'));
    for (let b = 1; b <= shapes; ++b) head.append(el('th', { scope: 'col', dataset: { shape: String(b) } }, String(b)));
    const body = el('tbody');
    for (let e = 1; e <= envelopes; ++e) {
      const row = el('tr', {}, el('th', { scope: 'row', dataset: { envelope: String(e) } }, String(e)));
      const cells = [];
      for (let b = 1; b <= shapes; ++b) {
        const cell = el('button', { type: 'button', class: 'cell', tabindex: e === 1 && b === 1 ? 0 : -1,
          'aria-pressed': 'false', dataset: { unit: String(u), envelope: String(e), shape: String(b) } });
        cells.push(cell);
        row.append(el('td', {}, cell));
      }
      view.cells.push(cells);
      body.append(row);
    }
    table.append(el('thead', {}, head), body);

    table.addEventListener('click', (event) => {
      const cell = event.target.closest('button.cell');
      if (!cell) return;
      const message = clickCell(u, Number(cell.dataset.envelope), Number(cell.dataset.shape),
        event.shiftKey);
      focusCell(view, cell);
      refresh();
      announce(message);
    });
    table.addEventListener('keydown', (event) => {
      const cell = event.target.closest('button.cell');
      if (!cell) return;
      let e = Number(cell.dataset.envelope);
      let b = Number(cell.dataset.shape);
      switch (event.key) {
        case 'ArrowUp': e -= 1; break;
        case 'ArrowDown': e += 1; break;
        case 'ArrowLeft': b -= 1; break;
        case 'ArrowRight': b += 1; break;
        case 'Home': b = 1; if (event.ctrlKey) e = 1; break;
        case 'End': b = shapes; if (event.ctrlKey) e = envelopes; break;
        default: return;
      }
      event.preventDefault();
      e = Math.min(envelopes, Math.max(1, e));
      b = Math.min(shapes, Math.max(1, b));
      focusCell(view, view.cells[e - 1][b - 1], true);
    });
    const hover = (event, on) => {
      const cell = event.target.closest && event.target.closest('button.cell');
      if (!cell) return;
      highlight(view, Number(cell.dataset.envelope), Number(cell.dataset.shape), on);
    };
    table.addEventListener('mouseover', (event) => hover(event, true));
    table.addEventListener('mouseout', (event) => hover(event, false));
    table.addEventListener('focusin', (event) => hover(event, true));
    table.addEventListener('focusout', (event) => hover(event, false));
    return table;
  }

  function focusCell(view, cell, move) {
    for (const row of view.cells) for (const c of row) c.tabIndex = c === cell ? 0 : -1;
    if (move) cell.focus();
  }

  function highlight(view, e, b, on) {
    const table = view.matrix;
    const rowHead = table.tBodies[0].rows[e - 1].cells[0];
    const colHead = table.tHead.rows[0].cells[b];
    for (const node of [rowHead, colHead, view.envelopeRows.get(e), view.shapeRows.get(b)]) {
      if (node) node.classList.toggle('hot', on);
    }
  }

  // ---- Refreshing the state everywhere -----------------------------------

  let downloadUrl = null;

  function pairsText(list) {
    return list.length ? list.join(', ') : '–';
  }

  function refresh() {
    const v = state.start;
    unitViews.forEach((view, u) => {
      const pairs = currentPairs(u);
      const original = originalPairs(v, u);
      const count = new Map();
      const was = new Set(original.map((p) => p[0] + ':' + p[1]));
      for (const p of pairs) count.set(p[0] + ':' + p[1], (count.get(p[0] + ':' + p[1]) || 0) + 1);
      view.cells.forEach((row, ei) => row.forEach((cell, bi) => {
        const key = (bi + 1) + ':' + (ei + 1);
        const n = count.get(key) || 0;
        const kept = isKept(u, bi + 1);
        cell.classList.toggle('lit', n > 0 && kept);
        cell.classList.toggle('excluded', n > 0 && !kept);
        cell.classList.toggle('ghost', n === 0 && was.has(key));
        cell.classList.toggle('changed', n > 0 && !was.has(key));
        cell.classList.toggle('column-off', !kept);
        cell.textContent = n > 1 ? String(n) : '';
        cell.setAttribute('aria-pressed', n > 0 ? 'true' : 'false');
        cell.setAttribute('aria-label', 'Envelope ' + (ei + 1) + ', shape ' + (bi + 1) + ': ' +
          (n > 0 ? (kept ? 'paired' : 'paired, muted') : 'not paired') +
          (n > 1 ? ', ' + n + ' times' : ''));
      }));
      // Which envelopes drive each shape, and which shapes each envelope drives.
      const drivers = new Map();
      const drives = new Map();
      for (const [b, e] of pairs) {
        if (!drivers.has(b)) drivers.set(b, []);
        drivers.get(b).push(e);
        if (!drives.has(e)) drives.set(e, []);
        drives.get(e).push(b);
      }
      for (const [b, span] of view.drivers) span.textContent = pairsText(drivers.get(b) || []);
      for (const [e, span] of view.drives) span.textContent = pairsText(drives.get(e) || []);
      for (const [b, tr] of view.shapeRows) {
        const muted = state.muted[u].has(b);
        const soloed = state.soloed[u].has(b);
        tr.classList.toggle('muted', muted);
        tr.classList.toggle('soloed', soloed);
        tr.classList.toggle('silenced', !isKept(u, b));
        const mute = tr.querySelector('button.mute');
        const solo = tr.querySelector('button.solo');
        if (mute) mute.setAttribute('aria-pressed', muted ? 'true' : 'false');
        if (solo) solo.setAttribute('aria-pressed', soloed ? 'true' : 'false');
      }
      const columns = view.matrix ? view.matrix.tHead.rows[0].cells : [];
      for (let b = 1; b < columns.length; ++b) columns[b].classList.toggle('off', !isKept(u, b));
    });

    // The summary, the plan file and the command.
    const out = data.outputs[v];
    document.getElementById('start-line').replaceChildren('Starting from ',
      el('strong', {}, 'variation ' + out.variation), ' (', el('span', { class: 'path' }, out.output), ')');
    const summary = document.getElementById('summary');
    summary.replaceChildren(...units.map((unit, u) => {
      const chosen = chosenPairs(u);
      const pairs = currentPairs(u);
      const original = originalPairs(v, u);
      let changed = Math.abs(pairs.length - original.length);
      for (let i = 0; i < Math.min(pairs.length, original.length); ++i) {
        if (pairs[i][0] !== original[i][0] || pairs[i][1] !== original[i][1]) ++changed;
      }
      const parts = [chosen.length + ' of ' + pairs.length + ' pairs'];
      if (state.soloed[u].size) parts.push('solo ' + [...state.soloed[u]].sort((a, b) => a - b).join(', '));
      if (state.muted[u].size) parts.push('muted ' + [...state.muted[u]].sort((a, b) => a - b).join(', '));
      if (changed) parts.push(changed + ' changed');
      return el('li', { class: chosen.length === 0 ? 'warn' : null },
        el('strong', {}, unitTitle(u)), ': ', parts.join(' · '),
        chosen.length === 0 ? el('span', { class: 'warning' }, ' — no pairs: silent') : null);
    }));

    const text = planFileText(chosenPlanFile());
    document.getElementById('plan-json').textContent = text;
    const name = baseName(state.planName) || 'chosen.json';
    const link = document.getElementById('download');
    if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    downloadUrl = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    link.href = downloadUrl;
    link.download = name;
    link.textContent = 'Download ' + name;

    const outputField = document.getElementById('output-name');
    if (state.output === null) outputField.value = outputName();
    // A word a line break never splits (a path may still wrap inside).
    const words = commandWords().map(shellQuote);
    document.getElementById('command').replaceChildren(...words.flatMap((w, i) =>
      [i ? ' ' : '', el('span', { class: 'word' }, w)]));
    document.getElementById('save-hint').textContent = 'Save ' + name +
      (data.command.cwd ? ' in that folder' : ' in the folder where you run the command') +
      (state.planName.includes('/') ? ', as ' + state.planName : '') + '.';
  }

  // ---- Copying -----------------------------------------------------------

  async function copyText(text, button) {
    let done = false;
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        done = true;
      }
    } catch (error) {
      done = false;
    }
    if (!done) {
      const area = el('textarea', { class: 'visually-hidden', 'aria-hidden': 'true' });
      area.value = text;
      document.body.append(area);
      area.select();
      try {
        done = document.execCommand('copy');
      } catch (error) {
        done = false;
      }
      area.remove();
    }
    const old = button.textContent;
    button.textContent = done ? 'Copied' : 'Select and copy';
    window.setTimeout(() => { button.textContent = old; }, 1400);
    announce(done ? 'Copied.' : 'Copying is not allowed here; select the text and copy it.');
  }

  // ---- Building the page -------------------------------------------------

  function build() {
    const src = data.source;
    document.title = baseName(src.path) + ' · plomert audition';
    document.getElementById('title').textContent = baseName(src.path);
    document.getElementById('subtitle').textContent =
      (OPERATIONS[settings.operation] || settings.operation) + ' · k = ' + settings.k +
      (data.target ? ' · target ' + baseName(data.target.path) : '') + ' · ' +
      plan.variations.length + (plan.variations.length === 1 ? ' variation' : ' variations') +
      ' · ' + data.tool;
    settingsPanel();
    playersPanel();
    const holder = document.getElementById('units');
    units.forEach((unit, u) => holder.append(unitSection(u)));

    if (data.command.cwd) {
      const line = document.getElementById('cwd-line');
      line.hidden = false;
      line.replaceChildren('Run in ', el('span', { class: 'path' }, data.command.cwd), ':');
    }
    for (const radio of document.querySelectorAll('input[name="mode"]')) {
      radio.addEventListener('change', () => {
        if (radio.checked) state.mode = radio.value;
      });
    }
    const planField = document.getElementById('plan-name');
    planField.addEventListener('input', () => {
      state.planName = planField.value.trim() || 'chosen.json';
      refresh();
    });
    const outputField = document.getElementById('output-name');
    outputField.addEventListener('input', () => {
      state.output = outputField.value.trim();
      refresh();
    });
    document.getElementById('reset-pairs').addEventListener('click', () => {
      state.edits.delete(state.start);
      refresh();
      announce('The pairs are those of the variation again.');
    });
    document.getElementById('reset-mutes').addEventListener('click', () => {
      state.muted.forEach((s) => s.clear());
      state.soloed.forEach((s) => s.clear());
      refresh();
      announce('Nothing is muted or soloed.');
    });
    document.getElementById('copy-plan').addEventListener('click', (event) =>
      copyText(document.getElementById('plan-json').textContent, event.currentTarget));
    document.getElementById('copy-command').addEventListener('click', (event) =>
      copyText(document.getElementById('command').textContent, event.currentTarget));

    chooseStart(0);
    const redraw = () => drawers.forEach((draw) => draw());
    redraw();
    let pending = 0;
    window.addEventListener('resize', () => {
      window.cancelAnimationFrame(pending);
      pending = window.requestAnimationFrame(redraw);
    });
    if (window.matchMedia) {
      const scheme = window.matchMedia('(prefers-color-scheme: dark)');
      if (scheme.addEventListener) scheme.addEventListener('change', redraw);
    }
    document.documentElement.classList.add('ready');
  }

  try {
    build();
  } catch (error) {
    fatal('The page could not be built from the run\u2019s data (' + error.message + ').');
  }

  // For the browser tests and the curious: the choice as the page has it.
  window.plomertAudition = {
    planText: () => planFileText(chosenPlanFile()),
    command: () => commandWords().map(shellQuote).join(' '),
    shellQuote,
    doubleText,
  };
})();
