// Browser tests of the audition page: the fixtures of fixtures.mjs opened
// from file:// in Debian's Chromium, driven by playwright-core.
//
//   node tests/browser/audition.test.mjs [ARTEFACT_DIR]
//
// ARTEFACT_DIR (default build/tests/browser) receives the fixtures, the
// downloads and the screenshots. PLOMERT_CHROMIUM names the browser (else
// chromium on PATH); PLOMERT_EXE, when set, is the tool for the round
// trips through --plan. Without Chromium or playwright-core the tests are
// skipped (status 77).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { KINDS, assemblePage, readPageData, wavBytes, writeFixture } from './fixtures.mjs';
import { checkDir, expectedPlan, findChromium, launchChromium, openPage, roundTrip, shownPlan }
  from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || process.env.PLOMERT_BROWSER_OUT ||
  path.join(here, '../../build/tests/browser'));

function skip(why) {
  console.log('SKIPPED: ' + why);
  process.exit(77);
}

const chromiumPath = findChromium();
if (!chromiumPath) {
  skip('no Chromium (chromium on PATH, or PLOMERT_CHROMIUM); scripts/install-browser-deps.sh installs it');
}
let playwright;
try {
  playwright = await import('playwright-core');
} catch {
  skip('playwright-core is not installed in tests/browser; scripts/install-browser-deps.sh installs it');
}

const shots = path.join(out, 'screenshots');
fs.mkdirSync(shots, { recursive: true });
const fixtures = {};
for (const kind of Object.keys(KINDS)) {
  const dir = path.join(out, 'fixtures', kind);
  fixtures[kind] = { dir, data: writeFixture(dir, kind) };
}

let browser;
before(async () => {
  browser = await launchChromium(playwright, chromiumPath);
});
after(async () => {
  await browser?.close();
});

// A page of a fixture, checked as any folder is; closed after use.
async function withPage(kind, use, options) {
  const { page, context, data, problems } = await checkDir(browser, fixtures[kind].dir, options);
  try {
    await use(page, data);
    assert.deepEqual(problems, [], 'no console error while using the page');
  } finally {
    await context.close();
  }
}

// The mute and solo buttons in the row of the shape.
const mute = (page, u, shape) => page.click(`#unit-${u + 1} tr[data-shape="${shape}"] button.mute`);
const solo = (page, u, shape) => page.click(`#unit-${u + 1} tr[data-shape="${shape}"] button.solo`);
const cell = (page, u, envelope, shape, modifiers) => page.click(
  `button.cell[data-unit="${u}"][data-envelope="${envelope}"][data-shape="${shape}"]`,
  modifiers ? { modifiers } : undefined);

// The move the page makes for a click on an empty cell: envelope e's
// first pair takes shape b, in place.
function move(pairs, e, b) {
  const at = pairs.findIndex((p) => p[1] === e);
  assert.ok(at >= 0, 'envelope ' + e + ' drives a shape');
  assert.ok(!pairs.some((p) => p[0] === b && p[1] === e), 'cell is empty');
  pairs[at] = [b, e];
}

// A shape envelope e does not drive yet, other than those excluded.
function freeShape(pairs, e, shapes, excluded = []) {
  for (let b = 1; b <= shapes; ++b) {
    if (!excluded.includes(b) && !pairs.some((p) => p[0] === b && p[1] === e)) return b;
  }
  throw new Error('no free shape');
}

describe('every kind of run', () => {
  for (const kind of Object.keys(KINDS)) {
    test(kind + ': loads from file:// without errors, every sound with its duration', async () => {
      await withPage(kind, async (page, data) => {
        const text = await shownPlan(page);
        assert.deepEqual(JSON.parse(text), expectedPlan(data), 'untouched: variation 1 as it is');
        const units = await page.locator('section.unit').count();
        assert.equal(units, data.units.length);
        const cells = await page.locator('button.cell').count();
        const shapes = (u) => (u.target_shapes ? u.target_shapes.length : u.components.length);
        const drawn = (u) => u.components.length * shapes(u) <= 128 * 128;
        assert.equal(cells, data.units.reduce((n, u) => n + (drawn(u) ? u.components.length * shapes(u) : 0), 0));
        const lit = await page.locator('button.cell[aria-pressed="true"]').count();
        assert.equal(lit, data.plan.variations[0].plans.reduce((n, p, u) =>
          n + (drawn(data.units[u]) ? new Set(p.pairs.map(String)).size : 0), 0),
        'one lit cell per distinct pair');
      });
    });
  }
});

