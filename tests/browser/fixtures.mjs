// Audition folders as the tool writes them (docs/audition.md): index.html
// assembled from src/audition/ with the run's data, and small generated
// sound files of known lengths in sounds/. Node's standard library only.
//
//   node tests/browser/fixtures.mjs OUTDIR [kind ...]   (kinds: see KINDS)
//
// Each kind is a run of another shape: mono; unlinked stereo with three
// variations and a loaded analysis; linked stereo; cross-synthesis (FLAC
// sounds); a wide stereo run of k = 30 at the example's size; and a run of
// more components than the page draws a matrix for.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../../src/audition');

// ---- The page ---------------------------------------------------------------

const MARKERS = ['@@PLOMERT_STYLE@@', '@@PLOMERT_DATA@@', '@@PLOMERT_SCRIPT@@'];

// The data's JSON text as it stands in the page: <, > and & escaped, so no
// string can end the script element.
export function dataText(data) {
  return JSON.stringify(data).replace(/[<>&]/g,
    (c) => '\\u00' + c.charCodeAt(0).toString(16).padStart(2, '0'));
}

// The template split at its three markers (each once, in order) and joined
// with the style, the data and the script; the inserted texts are never
// searched for markers.
export function assemblePage(data, sourceDir = SOURCE_DIR) {
  const template = fs.readFileSync(path.join(sourceDir, 'page.html'), 'utf8');
  const css = fs.readFileSync(path.join(sourceDir, 'audition.css'), 'utf8');
  const js = fs.readFileSync(path.join(sourceDir, 'audition.js'), 'utf8');
  if (/<\/style/i.test(css)) throw new Error('audition.css holds </style');
  if (/<\/script/i.test(js)) throw new Error('audition.js holds </script');
  const pieces = [];
  let rest = template;
  for (const marker of MARKERS) {
    const at = rest.indexOf(marker);
    if (at < 0 || rest.indexOf(marker, at + 1) >= 0) {
      throw new Error('page.html must hold ' + marker + ' once, after the markers before it');
    }
    pieces.push(rest.slice(0, at));
    rest = rest.slice(at + marker.length);
  }
  return pieces[0] + css + pieces[1] + dataText(data) + pieces[2] + js + rest;
}

// The data embedded in an index.html (a fixture's or the tool's).
export function readPageData(html) {
  const match = /<script type="application\/json" id="run">\n?([\s\S]*?)\n?<\/script>/.exec(html);
  if (!match) throw new Error('no data element in the page');
  return JSON.parse(match[1]);
}

// ---- Sounds -----------------------------------------------------------------

// 16-bit PCM WAVE; channels[c][i] in [-1, 1].
export function wavBytes(channels, rate) {
  const frames = channels[0].length;
  const count = channels.length;
  const dataBytes = frames * count * 2;
  const out = Buffer.alloc(44 + dataBytes);
  out.write('RIFF', 0, 'latin1');
  out.writeUInt32LE(36 + dataBytes, 4);
  out.write('WAVEfmt ', 8, 'latin1');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(count, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * count * 2, 28);
  out.writeUInt16LE(count * 2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'latin1');
  out.writeUInt32LE(dataBytes, 40);
  let at = 44;
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < count; ++c) {
      out.writeInt16LE(toInt16(channels[c][i]), at);
      at += 2;
    }
  }
  return out;
}

function toInt16(x) {
  return Math.max(-32767, Math.min(32767, Math.trunc(x * 32767)));
}

function crc8(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; ++i) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

