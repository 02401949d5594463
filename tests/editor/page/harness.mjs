// The editor's page in Debian's chromium, driven by playwright-core. Every
// file the page loads and every native call it makes is relayed to
// editor-page-host, a real editor of one deliverable without a web view of
// its own: nothing listens on any port and nothing is fetched from
// anywhere else.

import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// The page's origin: a name that can never resolve, so that a request the
// routing missed fails instead of reaching a network.
export const origin = 'http://orvik.invalid';
// What the editor's web view calls the same place.
const providerRoot = 'orvik://app/';
const referenceWidth = 1440;
// Bridge bound on one message the page posts (the web view child's).
const maxMessageBytes = 17 * 1024 * 1024;
const stepTimeoutMs = Number(process.env.ORVIK_PAGE_TIMEOUT_MS) || 60000;

const chromiumFlags = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // No name resolves: only the routed origin answers.
  '--host-resolver-rules=MAP * ~NOTFOUND',
];

function findChromium() {
  if (process.env.ORVIK_CHROMIUM) return process.env.ORVIK_CHROMIUM;
  for (const folder of (process.env.PATH || '').split(delimiter)) {
    const candidate = join(folder || '.', 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('Debian\'s chromium is not installed (nor ORVIK_CHROMIUM set): run scripts/install-deps.sh');
}

function withTimeout(promise, what, ms = stepTimeoutMs) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The test program over its stdin and stdout, one JSON object a line.
class Host {
  constructor(program, deliverable, name, env) {
    this.name = name;
    this.nextId = 1;
    this.pending = new Map();
    this.stderrTail = '';
    this.onScript = () => {};
    this.onPalette = () => {};
    this.onChooser = () => {};
    // No display: the editor sizes itself for the framework's stand-in
    // screen wherever the test runs, and nothing of it can reach an X
    // server.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    this.child = spawn(program, ['--deliverable', deliverable], { stdio: ['pipe', 'pipe', 'pipe'], env });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        const why = new Error(`editor-page-host (${name}) ended (${signal || `exit ${code}`}):\n${this.stderrTail}`);
        for (const { reject } of this.pending.values()) reject(why);
        this.pending.clear();
        resolve(this.exit);
      });
    });
    this.child.on('error', (error) => {
      for (const { reject } of this.pending.values()) reject(error);
      this.pending.clear();
    });
    this.child.stdin.on('error', () => {}); // a host that died is reported by its exit
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => {
      if (process.env.ORVIK_PAGE_VERBOSE) process.stderr.write(text);
      this.stderrTail = (this.stderrTail + text).slice(-8192);
    });
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => this.take(line));
  }

  take(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.protocolErrors = (this.protocolErrors || 0) + 1;
      return;
    }
    if (message.kind === 'script' && message.id === undefined) {
      this.onScript(message.script);
      return;
    }
    if (message.kind === 'palette' && message.id === undefined) {
      this.onPalette(message.message);
      return;
    }
    if (message.kind === 'chooser' && message.id === undefined) {
      this.onChooser(message);
      return;
    }
    const waiting = this.pending.get(message.id);
    if (waiting) {
      this.pending.delete(message.id);
      waiting.resolve(message);
    }
  }

  request(kind, fields = {}, what = kind) {
    if (this.exit) return Promise.reject(new Error(`editor-page-host (${this.name}) is not running:\n${this.stderrTail}`));
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.child.stdin.write(JSON.stringify({ id, kind, ...fields }) + '\n');
    return withTimeout(answer, `editor-page-host's answer to ${what}`).finally(() => this.pending.delete(id));
  }

  async close() {
    if (!this.exit) {
      this.child.stdin.end();
      try {
        await withTimeout(this.exited, 'editor-page-host to end after its input closed', 20000);
      } catch (error) {
        this.child.kill('SIGKILL');
        await this.exited;
        throw error;
      }
    }
    return this.exit;
  }
}

// Page zoom as the editor's web view applies it: the page is laid out on
// the editor's size divided by the zoom and drawn at the zoom.
function metricsOf(editor) {
  const zoom = editor.pageZoom > 0 ? editor.pageZoom : 1;
  return {
    width: Math.max(1, Math.round(editor.width / zoom)),
    height: Math.max(1, Math.round(editor.height / zoom)),
    deviceScaleFactor: zoom,
  };
}