describe('choosing', () => {
  test('mono: muting 2 and 5 and re-pairing one cell gives the expected plan file', async () => {
    await withPage('mono', async (page, data) => {
      const pairs = data.plan.variations[0].plans[0].pairs;
      const e = pairs[0][1];
      const b = freeShape(pairs, e, data.plan.settings.k, [2, 5]);
      await mute(page, 0, 2);
      await mute(page, 0, 5);
      await cell(page, 0, e, b);
      const text = await shownPlan(page);
      assert.deepEqual(JSON.parse(text), expectedPlan(data, { muted: [new Set([2, 5])],
        edit: (plans) => move(plans[0].pairs, e, b) }));
      // The tool's layout: two-space indentation, a pair a line, the rate
      // and the settings' doubles with their decimal point, a final line feed.
      assert.match(text, /^\{\n {2}"plomert_plan": 1,\n/);
      assert.match(text, /"rate": 8000\.0,/);
      assert.match(text, /"f": 0\.8,\n {4}"w": 0\.08,\n {4}"v": 0\.75,/);
      assert.match(text, /"channels": \[1\],/);
      assert.match(text, /\n {12}\[\d+, \d+\],?\n/);
      assert.ok(text.endsWith('\n  ]\n}\n'));
      assert.equal(await page.locator('button.mute[data-shape="2"]').getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('#command').textContent(),
        'plomert -i phrase.wav --plan chosen.json -o chosen.wav');
      // Unmuting brings the pairs back; the re-pairing stays.
      await mute(page, 0, 2);
      assert.deepEqual(JSON.parse(await shownPlan(page)), expectedPlan(data,
        { muted: [new Set([5])], edit: (plans) => move(plans[0].pairs, e, b) }));
      // A click on a lit cell removes its pair; undo brings the variation back.
      await cell(page, 0, e, b);
      assert.deepEqual(JSON.parse(await shownPlan(page)), expectedPlan(data, { muted: [new Set([5])],
        edit: (plans) => { plans[0].pairs = plans[0].pairs.filter((p) => p[1] !== e); } }));
      await page.click('#reset-pairs');
      await page.click('#reset-mutes');
      assert.deepEqual(JSON.parse(await shownPlan(page)), expectedPlan(data));
    });
  });

  test('stereo: pick variation 2, mute 2 and 5 in both channels, re-pair in channel 2', async () => {
    await withPage('stereo', async (page, data) => {
      await page.check('#start-1');
      assert.equal(await page.locator('.output.chosen').getAttribute('data-index'), '1');
      for (const u of [0, 1]) {
        await mute(page, u, 2);
        await mute(page, u, 5);
      }
      const pairs = data.plan.variations[1].plans[1].pairs;
      const e = pairs[2][1];
      const b = freeShape(pairs, e, data.plan.settings.k, [2, 5]);
      await cell(page, 1, e, b);
      const muted = [new Set([2, 5]), new Set([2, 5])];
      const want = expectedPlan(data, { start: 1, muted, edit: (plans) => move(plans[1].pairs, e, b) });
      assert.deepEqual(JSON.parse(await shownPlan(page)), want);
      assert.equal(want.variations[0].output, 'takes/loop_2.wav');
      assert.equal(want.variations[0].generator, 'private');
      assert.equal(await page.locator('#command').textContent(),
        "plomert -i 'my takes/loop'\\''s.wav' --analysis takes/loop.npz --plan chosen.json " +
        '-o chosen.wav --level source');
      // Each variation keeps its own edits; the mutes hold for all.
      await page.check('#start-2');
      assert.deepEqual(JSON.parse(await shownPlan(page)), expectedPlan(data, { start: 2, muted }));
      await page.check('#start-1');
      assert.deepEqual(JSON.parse(await shownPlan(page)), want);
      // The download is the shown file.
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
      assert.equal(download.suggestedFilename(), 'chosen.json');
      const saved = path.join(out, 'downloads', 'stereo-chosen.json');
      await download.saveAs(saved);
      assert.equal(fs.readFileSync(saved, 'utf8'), await shownPlan(page));
    });
  });

  test('stereo: each spectrogram shows its channel and the chosen variation', async () => {
    await withPage('stereo', async (page, data) => {
      // The fixtures' spectrograms differ in level, so the mean brightness
      // of each canvas ranks as the mean value of the data it should show.
      const brightness = () => page.evaluate(() => [...document.querySelectorAll('figure.spectro')]
        .map((figure) => {
          const canvas = figure.querySelector('canvas');
          const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let sum = 0;
          for (let i = 0; i < pixels.length; i += 4) sum += pixels[i] + pixels[i + 1] + pixels[i + 2];
          return { kind: figure.dataset.kind, channel: Number(figure.dataset.channel),
            level: sum / (pixels.length / 4) };
        }));
      const mean = (picture) => {
        const bytes = Buffer.from(picture.data, 'base64');
        return bytes.reduce((a, b) => a + b, 0) / bytes.length;
      };
      const expected = (figures, v) => figures.map((f) => mean(f.kind === 'source'
        ? data.source_spectrograms[f.channel - 1] : data.outputs[v].spectrograms[f.channel - 1]));
      const rank = (values) => values.map((x) => values.filter((y) => y < x).length);
      const first = await brightness();
      assert.deepEqual(first.map((f) => f.kind + f.channel), ['source1', 'output1', 'source2', 'output2']);
      assert.deepEqual(rank(first.map((f) => f.level)), rank(expected(first, 0)));
      await page.check('#start-2');
      const third = await brightness();
      assert.deepEqual(rank(third.map((f) => f.level)), rank(expected(third, 2)));
      assert.equal(third[0].level, first[0].level, 'the source stays');
      assert.ok(third[1].level > first[1].level && third[3].level > first[3].level,
        'the outputs are variation 3\'s, brighter in the fixture');
      assert.match(await page.locator('figure.spectro[data-kind="output"] figcaption').first().textContent(),
        /variation 3/);
    });
  });

  test('stereo: solo keeps the soloed shapes, less the muted ones', async () => {
    await withPage('stereo', async (page, data) => {
      await solo(page, 0, 1);
      await solo(page, 0, 3);
      await solo(page, 0, 4);
      await mute(page, 0, 4);
      await mute(page, 1, 6);
      assert.deepEqual(JSON.parse(await shownPlan(page)), expectedPlan(data,
        { soloed: [new Set([1, 3, 4])], muted: [new Set([4]), new Set([6])] }));
      assert.match(await page.locator('#summary').textContent(), /solo 1, 3, 4/);
    });
  });

  test('the names of the plan and the output reach the command and the download', async () => {
    await withPage('stereo', async (page) => {
      await page.fill('#plan-name', 'my plan.json');
      assert.equal(await page.locator('#output-name').inputValue(), 'my plan.wav');
      assert.equal(await page.locator('#command').textContent(),
        "plomert -i 'my takes/loop'\\''s.wav' --analysis takes/loop.npz --plan 'my plan.json' " +
        "-o 'my plan.wav' --level source");
      assert.equal(await page.locator('#download').getAttribute('download'), 'my plan.json');
      await page.fill('#output-name', '');
      assert.equal(await page.locator('#command').textContent(),
        "plomert -i 'my takes/loop'\\''s.wav' --analysis takes/loop.npz --plan 'my plan.json' " +
        '--level source');
    });
  });

  test('linked stereo: one plan for both channels; swap mode keeps a permutation', async () => {
    await withPage('linked', async (page, data) => {
      assert.equal(await page.locator('section.unit').count(), 1);
      assert.equal(await page.locator('section.unit canvas.spectrogram').count(), 4);
      await page.check('input[name="mode"][value="swap"]');
      const pairs = data.plan.variations[0].plans[0].pairs;
      const [b0, e] = pairs[0];
      const [b, e2] = pairs[1];
      await cell(page, 0, e, b);
      const want = expectedPlan(data, { edit: (plans) => {
        plans[0].pairs[0] = [b, e];
        plans[0].pairs[1] = [b0, e2];
      } });
      assert.deepEqual(JSON.parse(await shownPlan(page)), want);
      assert.deepEqual(want.variations[0].plans[0].channels, [1, 2]);
      assert.deepEqual(want.variations[0].plans[0].pairs.map((p) => p[0]).sort(),
        pairs.map((p) => p[0]).sort(), 'still every shape once');
      // Shift-click adds a pair whatever the mode.
      const free = freeShape(want.variations[0].plans[0].pairs, e, data.plan.settings.k);
      await cell(page, 0, e, free, ['Shift']);
      want.variations[0].plans[0].pairs.push([free, e]);
      assert.deepEqual(JSON.parse(await shownPlan(page)), want);
      assert.equal(await page.locator('#command').textContent(),
        'plomert -i mix.wav --analysis mix.npz --plan chosen.json -o chosen.wav');
      assert.match(await page.locator('#cwd-line').textContent(), /\/tmp\/a dir/);
    });
  });

  test('cross-synthesis: target shapes are muted and re-paired; FLAC sounds', async () => {
    await withPage('xsynth', async (page, data) => {
      assert.equal(await page.locator('table.targets tbody tr').count(), data.plan.settings.c);
      assert.equal(await page.locator('button.mute').count(), data.plan.settings.c,
        'mute and solo act on the shapes the plan uses: the target\'s');
      const pairs = data.plan.variations[0].plans[0].pairs;
      await mute(page, 0, 2);
      const e = pairs.find((p) => p[0] !== 2)[1];
      const b = freeShape(pairs, e, data.plan.settings.c, [2]);
      await cell(page, 0, e, b);
      assert.deepEqual(JSON.parse(await shownPlan(page)), expectedPlan(data,
        { muted: [new Set([2])], edit: (plans) => move(plans[0].pairs, e, b) }));
      const text = await shownPlan(page);
      assert.match(text, /"basis": "target"/);
      assert.match(text, /"target": \{\n {4}"path": "bells & co.flac",/);
      assert.equal(await page.locator('#command').textContent(),
        'plomert -i voice.wav --plan chosen.json -o chosen.flac --any-pcm --bits 24 --format flac');
    });
  });

  test('a plan too large to draw: mute and solo still choose', async () => {
    await withPage('huge', async (page, data) => {
      assert.equal(await page.locator('table.matrix').count(), 0);
      assert.match(await page.locator('.matrix-box').textContent(), /too large to draw/);
      await mute(page, 0, 100);
      await solo(page, 0, 3);
      await solo(page, 0, 100);
      assert.deepEqual(JSON.parse(await shownPlan(page)), expectedPlan(data,
        { muted: [new Set([100])], soloed: [new Set([3, 100])] }));
    });
  });

  test('keyboard: arrows move in the matrix, Enter clicks, Space plays, Escape stops', async () => {
    await withPage('mono', async (page, data) => {
      await page.focus('button.cell[data-unit="0"][data-envelope="1"][data-shape="1"]');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowDown');
      const focused = await page.evaluate(() => ({ ...document.activeElement.dataset }));
      assert.deepEqual(focused, { unit: '0', envelope: '2', shape: '3' });
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.shape),
        String(data.plan.settings.k));
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.deepEqual(await page.evaluate(() => ({ ...document.activeElement.dataset })),
        { unit: '0', envelope: '1', shape: '1' }, 'stops at the edge');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      const pairs = data.plan.variations[0].plans[0].pairs;
      const lit = pairs.some((p) => p[0] === 3 && p[1] === 2);
      await page.keyboard.press('Enter');
      const want = expectedPlan(data, { edit: (plans) => {
        if (lit) plans[0].pairs = plans[0].pairs.filter((p) => !(p[0] === 3 && p[1] === 2));
        else move(plans[0].pairs, 2, 3);
      } });
      assert.deepEqual(JSON.parse(await shownPlan(page)), want);
      assert.equal(await page.locator('button.cell[tabindex="0"]').count(), 1, 'one tab stop');

      // Looping, so no sound stops on its own before Escape.
      await page.evaluate(() => document.querySelectorAll('audio').forEach((a) => { a.loop = true; }));
      await page.focus('button.play[data-component="2"]');
      await page.keyboard.press('Space');
      await page.waitForFunction(() => !document.querySelectorAll('.play-cell audio')[1].paused &&
        document.querySelector('button.play[data-component="2"]').getAttribute('aria-pressed') === 'true');
      // Starting another sound stops the first.
      await page.click('button.play[data-component="3"]');
      await page.waitForFunction(() => {
        const a = document.querySelectorAll('.play-cell audio');
        return a[1].paused && !a[2].paused;
      });
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => [...document.querySelectorAll('audio')].every((a) => a.paused) &&
        document.querySelectorAll('button.play[aria-pressed="true"]').length === 0);
    });
  });
});