function crc16(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b << 8;
    for (let i = 0; i < 8; ++i) crc = crc & 0x8000 ? ((crc << 1) ^ 0x8005) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

// The frame number as FLAC writes it (UTF-8's scheme, up to 31 bits).
function codedNumber(n) {
  if (n < 0x80) return [n];
  const bytes = [];
  let limit = 0x3f;
  let prefix = 0x80;
  while (n > limit) {
    bytes.unshift(0x80 | (n & 0x3f));
    n = Math.floor(n / 64);
    limit >>= 1;
    prefix = 0x80 | (prefix >> 1);
  }
  bytes.unshift(prefix | n);
  return bytes;
}

// 16-bit FLAC with verbatim subframes: a valid stream any decoder plays,
// uncompressed (the fixtures need the container, not the compression).
export function flacBytes(channels, rate) {
  const frames = channels[0].length;
  const count = channels.length;
  const block = 4096;
  const info = Buffer.alloc(34);
  info.writeUInt16BE(block, 0);
  info.writeUInt16BE(block, 2);
  // min and max frame sizes unknown (0), then rate (20 bits), channels - 1
  // (3), bits - 1 (5) and the total samples (36 bits).
  const high = rate * 4096 + (count - 1) * 512 + 15 * 16 + Math.floor(frames / 2 ** 32);
  info.writeUInt32BE(high >>> 0, 10);
  info.writeUInt32BE(frames >>> 0, 14);
  const parts = [Buffer.from('fLaC', 'latin1'), Buffer.from([0x80, 0, 0, 34]), info];
  for (let start = 0, number = 0; start < frames; start += block, ++number) {
    const size = Math.min(block, frames - start);
    const header = [0xff, 0xf8, 0x70, ((count - 1) << 4) | 0x08, ...codedNumber(number),
      (size - 1) >> 8, (size - 1) & 0xff];
    header.push(crc8(header));
    const body = Buffer.alloc(count * (1 + 2 * size));
    let at = 0;
    for (let c = 0; c < count; ++c) {
      body[at++] = 0x02;  // verbatim, no wasted bits
      for (let i = 0; i < size; ++i, at += 2) body.writeInt16BE(toInt16(channels[c][start + i]), at);
    }
    const frame = Buffer.concat([Buffer.from(header), body]);
    const footer = Buffer.alloc(2);
    footer.writeUInt16BE(crc16(frame));
    parts.push(frame, footer);
  }
  return Buffer.concat(parts);
}

// Frames, rate and channels from a WAVE or FLAC file's header.
export function soundFacts(bytes) {
  if (bytes.toString('latin1', 0, 4) === 'RIFF') {
    let at = 12;
    let facts = {};
    while (at + 8 <= bytes.length) {
      const id = bytes.toString('latin1', at, at + 4);
      const size = bytes.readUInt32LE(at + 4);
      if (id === 'fmt ') {
        facts = { channels: bytes.readUInt16LE(at + 10), rate: bytes.readUInt32LE(at + 12),
          blockAlign: bytes.readUInt16LE(at + 20) };
      } else if (id === 'data') {
        return { format: 'wav', channels: facts.channels, rate: facts.rate,
          frames: size / facts.blockAlign };
      }
      at += 8 + size + (size & 1);
    }
    throw new Error('a WAVE file without data');
  }
  if (bytes.toString('latin1', 0, 4) === 'fLaC') {
    const info = bytes.subarray(8, 42);
    const rate = (info.readUInt32BE(10) >>> 12);
    const channels = ((info[12] >> 1) & 7) + 1;
    const frames = (info[13] & 15) * 2 ** 32 + info.readUInt32BE(14);
    return { format: 'flac', channels, rate, frames };
  }
  throw new Error('neither WAVE nor FLAC');
}

// ---- Generated content ------------------------------------------------------

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function permutation(n, rng) {
  const p = Array.from({ length: n }, (_, i) => i + 1);
  for (let i = n - 1; i > 0; --i) {
    const j = Math.floor(rng() * (i + 1));
    [p[i], p[j]] = [p[j], p[i]];
  }
  return p;
}

// A tone with an envelope: what a component's file might hold.
function tone(frames, rate, frequency, phase) {
  const out = new Float64Array(frames);
  for (let i = 0; i < frames; ++i) {
    const t = i / rate;
    const envelope = 0.5 * (1 - Math.cos(2 * Math.PI * Math.min(1, t / (frames / rate))));
    out[i] = 0.3 * envelope * Math.sin(2 * Math.PI * frequency * t + phase);
  }
  return out;
}

function spectrogram(rows, columns, rng, brightness) {
  const bytes = new Uint8Array(rows * columns);
  const partials = [0.18, 0.33, 0.47, 0.58, 0.66];
  for (let p = 0; p < columns; ++p) {
    const phase = p / columns;
    for (let r = 0; r < rows; ++r) {
      const height = 1 - r / rows;  // row 0 is the top
      let level = 40 * brightness * (1 - height) + 20 * rng();
      for (const [i, centre] of partials.entries()) {
        const gate = Math.sin(Math.PI * ((phase * (i + 2)) % 1)) > 0.3 ? 1 : 0.2;
        level += 170 * gate * brightness * Math.exp(-(((height - centre) * rows / 3) ** 2));
      }
      bytes[r * columns + p] = Math.max(0, Math.min(255, Math.round(level)));
    }
  }
  return { rows, columns, data: Buffer.from(bytes).toString('base64') };
}

function shapeThumb(centre, width) {
  return Array.from({ length: 64 }, (_, j) =>
    Math.max(0, Math.round(255 - 255 * Math.min(1, ((j - centre) / width) ** 2 / 9))));
}

function envelopeThumb(rng, quiet) {
  const burst = Math.floor(rng() * 96);
  return Array.from({ length: 128 }, (_, p) => {
    const near = Math.exp(-(((p - burst) / 14) ** 2));
    return Math.max(0, Math.min(255, Math.round(255 * (1 - quiet) * (0.35 + 0.65 * near) - 20 * rng())));
  });
}

// ---- Runs -------------------------------------------------------------------

export const KINDS = {
  mono: {
    source: { path: 'phrase.wav', rate: 8000, channels: 1, seconds: 1.5 },
    k: 6, operation: 'scr', variations: 1, seed: 1, analysis: null,
    output: 'out.wav', options: [], cwd: '/home/sounds', format: 'wav', rows: 96,
  },
  stereo: {
    source: { path: "my takes/loop's.wav", rate: 8000, channels: 2, seconds: 1.2 },
    k: 6, operation: 'scr', variations: 3, seed: 7,
    analysis: { path: 'takes/loop.npz', action: 'loaded' },
    output: 'takes/loop.wav', options: ['--level', 'source'], cwd: null, format: 'wav', rows: 120,
  },
  linked: {
    source: { path: 'mix.wav', rate: 8000, channels: 2, seconds: 1.0 },
    k: 5, operation: 'cscr', f: 0.5, variations: 2, seed: 3, link: true, pad: true,
    analysis: { path: 'mix.npz', action: 'saved' },
    output: 'mix_out.wav', options: [], cwd: '/tmp/a dir', format: 'wav', rows: 100,
  },
  xsynth: {
    source: { path: 'voice.wav', rate: 8000, channels: 1, seconds: 1.3 },
    target: { path: 'bells & co.flac', rate: 8000, channels: 1, seconds: 2.1 },
    k: 6, c: 4, operation: 'xsynth', variations: 1, seed: 1, analysis: null,
    output: 'voice_x.flac', options: ['--any-pcm', '--bits', '24', '--format', 'flac'],
    cwd: '/home/sounds', format: 'flac', rows: 90,
  },
  wide: {
    source: { path: 'examples/phrase.wav', rate: 8000, channels: 2, seconds: 3.0 },
    k: 30, operation: 'scr', variations: 2, seed: 1, analysis: { path: 'phrase.npz', action: 'saved' },
    output: 'examples/out.wav', options: [], cwd: '/work/plomert', format: 'wav', rows: 300,
  },
  // More shapes than the page draws a matrix for.
  huge: {
    source: { path: 'long.wav', rate: 8000, channels: 1, seconds: 0.3 },
    k: 130, operation: 'scr', variations: 1, seed: 2, analysis: null,
    output: 'out.wav', options: [], cwd: null, format: 'wav', rows: 64,
  },
};

function variationPath(output, v, count) {
  if (count === 1) return output;
  const slash = output.lastIndexOf('/');
  const dot = output.lastIndexOf('.');
  return dot > slash ? output.slice(0, dot) + '_' + v + output.slice(dot) : output + '_' + v;
}

// Writes the folder of one kind of run into dir and returns its data.
export function writeFixture(dir, kind) {
  const run = KINDS[kind];
  if (!run) throw new Error('no fixture kind ' + kind);
  const rng = random(kind.split('').reduce((h, c) => h * 31 + c.charCodeAt(0), 7));
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'sounds'), { recursive: true });
  const ext = run.format;
  const src = run.source;
  const linked = Boolean(run.link) && src.channels === 2;
  const hop = Math.round(0.02 * src.rate);
  const fft = 1024;
  const frames = run.frames || Math.max(1, Math.floor((src.seconds * src.rate - 4 * hop) / hop) + 1);
  const columns = Math.min(frames, 640);

  // Every file of its own length, so a sound wired to the wrong element shows.
  let fileNumber = 0;
  const sound = (name, channels, seconds, frequency) => {
    const frameCount = Math.round(seconds * src.rate) + 17 * fileNumber++;
    const signal = Array.from({ length: channels }, (_, c) =>
      tone(frameCount, src.rate, frequency * (1 + 0.25 * c), c));
    const file = 'sounds/' + name + '.' + ext;
    fs.writeFileSync(path.join(dir, file),
      ext === 'flac' ? flacBytes(signal, src.rate) : wavBytes(signal, src.rate));
    return { file, frames: frameCount, rate: src.rate, channels, seconds: frameCount / src.rate };
  };

  const source = { path: src.path, frames: Math.round(src.seconds * src.rate), rate: src.rate,
    channels: src.channels, seconds: Math.round(src.seconds * src.rate) / src.rate,
    audio: sound('source', src.channels, src.seconds, 220) };
  let target = null;
  if (run.target) {
    const t = run.target;
    target = { path: t.path, frames: Math.round(t.seconds * t.rate), rate: t.rate,
      channels: t.channels, seconds: Math.round(t.seconds * t.rate) / t.rate,
      audio: sound('target', t.channels, t.seconds, 660) };
  }

  const unitChannels = linked ? [[1, 2]] : src.channels === 2 ? [[1], [2]] : [[1]];
  const isTarget = run.operation.startsWith('xsynth');
  const c = run.c || 30;
  const variations = [];
  for (let v = 1; v <= run.variations; ++v) {
    const plans = unitChannels.map((channels) => {
      let pairs;
      if (isTarget) {
        pairs = Array.from({ length: run.k }, (_, e) => [1 + Math.floor(rng() * c), e + 1]);
      } else {
        const p = permutation(run.k, rng);
        pairs = p.map((envelope, i) => [i + 1, envelope]);
      }
      return { channels, basis: isTarget ? 'target' : 'source', pairs };
    });
    variations.push({ variation: v, output: variationPath(run.output, v, run.variations),
      generator: v === 1 ? 'process' : 'private', seed: v === 1 ? run.seed : 1000 + 77 * v, plans });
  }
  const plan = {
    plomert_plan: 1,
    tool: 'plomert 0.1',
    source: { path: src.path, frames: source.frames, rate: src.rate, channels: src.channels },
    target: target ? { path: target.path, frames: target.frames, rate: target.rate,
      channels: target.channels } : null,
    settings: { k: run.k, c, f: run.f === undefined ? 0.8 : run.f, w: 0.08, v: 0.75,
      operation: run.operation, seed: run.seed, stereo_link: linked, pad: Boolean(run.pad),
      ola_normalise: false },
    variations,
  };

  const units = unitChannels.map((channels) => {
    const halves = channels.length;
    const components = Array.from({ length: run.k }, (_, i) => {
      const n = i + 1;
      const name = linked ? 'comp' + n + '_linked' : 'comp' + n + '_chan' + channels[0];
      return {
        number: n,
        centroid_hz: n === run.k && kind === 'mono' ? null : 150 + 3900 * rng(),
        energy_share: 0,
        shape: Array.from({ length: halves }, (_, h) => shapeThumb(8 + 50 * rng(), 2 + 4 * rng() + h)),
        envelope: envelopeThumb(rng, i / (run.k + 2)),
        audio: sound(name, linked ? 2 : 1, src.seconds, 180 + 90 * n),
      };
    });
    const weights = components.map((_, i) => 1 / (i + 1.5));
    const total = weights.reduce((a, b) => a + b, 0);
    components.forEach((comp, i) => { comp.energy_share = weights[i] / total; });
    const targetShapes = isTarget ? Array.from({ length: c }, (_, j) => ({
      number: j + 1, centroid_hz: 300 + 4000 * rng(),
      shape: [shapeThumb(6 + 54 * rng(), 3)],
    })) : null;
    return { channels, components, target_shapes: targetShapes };
  });

  const outputs = variations.map((v, index) => ({
    variation: v.variation,
    output: v.output,
    audio: sound('output_' + (index + 1), src.channels, src.seconds, 330),
    spectrograms: Array.from({ length: src.channels }, (_, ch) =>
      spectrogram(run.rows, columns, rng, 0.55 + 0.1 * index + 0.15 * ch)),
  }));

  const data = {
    plomert_audition: 1,
    tool: 'plomert 0.1',
    arguments: ['plomert', '-i', src.path, '-o', run.output, '--audition', 'page'],
    source,
    target,
    geometry: { fft_size: fft, hop_size: hop, window_samples: 4 * hop, frames, bins: fft / 2 + 1,
      f_low: Math.min(Math.max(40, src.rate / fft), src.rate / 4), f_high: src.rate / 2,
      time_offset: run.pad ? -(fft - hop) / src.rate : 0 },
    analysis: run.analysis,
    plan_read: null,
    plan,
    command: { program: 'plomert', cwd: run.cwd, source: src.path,
      analysis: run.analysis ? run.analysis.path : null, options: run.options,
      output_extension: path.extname(run.output) },
    sound_format: ext,
    spectrogram_range_db: 80,
    thumbnail_range_db: 60,
    source_spectrograms: Array.from({ length: src.channels }, (_, ch) =>
      spectrogram(run.rows, columns, rng, 0.75 + 0.2 * ch)),
    outputs,
    units,
  };
  fs.writeFileSync(path.join(dir, 'index.html'), assemblePage(data));
  return data;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [out, ...kinds] = process.argv.slice(2);
  if (!out) {
    console.error('usage: node fixtures.mjs OUTDIR [' + Object.keys(KINDS).join('|') + ' ...]');
    process.exit(2);
  }
  for (const kind of kinds.length ? kinds : Object.keys(KINDS)) {
    writeFixture(path.join(out, kind), kind);
    console.log(path.join(out, kind, 'index.html'));
  }
}
