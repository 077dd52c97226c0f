// Driving Debian's Chromium headless with playwright-core, and the checks
// every audition folder must pass, whoever wrote it (a fixture or the tool).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { readPageData, soundFacts } from './fixtures.mjs';

// This machine's closed network refuses Chromium's own connections, so
// they are turned off; a fresh profile comes with every launch.
export const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// PLOMERT_CHROMIUM when set, else chromium (or chromium-browser) on PATH.
export function findChromium() {
  const chosen = process.env.PLOMERT_CHROMIUM;
  if (chosen) return executable(chosen) ? chosen : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir || '.', name);
      if (executable(file)) return file;
    }
  }
  return null;
}

export async function launchChromium(playwright, executablePath) {
  // Chromium's sandbox cannot run as root; any other user keeps it.
  const root = process.getuid?.() === 0;
  return playwright.chromium.launch({ executablePath, headless: true, chromiumSandbox: !root,
    args: CHROMIUM_FLAGS });
}

// Opens DIR/index.html from file:// and collects what goes wrong: console
// errors, uncaught exceptions, failed loads and any request that would
// leave the file system.
export async function openPage(browser, dir, { colorScheme = 'light', width = 1440,
  height = 900 } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width, height },
    acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push('console error: ' + message.text());
  });
  page.on('pageerror', (error) => problems.push('uncaught: ' + error.message));
  page.on('requestfailed', (request) => {
    const why = request.failure()?.errorText || '';
    // A media element stops reading a sound once it has what its preload
    // asks for (the metadata of a file of some size): Chromium reports the
    // read as aborted. Whether each sound loads is checked on its element.
    if (request.resourceType() === 'media' && why === 'net::ERR_ABORTED') return;
    problems.push('failed to load: ' + request.url() + (why ? ' (' + why + ')' : ''));
  });
  page.on('request', (request) => {
    if (!/^(file|data|blob):/.test(request.url())) problems.push('network request: ' + request.url());
  });
  await page.goto(pathToFileURL(path.join(dir, 'index.html')).href);
  await page.waitForFunction(() => document.documentElement.classList.contains('ready') ||
    !document.getElementById('fatal').hidden);
  return { context, page, problems };
}

// Every sound the data names, with its element's role.
export function expectedSounds(data) {
  const sounds = [{ role: 'source', audio: data.source.audio }];
  if (data.target && data.target.audio) sounds.push({ role: 'target', audio: data.target.audio });
  data.outputs.forEach((o) => sounds.push({ role: 'output ' + o.variation, audio: o.audio }));
  data.units.forEach((unit) => unit.components.forEach((c) =>
    sounds.push({ role: 'component ' + c.number + ' of ' + unit.channels.join('+'), audio: c.audio })));
  return sounds;
}

// What each <audio> element of the page loaded: its src and duration,
// once its metadata is in (or it failed).
export async function audioStates(page, timeoutMs = 30000) {
  return page.evaluate(async (limit) => {
    const list = [...document.querySelectorAll('audio')];
    const loaded = (a) => new Promise((resolve) => {
      if (a.readyState >= 1 || a.error) return resolve();
      a.addEventListener('loadedmetadata', resolve, { once: true });
      a.addEventListener('error', resolve, { once: true });
    });
    await Promise.race([Promise.all(list.map(loaded)),
      new Promise((resolve) => setTimeout(resolve, limit))]);
    return list.map((a) => ({ src: a.getAttribute('src'), duration: a.duration,
      readyState: a.readyState, error: a.error ? a.error.code : null }));
  }, timeoutMs);
}

