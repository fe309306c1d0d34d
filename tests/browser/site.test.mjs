// The site as a visitor sees it: the real server binary and a real headless
// Chromium, from the form to the snowflake, plus the two other pages.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdirSync, mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const kOrigin = 'http://localhost:3000';
const kStartLine = 'Listening on http://localhost:3000/\n';
// Generous: the sanitizer build starts and draws several times slower.
const kStartTimeoutMs = 30_000;
const kLoadTimeoutMs = 30_000;
const kArtifacts = fileURLToPath(new URL('./artifacts/', import.meta.url));

// Without these Chromium reaches for the network, which this machine lacks.
const kChromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Starts the binary and resolves once it has printed its start-up line and
// answers: the line is written before the socket opens.
async function startServer(binary) {
  // Another program on the port would answer in our binary's place.
  const squatter =
      await fetch(`${kOrigin}/`, {signal: AbortSignal.timeout(1000)}).then(() => true, () => false);
  assert.ok(!squatter, `something already answers on ${kOrigin}`);

  const server = spawn(binary, [], {stdio: ['ignore', 'pipe', 'pipe']});
  let stdout = '';
  let stderr = '';
  let exited = null;
  server.stdout.setEncoding('utf8');
  server.stderr.setEncoding('utf8');
  server.stdout.on('data', (chunk) => (stdout += chunk));
  server.stderr.on('data', (chunk) => (stderr += chunk));
  server.on('exit', (code, signal) => (exited = {code, signal}));
  server.on('error', (err) => (exited = {error: err.message}));
  const why = () => `stdout: ${JSON.stringify(stdout)}, stderr: ${JSON.stringify(stderr)}`;

  const deadline = Date.now() + kStartTimeoutMs;
  while (!stdout.includes('\n')) {
    if (exited) {
      throw new Error(
          `${binary} ended before its start-up line ` +
          `(${JSON.stringify(exited)}); ${why()}`);
    }
    if (Date.now() > deadline) {
      server.kill('SIGKILL');
      throw new Error(`no start-up line within ${kStartTimeoutMs} ms; ${why()}`);
    }
    await sleep(20);
  }
  assert.equal(stdout, kStartLine);

  while (true) {
    if (exited) {
      throw new Error(
          `${binary} ended after its start-up line, is port 3000 ` +
          `taken? (${JSON.stringify(exited)}); ${why()}`);
    }
    try {
      await fetch(`${kOrigin}/form`, {signal: AbortSignal.timeout(1000)});
      break;
    } catch (err) {
      if (Date.now() > deadline) {
        server.kill('SIGKILL');
        throw new Error(
            `nothing answers on ${kOrigin} within ` +
            `${kStartTimeoutMs} ms (${err.message}); ${why()}`);
      }
      await sleep(50);
    }
  }
  return server;
}