describe('the page itself', () => {
  test('doubles are written as the tool writes them', async () => {
    await withPage('mono', async (page) => {
      // Each value with the text the tool's JSON library gives it.
      const cases = [[44100, '44100.0'], [22050.5, '22050.5'], [0.8, '0.8'], [0.08, '0.08'],
        [0.07999999821186066, '0.07999999821186066'], [1e-5, '1e-05'], [1e-4, '0.0001'],
        [0.00012345, '0.00012345'], [1.5e-7, '1.5e-07'], [123456789012345, '123456789012345.0'],
        [1e15, '1e+15'], [1e21, '1e+21'], [0, '0.0'], [1, '1.0'], [12345678.9, '12345678.9']];
      const got = await page.evaluate((values) => values.map((v) => window.plomertAudition.doubleText(v)),
        cases.map((c) => c[0]));
      assert.deepEqual(got, cases.map((c) => c[1]));
    });
  });

  test('words are quoted for a POSIX shell', async () => {
    await withPage('mono', async (page) => {
      const cases = [['plain.wav', 'plain.wav'], ['a b.wav', "'a b.wav'"], ["it's", "'it'\\''s'"],
        ['', "''"], ['~/x.wav', "'~/x.wav'"], ['$HOME', "'$HOME'"], ['-x,y=z:@%+', '-x,y=z:@%+'],
        ['tab\there', "'tab\there'"], ['é.wav', "'é.wav'"], ['a*b', "'a*b'"]];
      const got = await page.evaluate((words) => words.map((w) => window.plomertAudition.shellQuote(w)),
        cases.map((c) => c[0]));
      assert.deepEqual(got, cases.map((c) => c[1]));
      // And the shell reads each back as it was.
      for (const [word, quoted] of cases) {
        const echo = spawnSync('/bin/sh', ['-c', 'printf %s ' + quoted], { encoding: 'utf8' });
        assert.equal(echo.stdout, word);
      }
    });
  });

  test('data that cannot be read is reported on the page', async () => {
    const dir = path.join(out, 'fixtures', 'broken');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    const html = assemblePage({ plomert_audition: 2 });
    fs.writeFileSync(path.join(dir, 'index.html'), html);
    const { page, context, problems } = await openPage(browser, dir);
    try {
      assert.equal(await page.locator('#fatal').isVisible(), true);
      assert.match(await page.locator('#fatal').textContent(), /format 1/);
      assert.equal(problems.length, 1, 'the one console error says why');
    } finally {
      await context.close();
    }
  });

  test('a path holding </script> stays inside the data', async () => {
    const dir = path.join(out, 'fixtures', 'escaped');
    const data = readPageData(fs.readFileSync(path.join(fixtures.mono.dir, 'index.html'), 'utf8'));
    data.command.source = 'odd</script><b>.wav';
    data.plan.source.path = 'odd</script><b>.wav';
    fs.rmSync(dir, { recursive: true, force: true });
    fs.cpSync(fixtures.mono.dir, dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'index.html'), assemblePage(data));
    await withPageOf(dir, async (page) => {
      assert.equal(await page.locator('#command').textContent(),
        "plomert -i 'odd</script><b>.wav' --plan chosen.json -o chosen.wav");
      assert.match(await shownPlan(page), /"path": "odd<\/script><b>.wav"/);
    });
  });

  test('screenshots, light and dark', async () => {
    for (const [kind, scheme] of [['stereo', 'light'], ['stereo', 'dark'], ['xsynth', 'light'],
      ['linked', 'dark'], ['wide', 'light'], ['mono', 'dark']]) {
      await withPage(kind, async (page) => {
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: path.join(shots, kind + '-' + scheme + '.png'), fullPage: true });
      }, { colorScheme: scheme });
    }
    await withPage('stereo', async (page) => {
      await page.screenshot({ path: path.join(shots, 'stereo-narrow.png'), fullPage: true });
    }, { width: 700, height: 900 });
    // A choice in progress: another variation, shapes muted and soloed, a
    // cell re-paired.
    await withPage('stereo', async (page) => {
      await page.check('#start-1');
      await mute(page, 0, 2);
      await mute(page, 0, 5);
      await solo(page, 1, 3);
      await solo(page, 1, 4);
      await cell(page, 0, 1, 1);
      await page.mouse.move(0, 0);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shots, 'stereo-choosing.png'), fullPage: true });
      await page.evaluate(() => document.getElementById('listen').scrollIntoView());
      await page.screenshot({ path: path.join(shots, 'stereo-choosing-view.png') });
    }, { width: 1280, height: 1000 });
    await withPage('wide', async (page) => {
      await page.screenshot({ path: path.join(shots, 'wide-1920.png'), fullPage: true });
    }, { width: 1920, height: 1080 });
    assert.ok(fs.statSync(path.join(shots, 'wide-light.png')).size > 10000);
  });
});