// The page, before any script of its own, gets what the editor's web view
// gives it: webkit.messageHandlers relayed to the native side, then the
// editor's shim.
const relayScript = `(() => {
  const relay = window.__orvikRelay;
  // The page sees only what the web view gives it.
  delete window.__orvikRelay;
  const orvikHost = Object.freeze({
    postMessage(message) {
      if (typeof message !== 'string') return Promise.reject(new Error('The native call needs a text message.'));
      return relay('call', message);
    },
  });
  const orvikEvent = Object.freeze({
    postMessage(message) {
      if (typeof message === 'string') relay('event', message).catch(() => {});
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ orvikHost, orvikEvent }) }),
  });
})();`;

export async function openEditor(options = {}) {
  const {
    deliverable = 'C-Pellory',
    width,
    height,
    name = deliverable,
    host: program = process.env.ORVIK_PAGE_HOST,
    env: extraEnv = {},
  } = options;
  if (!program) throw new Error('openEditor needs the path of editor-page-host (option host, or env ORVIK_PAGE_HOST)');
  // The user's folders of this session: nothing a test saves reaches the
  // real home, and sessions side by side share nothing.
  const root = mkdtempSync(join(tmpdir(), 'orvik-page-'));
  const folders = {
    root,
    home: join(root, 'home'),
    documents: join(root, 'home', 'Documents'),
    userLibrary: join(root, 'user', 'User Library.json'),
    irLibrary: join(root, 'irs'),
  };
  mkdirSync(folders.documents, { recursive: true });
  mkdirSync(join(root, 'user'));
  mkdirSync(folders.irLibrary);
  const host = new Host(program, deliverable, name, {
    ...process.env,
    HOME: folders.home,
    ORVIK_USER_LIBRARY: folders.userLibrary,
    ORVIK_IR_LIBRARY: folders.irLibrary,
    ...extraEnv,
  });
  const removeFolders = () => {
    if (!process.env.ORVIK_PAGE_KEEP) rmSync(root, { recursive: true, force: true });
  };
  const s = {
    name,
    deliverable,
    folders,
    // The file dialogs the editor opened ({ dialog, title, startAt,
    // patterns, save }), in order.
    dialogs: [],
    // Chooses a dialog's file: an absolute path, or null to cancel (the
    // default). May be async.
    onChooser: null,
    consoleErrors: [],
    // Requests to any origin but the page's, each aborted.
    foreignRequests: [],
    // Paths the resource provider refused, and what it served.
    refusedResources: [],
    // Navigations the editor's filter refused; the page stayed.
    refusedNavigations: [],
    servedResources: [],
    // Scripts the editor sent before the page had loaded, which a web view
    // would run on no page of ours.
    droppedScripts: [],
    // Events the page sent, each { name, heard } (heard: a listener of the
    // editor took it).
    pageEvents: [],
    // What the editor sent its palette's web view ({ kind, text, payload }),
    // which no page shows here.
    paletteMessages: [],
    editor: null,
  };
  let browser;
  try {
    if (width !== undefined || height !== undefined) {
      s.editor = (await host.request('resize', { width: width ?? height, height: height ?? width })).editor;
    } else {
      s.editor = (await host.request('editor')).editor;
    }
    const { shim } = await host.request('shim');
    const individual = options.individual ?? !s.editor.rack;
    s.url = `${origin}/rack/index.html${individual ? '?individual=1' : ''}`;

    browser = await withTimeout(
      chromium.launch({
        executablePath: findChromium(),
        headless: true,
        args: chromiumFlags,
        // Chromium's sandbox refuses to run as root.
        chromiumSandbox: process.getuid?.() !== 0,
        timeout: stepTimeoutMs,
      }),
      'chromium to start',
    );
    let metrics = metricsOf(s.editor);
    const context = await browser.newContext({
      viewport: { width: metrics.width, height: metrics.height },
      deviceScaleFactor: metrics.deviceScaleFactor,
      serviceWorkers: 'block',
    });
    context.setDefaultTimeout(stepTimeoutMs);
    context.setDefaultNavigationTimeout(stepTimeoutMs);

    context.on('console', (message) => {
      if (message.type() === 'error') {
        const where = message.location();
        s.consoleErrors.push(`console: ${message.text()}${where?.url ? ` (${where.url}:${where.lineNumber})` : ''}`);
      }
    });
    context.on('weberror', (error) => s.consoleErrors.push(`page error: ${error.error().stack || error.error()}`));
    // Requests answered with an empty reply on purpose: their failure is
    // no error.
    const refused = new WeakSet();
    context.on('requestfailed', (request) => {
      if (refused.has(request)) return;
      s.consoleErrors.push(`request failed: ${request.url()}: ${request.failure()?.errorText}`);
    });
    context.on('page', async (page) => {
      if (await page.opener()) {
        // The editor's web view opens no window.
        s.consoleErrors.push(`the page tried to open a window: ${page.url()}`);
        page.close().catch(() => {});
      }
    });

    await context.route('**/*', (route, request) => answerRequest(route, request).catch((error) => {
      s.consoleErrors.push(`no answer for ${request.url()}: ${error.message}`);
      return route.abort('failed').catch(() => {});
    }));
    const answerRequest = async (route, request) => {
      const url = new URL(request.url());
      if (url.origin !== origin) {
        s.foreignRequests.push(request.url());
        return route.abort('blockedbyclient');
      }
      const path = url.pathname + url.search;
      if (request.isNavigationRequest()) {
        const { allow } = await host.request('policy', { url: providerRoot + path.slice(1) }, `the policy of ${path}`);
        if (!allow) {
          // A refused navigation leaves the current page in place, as an
          // empty answer does.
          s.refusedNavigations.push(path);
          refused.add(request);
          return route.fulfill({ status: 204 });
        }
      }
      const answer = await host.request('resource', { path }, `the resource ${path}`);
      if (!answer.ok) {
        s.refusedResources.push(path);
        return route.abort('failed');
      }
      s.servedResources.push({ path, mime: answer.mime });
      return route.fulfill({ status: 200, contentType: answer.mime, body: Buffer.from(answer.base64, 'base64') });
    };

    let page;
    let cdp;
    let events = Promise.resolve();
    let dialogs = Promise.resolve();
    // Playwright fixes the scale for a whole context; this session of ours
    // sets it anew, and takes the screenshots, which it draws at its own
    // scale (playwright's at the context's).
    const zoomPage = (next) => cdp.send('Emulation.setDeviceMetricsOverride', { ...next, mobile: false });
    // Follows the editor's size and page zoom after every answer that
    // reports them.
    let applying = Promise.resolve();
    const follow = (editor) => {
      if (!editor) return applying;
      s.editor = editor;
      const next = metricsOf(editor);
      if (next.width === metrics.width && next.height === metrics.height && next.deviceScaleFactor === metrics.deviceScaleFactor) {
        return applying;
      }
      const resized = next.width !== metrics.width || next.height !== metrics.height;
      metrics = next;
      applying = applying.then(async () => {
        if (!page) return;
        // Playwright's own record of the size, which its scale goes with;
        // ours comes after it.
        if (resized) await page.setViewportSize({ width: next.width, height: next.height });
        await zoomPage(next);
      }).catch((error) => s.consoleErrors.push(`could not follow the editor's size: ${error.message}`));
      return applying;
    };
    const callText = async (text) => {
      if (Buffer.byteLength(text) > maxMessageBytes) throw new Error('The request is too large for the editor.');
      const answer = await host.request('call', { body: text }, `the native call ${text.slice(0, 80)}`);
      await follow(answer.editor);
      return JSON.stringify(answer.reply ?? null);
    };

    await context.exposeBinding('__orvikRelay', async (source, kind, text) => {
      if (kind === 'call') return callText(text);
      if (kind === 'event') {
        const relayed = host.request('event', { body: text }, `the page event ${text.slice(0, 80)}`).then(async (answer) => {
          let name = null;
          try {
            name = JSON.parse(text).name ?? null;
          } catch {
            // the editor ignores it as well
          }
          s.pageEvents.push({ name, heard: answer.ok });
          await follow(answer.editor);
        });
        events = events.then(() => relayed).catch((error) => s.consoleErrors.push(`page event lost: ${error.message}`));
      }
      return null;
    });
    await context.addInitScript({ content: relayScript });
    // The web view gives the shim to the top frame only.
    await context.addInitScript({ content: `if (window === window.top) {\n${shim}\n}` });

    host.onPalette = (message) => s.paletteMessages.push(message);
    host.onChooser = (dialog) => {
      const { kind, ...shown } = dialog;
      s.dialogs.push(shown);
      dialogs = dialogs
        .then(async () => {
          const path = s.onChooser ? await s.onChooser(shown) : null;
          await follow((await host.request('choose', { dialog: shown.dialog, path: path ?? '' }, `the choice in "${shown.title}"`)).editor);
        })
        .catch((error) => s.consoleErrors.push(`file dialog "${shown.title}": ${error.message}`));
    };
    let loaded = false;
    let scripts = Promise.resolve();
    host.onScript = (script) => {
      if (!loaded) {
        s.droppedScripts.push(script);
        return;
      }
      // In order, as the web view runs them; a failing one is the page's
      // error.
      scripts = scripts
        .then(() => page.evaluate(script))
        .catch((error) => s.consoleErrors.push(`native script failed: ${script.slice(0, 120)}: ${error.message}`));
    };

    page = await context.newPage();
    s.page = page;
    s.context = context;
    cdp = await context.newCDPSession(page);
    await zoomPage(metrics);
    await page.goto(s.url, { waitUntil: 'load' });
    loaded = true;

    s.call = async (request) => JSON.parse(await callText(JSON.stringify({ name: 'orvikHost', args: [request] })));
    s.emit = async (eventName, payload) => {
      const answer = await host.request('event', { name: eventName, payload: payload ?? null }, `the event ${eventName}`);
      await follow(answer.editor);
      return answer.ok;
    };
    // An event from the editor to the page (emitEvent), as the palette
    // sends its actions; resolves once the page has run it.
    s.emitToPage = async (eventName, payload) => {
      await host.request('emit', { name: eventName, payload: payload ?? null }, `the editor's event ${eventName}`);
      await s.settle();
    };
    s.saveState = async () => (await host.request('save-state')).base64;
    s.loadState = async (base64) => {
      const answer = await host.request('load-state', { base64 });
      if (!answer.ok) throw new Error('editor-page-host could not decode the state');
      await follow(answer.editor);
    };
    s.resize = async (newWidth, newHeight) => {
      await follow((await host.request('resize', { width: newWidth, height: newHeight })).editor);
      return s.editor;
    };
    s.readEditor = async () => {
      await follow((await host.request('editor')).editor);
      return s.editor;
    };
    // Waits until the page's events so far have reached the editor and the
    // scripts the editor has sent so far have run.
    s.settle = async () => {
      await events;
      await dialogs;
      await applying;
      await scripts;
    };
    // Waits, bounded, until a test of the session's own records holds.
    s.waitFor = async (predicate, what = 'a condition') => {
      let waiting = true;
      try {
        await withTimeout((async () => {
          while (waiting && !predicate()) await new Promise((resolve) => setTimeout(resolve, 20));
        })(), what);
      } finally {
        waiting = false;
      }
    };
    s.screenshot = async (fileName = `${name}.png`) => {
      const folder = process.env.ORVIK_PAGE_OUT || process.cwd();
      mkdirSync(folder, { recursive: true });
      const path = resolve(folder, fileName);
      await s.settle();
      const { data } = await withTimeout(cdp.send('Page.captureScreenshot', { format: 'png' }), `the screenshot ${fileName}`);
      writeFileSync(path, Buffer.from(data, 'base64'));
      return path;
    };
    let closed = false;
    s.close = async () => {
      if (closed) return;
      closed = true;
      await browser.close().catch(() => {});
      const exit = await host.close().finally(removeFolders);
      if (exit.code !== 0) throw new Error(`editor-page-host (${name}) ended with ${exit.signal || `exit ${exit.code}`}:\n${host.stderrTail}`);
      if (host.protocolErrors) throw new Error(`editor-page-host (${name}) wrote ${host.protocolErrors} line(s) that are no JSON`);
    };
    return s;
  } catch (error) {
    await browser?.close().catch(() => {});
    await host.close().catch(() => {});
    removeFolders();
    throw error;
  }
}