// The checks for any audition folder: the page loads from file:// without
// a problem, its data fits the files beside it (each sound's header gives
// the frames, rate and channels the data claims), and every <audio>
// element plays one of those sounds, once each, with the duration the
// file has. Returns the data and the open page.
export async function checkDir(browser, dir, options = {}) {
  const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  const data = readPageData(html);
  assert.equal(data.plomert_audition, 1);
  const sounds = expectedSounds(data);
  for (const { role, audio } of sounds) {
    assert.match(audio.file, /^[A-Za-z0-9._/-]+$/, role + ': a file name the page can use as a URL');
    const facts = soundFacts(fs.readFileSync(path.join(dir, audio.file)));
    // Components are the page's own format; the source, target and
    // outputs may be the run's files as they stand, of their own.
    const format = role.startsWith('component') ? data.sound_format : audio.file.split('.').pop();
    assert.equal(facts.format, format, role + ': ' + audio.file + ' is ' + facts.format);
    assert.deepEqual({ frames: facts.frames, rate: facts.rate, channels: facts.channels },
      { frames: audio.frames, rate: audio.rate, channels: audio.channels }, role + ': ' + audio.file);
    assert.ok(Math.abs(audio.seconds - audio.frames / audio.rate) < 1e-9, role + ': seconds');
  }
  const opened = await openPage(browser, dir, options);
  const { page, problems } = opened;
  assert.equal(await page.locator('#fatal').isHidden(), true,
    'the page reports: ' + (await page.locator('#fatal').textContent()));
  const states = await audioStates(page);
  assert.equal(states.length, sounds.length, 'one <audio> element per sound');
  for (const { role, audio } of sounds) {
    const matching = states.filter((s) => s.src === audio.file);
    assert.equal(matching.length, 1, role + ': one element plays ' + audio.file);
    const [state] = matching;
    assert.equal(state.error, null, role + ': ' + audio.file + ' failed to load');
    assert.ok(Math.abs(state.duration - audio.frames / audio.rate) < 0.002,
      role + ': ' + audio.file + ' lasts ' + state.duration + ' s, not ' + audio.frames / audio.rate);
  }
  assert.deepEqual(problems, [], 'no console error, failed load or network request');
  return { data, ...opened };
}

// The page's plan file as shown, and as the page's own function gives it.
export async function shownPlan(page) {
  const text = await page.locator('#plan-json').textContent();
  assert.equal(text, await page.evaluate(() => window.plomertAudition.planText()));
  return text;
}

// The plan file a choice should give, computed from the data's plan: the
// variation started from (its index), renumbered 1, its pairs edited by
// edit(plans) and narrowed by the mutes and solos (per unit, sets of shape
// numbers), every other member as embedded.
export function expectedPlan(data, { start = 0, muted = [], soloed = [], edit = null } = {}) {
  const doc = structuredClone(data.plan);
  const variation = doc.variations[start];
  variation.variation = 1;
  if (edit) edit(variation.plans);
  variation.plans.forEach((p, u) => {
    const solo = soloed[u] || new Set();
    const mute = muted[u] || new Set();
    p.pairs = p.pairs.filter(([b]) => (solo.size === 0 || solo.has(b)) && !mute.has(b));
  });
  doc.variations = [variation];
  return doc;
}

// A plan file's text with the output file's name of its variations left
// out: the one member a run that writes the same plan elsewhere changes.
function withoutOutputs(text) {
  return text.replace(/^( *"output": ).*$/gm, '$1…');
}