async function stopServer(server) {
  if (server.exitCode !== null || server.signalCode !== null) return;
  const gone = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  const timer = setTimeout(() => server.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

// Waits for an <img> to finish loading and returns its decoded size. A
// broken image is complete too, with a natural width of 0.
async function loadedImageSize(page, locator) {
  const handle = await locator.elementHandle({timeout: kLoadTimeoutMs});
  const state = () => handle.evaluate((img) => {
    return {
      src: img.src,
      complete: img.complete,
      width: img.naturalWidth,
      height: img.naturalHeight
    };
  });
  try {
    await page.waitForFunction((img) => img.complete, handle, {timeout: kLoadTimeoutMs});
  } catch (err) {
    throw new Error(
        `image still loading after ${kLoadTimeoutMs} ms: ` +
            `${JSON.stringify(await state())}`,
        {cause: err});
  }
  const {src, width, height} = await state();
  assert.ok(width > 0, `image ${src} is broken`);
  return {width, height};
}

// Every pixel of a loaded <img> as the browser decoded it, split into the
// opaque black ones the pen drew and the transparent rest.
function decodedPixels(locator) {
  return locator.evaluate((img) => {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    const drawn = [];
    let other = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
      if (r === 0 && g === 0 && b === 0 && a === 255) {
        const pixel = i / 4;
        drawn.push([pixel % canvas.width, Math.floor(pixel / canvas.width)]);
      } else if (a !== 0) {
        other++;
      }
    }
    return {drawn, other};
  });
}

function contentType(response) {
  return response.headers()['content-type'];
}

describe('site in headless Chromium', () => {
  let server;
  let context;
  let userDataDir;

  before(async () => {
    const binary = process.env.FIOCCO_BIN;
    assert.ok(binary, 'FIOCCO_BIN must name the server binary');
    server = await startServer(binary);
    // Whatever happens to the test process, the server goes with it.
    process.once('exit', () => server.kill('SIGKILL'));

    userDataDir = mkdtempSync(join(tmpdir(), 'fiocco-chromium-'));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: kChromiumArgs,
      timeout: kStartTimeoutMs,
    });
    // Only this machine is reachable; the page from the external host is
    // refused here rather than tried on the wire.
    await context.route(
        (url) => !['localhost', '127.0.0.1', '[::1]'].includes(url.hostname),
        (route) => route.abort('internetdisconnected'));
    mkdirSync(kArtifacts, {recursive: true});
  });

  after(async () => {
    await context?.close();
    if (server) await stopServer(server);
    if (userDataDir) rmSync(userDataDir, {recursive: true, force: true});
  });

  test('form submits to the Christmas page, which shows the snowflake', async () => {
    const page = await context.newPage();
    const form = await page.goto(`${kOrigin}/form`);
    assert.equal(form.status(), 200);
    assert.equal(contentType(form), 'text/html; charset=utf-8');
    assert.equal(await page.title(), 'Form');
    const heading = page.getByRole('heading', {level: 1, name: 'Valori da usare per il fiocco'});
    assert.ok(await heading.isVisible(), 'form heading not visible');

    // By label, so that a label pointing at the wrong input shows.
    await page.getByLabel('Livello:').fill('2');
    await page.getByLabel('Lunghezza segmento:').fill('10');
    const submitted = page.waitForResponse(
        (r) => new URL(r.url()).pathname === '/natale', {timeout: kLoadTimeoutMs});
    await page.getByRole('button', {name: 'Submit'}).click();
    await page.waitForURL((url) => url.pathname === '/natale', {timeout: kLoadTimeoutMs});
    const natale = await submitted;
    assert.equal(page.url(), `${kOrigin}/natale?liv=2&segm=10`);
    assert.equal(natale.status(), 200);
    assert.equal(contentType(natale), 'text/html; charset=utf-8');

    try {
      assert.equal(await page.title(), 'Natale');
      assert.ok(await page.getByRole('heading', {name: 'Natale'}).isVisible());
      const img = page.locator('img');
      assert.equal(await img.getAttribute('src'), `${kOrigin}/curvakoch.png?liv=2&segm=10`);
      assert.deepEqual(await loadedImageSize(page, img), {width: 800, height: 500});

      // The browser's own decoder sees a level-2 snowflake: at most
      // 3 * 4^2 strokes of 10 pixels, more than level 1 could draw, the
      // first stroke running up from the start point, and nothing but
      // black pen on a transparent background.
      const {drawn, other} = await decodedPixels(img);
      assert.equal(other, 0, 'pixels neither drawn nor transparent');
      assert.ok(
          drawn.length > 3 * 4 * 10 && drawn.length <= 3 * 16 * 10, `${drawn.length} pixels drawn`);
      for (let y = 411; y <= 420; y++) {
        assert.ok(
            drawn.some(([px, py]) => px === 250 && py === y), `first stroke misses (250, ${y})`);
      }
    } finally {
      await page.screenshot({path: join(kArtifacts, 'natale.png')});
      await page.close();
    }
  });

  test('Pluto page shows the triangle from this server', async () => {
    const page = await context.newPage();
    try {
      const pluto = await page.goto(`${kOrigin}/pluto`);
      assert.equal(pluto.status(), 200);
      assert.equal(contentType(pluto), 'text/html; charset=utf-8');
      assert.equal(await page.title(), 'Pluto');
      assert.ok(await page.getByText('Ciao sono Pluto!').isVisible());
      const img = page.locator('img');
      assert.equal(await img.getAttribute('src'), `${kOrigin}/nostraimmagine.png`);
      assert.deepEqual(await loadedImageSize(page, img), {width: 500, height: 500});
    } finally {
      await page.close();
    }
  });

  test('Pippo page loads without its external picture', async () => {
    const page = await context.newPage();
    try {
      // The external picture cannot load, so do not wait for it.
      const pippo = await page.goto(`${kOrigin}/pippo`, {waitUntil: 'domcontentloaded'});
      assert.equal(pippo.status(), 200);
      assert.equal(contentType(pippo), 'text/html; charset=utf-8');
      assert.equal(await page.title(), 'Pippo');
      assert.ok(await page.getByRole('heading', {name: 'Pippo'}).isVisible());
      assert.ok(await page.getByText('Ciao sono Pippo!').isVisible());
      const src = new URL(await page.locator('img').getAttribute('src'));
      assert.equal(src.protocol, 'https:');
      assert.equal(src.pathname, '/2013/01/elefante.jpg');
      assert.equal(src.search, '?w=240');
    } finally {
      await page.close();
    }
  });
});