async function withPageOf(dir, use) {
  const { page, context, problems } = await checkDir(browser, dir);
  try {
    await use(page);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
}

// ---- With the tool: the page's plan files through --plan ----------------------

const tool = process.env.PLOMERT_EXE;

function run(cwd, args, argv0 = tool) {
  const result = spawnSync(tool, args, { cwd, encoding: 'utf8', argv0, env: { ...process.env,
    OMP_NUM_THREADS: '2' } });
  assert.equal(result.status, 0, tool + ' ' + args.join(' ') + ':\n' + result.stdout + result.stderr);
  return result;
}

// Two channels that differ (level and content), one second at 22050 Hz.
function stereoSource() {
  const rate = 22050;
  const frames = rate;
  const left = new Float64Array(frames);
  const right = new Float64Array(frames);
  for (let i = 0; i < frames; ++i) {
    const t = i / rate;
    left[i] = 0.5 * Math.sin(2 * Math.PI * 220 * t) * Math.exp(-3 * t) + 0.2 * Math.sin(2 * Math.PI * 1250 * t);
    right[i] = 0.25 * Math.sin(2 * Math.PI * 330 * t) * (t > 0.4 ? 1 : 0.1) + 0.1 * Math.sin(2 * Math.PI * 2900 * t);
  }
  return wavBytes([left, right], rate);
}

describe('with the tool', { skip: tool ? false : 'PLOMERT_EXE is not set' }, () => {
  test('a choice --mute can make is that run\'s plan file, and renders to its bytes', async () => {
    const base = path.join(out, 'tool');
    fs.rmSync(base, { recursive: true, force: true });
    const runDir = path.join(base, 'run');
    fs.mkdirSync(runDir, { recursive: true });
    fs.writeFileSync(path.join(runDir, 'src.wav'), stereoSource());
    run(runDir, ['-i', 'src.wav', '-k', '6', '--variations', '3', '--analysis', 'a.npz',
      '--plan-out', 'all.json', '-o', 'take.wav']);
    const planText = fs.readFileSync(path.join(runDir, 'all.json'), 'utf8');
    const toolPlan = JSON.parse(planText);

    // A page whose plan is the tool's (the rest as the stereo fixture has it).
    const pageDir = path.join(base, 'page');
    writeFixture(pageDir, 'stereo');
    const data = readPageData(fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8'));
    data.plan = toolPlan;
    data.source.path = data.command.source = 'src.wav';
    data.command = { ...data.command, analysis: 'a.npz', options: [], cwd: runDir };
    data.outputs.forEach((o, i) => { o.output = toolPlan.variations[i].output; });
    fs.writeFileSync(path.join(pageDir, 'index.html'), assemblePage(data));

    await withPageOf(pageDir, async (page) => {
      await roundTrip(page, data, { tool, work: path.join(base, 'work') });
      // The same choice made on the command line in a copy of the run's
      // folder with the run's -o: the plan files are the same bytes.
      const cliDir = path.join(base, 'cli');
      fs.cpSync(runDir, cliDir, { recursive: true });
      run(cliDir, ['-i', 'src.wav', '--analysis', 'a.npz', '--plan', 'all.json', '--variation', '2',
        '--mute', '2,5', '--plan-out', 'cli.json', '-o', 'take.wav']);
      assert.equal(fs.readFileSync(path.join(base, 'work', 'chosen.json'), 'utf8'),
        fs.readFileSync(path.join(cliDir, 'cli.json'), 'utf8'));
    });
  });
});

// ---- Folders the tool writes ---------------------------------------------------

// A mono sound of `seconds` at `rate`: partials that come and go, so that
// the components differ.
function monoSource(rate, seconds, partials) {
  const frames = Math.round(rate * seconds);
  const out = new Float64Array(frames);
  for (let i = 0; i < frames; ++i) {
    const t = i / rate;
    partials.forEach(([f, a, on], n) => {
      const gate = Math.sin(Math.PI * ((t * on + n / partials.length) % 1)) ** 2;
      out[i] += a * gate * Math.sin(2 * Math.PI * f * t);
    });
  }
  return out;
}

// The runs of every kind, each writing its page in the folder the run ran
// in (with its source and analysis there, as the round trip needs).
const RUNS = {
  mono: { args: ['-i', 'mono.wav', '-k', '6'], format: 'wav', units: [[1]] },
  // The analysis saved by a first run, loaded by this one.
  stereo: { first: ['-i', 'stereo.wav', '-k', '6', '--analysis', 'loop.npz', '-o', 'first.wav'],
    args: ['-i', 'stereo.wav', '-k', '6', '--analysis', 'loop.npz', '--variations', '3',
      '-o', 'take.wav', '--level', 'source'], format: 'wav', units: [[1], [2]], loaded: true },
  linked: { args: ['-i', 'stereo.wav', '-k', '5', '--stereo-link', '-p', 'cscr', '-f', '0.5',
    '--variations', '2', '--pad', '--seed', '3', '-o', 'mix.wav'], format: 'wav', units: [[1, 2]] },
  xsynth: { args: ['-i', 'stereo.wav', '-t', 'bells.wav', '-p', 'xsynth', '-k', '6', '-c', '4',
    '-o', 'crossed.wav', '--bits', '24'], format: 'wav', units: [[1], [2]], target: 2 },
  // Long enough for FLAC (with its 30 components), one of two variations.
  flac: { args: ['-i', 'long.wav', '-k', '30', '-o', 'long_out.flac', '--format', 'auto',
    '--variation', '2', '--variations', '2'], format: 'flac', units: [[1]] },
};

describe('folders the tool writes', { skip: tool ? false : 'PLOMERT_EXE is not set' }, () => {
  const base = path.join(out, 'tool-pages');
  before(() => {
    fs.rmSync(base, { recursive: true, force: true });
    fs.mkdirSync(base, { recursive: true });
    const rate = 22050;
    fs.writeFileSync(path.join(base, 'mono.wav'), wavBytes([monoSource(rate, 1.5,
      [[196, 0.3, 1.1], [523, 0.2, 2.3], [1760, 0.1, 0.7], [3100, 0.05, 3.1]])], rate));
    fs.writeFileSync(path.join(base, 'stereo.wav'), stereoSource());
    fs.writeFileSync(path.join(base, 'bells.wav'), wavBytes([
      monoSource(rate, 0.8, [[880, 0.3, 1.5], [2637, 0.2, 2.5]]),
      monoSource(rate, 0.8, [[660, 0.2, 1.0], [1975, 0.25, 3.0]])], rate));
    // 70 s at 8 kHz: over the WAVE limit with its components.
    fs.writeFileSync(path.join(base, 'long.wav'), wavBytes([monoSource(8000, 70,
      [[150, 0.3, 0.21], [440, 0.2, 0.13], [1200, 0.1, 0.07]])], 8000));
  });

  for (const [kind, runCase] of Object.entries(RUNS)) {
    test(kind + ': the page loads and plays, and its choices render as the command line\'s',
      async () => {
        if (runCase.first) run(base, runCase.first);
        const dir = path.join(base, kind);
        run(base, [...runCase.args, '--audition', kind]);
        const { page, context, data, problems } = await checkDir(browser, dir);
        try {
          assert.equal(data.sound_format, runCase.format);
          assert.deepEqual(data.units.map((u) => u.channels), runCase.units);
          assert.equal(data.command.cwd, fs.realpathSync(base));
          assert.deepEqual(data.arguments.slice(1), [...runCase.args, '--audition', kind]);
          assert.equal(data.analysis ? data.analysis.action : null, runCase.loaded ? 'loaded' : null);
          assert.equal(data.outputs.length, data.plan.variations.length);
          for (const unit of data.units) {
            assert.equal(Boolean(unit.target_shapes), Boolean(runCase.target));
            const shares = unit.components.reduce((sum, c) => sum + c.energy_share, 0);
            assert.ok(Math.abs(shares - 1) < 1e-9, 'the shares of a unit add up to 1');
          }
          if (runCase.target) {
            assert.equal(data.target.channels, runCase.target);
            assert.equal(data.target.audio.channels, runCase.target);
          }
          const columns = Math.min(data.geometry.frames, 640);
          for (const s of [...data.source_spectrograms, ...data.outputs.flatMap((o) => o.spectrograms)]) {
            assert.deepEqual([s.rows, s.columns], [300, columns]);
            assert.equal(Buffer.from(s.data, 'base64').length, s.rows * s.columns);
          }
          await roundTrip(page, data, { tool, work: path.join(base, kind + '-work') });
          assert.deepEqual(problems, []);
          await page.screenshot({ path: path.join(shots, 'tool-' + kind + '.png'), fullPage: true });
        } finally {
          await context.close();
        }
      });
  }

  test('the bundled example\'s page', async () => {
    const example = path.join(here, '../../examples/phrase.wav');
    const dir = path.join(base, 'example');
    fs.copyFileSync(example, path.join(base, 'phrase.wav'));
    // Named as a user on PATH names it, for the screenshot.
    run(base, ['-i', 'phrase.wav', '-o', 'phrase_out.wav', '--audition', 'example'], 'plomert');
    await withPage2(dir, async (page) => {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(shots, 'example.png'), fullPage: true });
      // The top of the page, small enough for the README (docs/audition.png).
      await page.screenshot({ path: path.join(shots, 'example-view.png'),
        clip: { x: 0, y: 0, width: 1280, height: 800 } });
    });
    assert.ok(fs.statSync(path.join(shots, 'example.png')).size > 10000);
    assert.ok(fs.statSync(path.join(shots, 'example-view.png')).size > 10000);
  });
});

async function withPage2(dir, use) {
  const { page, context, problems } = await checkDir(browser, dir, { width: 1280, height: 1000 });
  try {
    await use(page);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
}

// ---- A folder the tool wrote ---------------------------------------------------

// PLOMERT_AUDITION_DIR: a folder written by --audition, checked as the
// fixtures are; with PLOMERT_EXE, and the run's files where its data's
// command.cwd says, the round trip through --plan too.
const written = process.env.PLOMERT_AUDITION_DIR;
describe('a folder the tool wrote', { skip: written ? false : 'PLOMERT_AUDITION_DIR is not set' }, () => {
  test('loads and plays; the choice of the page renders as the command line\'s', async () => {
    await withPageOf(path.resolve(written), async (page) => {
      const data = readPageData(fs.readFileSync(path.join(written, 'index.html'), 'utf8'));
      if (tool && data.command.cwd) await roundTrip(page, data, { tool, work: path.join(out, 'written') });
    });
  });
});