// The round trip through the tool for any folder whose run can be
// repeated (its source and analysis where data.command.cwd says): the
// page starts from variation 2 (or 1), mutes shapes 2 and 5 of every unit
// and shows a plan file; the tool, given the data's plan with --variation
// and --mute, writes the same plan file (but for the output's name) and
// the page's command renders the page's file to the same bytes. Then one
// cell is re-paired: the page's file is the plan computed here, the tool
// replays it as it stands, and it renders to the bytes of that plan
// written here and rendered by the command line. Every file written goes
// to work.
export async function roundTrip(page, data, { tool, work }) {
  const { spawnSync } = await import('node:child_process');
  const cwd = data.command.cwd;
  fs.mkdirSync(work, { recursive: true });
  const runTool = (args) => {
    const result = spawnSync(tool, args, { cwd, encoding: 'utf8' });
    assert.equal(result.status, 0, tool + ' ' + args.join(' ') + ':\n' + result.stdout + result.stderr);
  };
  const start = data.plan.variations.length > 1 ? 1 : 0;
  await page.check('#start-' + start);
  const shapes = (u) => (data.units[u].target_shapes || data.units[u].components).length;
  const muted = data.units.map((unit, u) => new Set([2, 5].filter((b) => b <= shapes(u))));
  for (const [u, set] of muted.entries()) {
    for (const b of set) await page.click(`button.mute[data-unit="${u}"][data-shape="${b}"]`);
  }
  const all = path.join(work, 'all.json');
  fs.writeFileSync(all, JSON.stringify(data.plan));
  const analysis = data.command.analysis ? ['--analysis', data.command.analysis] : [];
  const list = [...new Set(muted.flatMap((s) => [...s]))].join(',');
  const count = data.plan.variations.length;
  runTool(['-i', data.command.source, ...analysis, '--plan', all, '--variation', String(start + 1),
    ...(list ? ['--mute', list] : []), '--plan-out', path.join(work, 'cli.json'),
    '-o', path.join(work, 'cli.wav'), ...data.command.options]);
  const chosen = await shownPlan(page);
  assert.deepEqual(JSON.parse(chosen), expectedPlan(data, { start, muted }));
  assert.equal(withoutOutputs(chosen), withoutOutputs(fs.readFileSync(path.join(work, 'cli.json'), 'utf8')),
    'the page writes the plan file --plan-out writes');

  // The page's own command, with its file and output in work and the
  // tool's folder first on PATH.
  await page.fill('#plan-name', path.join(work, 'chosen.json'));
  await page.fill('#output-name', path.join(work, 'chosen.wav'));
  fs.writeFileSync(path.join(work, 'chosen.json'), chosen);
  const command = await page.locator('#command').textContent();
  const shell = spawnSync('/bin/sh', ['-c', command], { cwd, encoding: 'utf8',
    env: { ...process.env, PATH: path.dirname(tool) + path.delimiter + process.env.PATH } });
  assert.equal(shell.status, 0, command + '\n' + shell.stdout + shell.stderr);
  const cliOut = path.join(work, count > 1 ? 'cli_' + (start + 1) + '.wav' : 'cli.wav');
  assert.ok(fs.readFileSync(path.join(work, 'chosen.wav')).equals(fs.readFileSync(cliOut)),
    'the page\u2019s plan renders to the bytes of the same choice made on the command line');

  // A re-paired plan is one the tool takes and replays as it stands.
  const pairs = data.plan.variations[start].plans[0].pairs;
  const e = pairs.find((p) => !muted[0].has(p[0]))[1];
  let b = 1;
  while (b === pairs.find((p) => p[1] === e)[0] || muted[0].has(b) ||
    pairs.some((p) => p[0] === b && p[1] === e)) ++b;
  await page.click(`button.cell[data-unit="0"][data-envelope="${e}"][data-shape="${b}"]`);
  const repaired = await shownPlan(page);
  const wanted = expectedPlan(data, { start, muted, edit: (plans) => {
    const at = plans[0].pairs.findIndex((p) => p[1] === e);
    plans[0].pairs[at] = [b, e];
  } });
  assert.deepEqual(JSON.parse(repaired), wanted, 'the re-paired plan file');
  fs.writeFileSync(path.join(work, 'repaired.json'), repaired);
  runTool(['-i', data.command.source, ...analysis, '--plan', path.join(work, 'repaired.json'),
    '--plan-out', path.join(work, 'again.json'), '-o', path.join(work, 'repaired.wav'),
    ...data.command.options]);
  assert.equal(withoutOutputs(fs.readFileSync(path.join(work, 'again.json'), 'utf8')),
    withoutOutputs(repaired));
  // The same plan made here, in JSON's plain layout, through the command line.
  fs.writeFileSync(path.join(work, 'made.json'), JSON.stringify(wanted));
  runTool(['-i', data.command.source, ...analysis, '--plan', path.join(work, 'made.json'),
    '-o', path.join(work, 'made.wav'), ...data.command.options]);
  const written = (stem) => fs.readFileSync(path.join(work, stem + '.wav'));
  assert.ok(written('repaired').equals(written('made')),
    'the re-paired plan renders to the bytes of the same plan made on the command line');
}
