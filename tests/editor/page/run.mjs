// Runs the page scenarios: node run.mjs <editor-page-host> [filter]
// Each scenarios/*.test.mjs exports a default async function taking
// openEditor and node:assert/strict; one line per scenario, and a non-zero
// exit on any failure.

import assert from 'node:assert/strict';
import { accessSync, constants, existsSync, readFileSync, readdirSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const scenarioTimeoutMs = Number(process.env.ORVIK_PAGE_SCENARIO_TIMEOUT_MS) || 240000;

function fail(message) {
  console.error(`editor page: ${message}`);
  process.exit(1);
}

// playwright-core must be the version the lock file names.
function checkModules() {
  const lock = JSON.parse(readFileSync(join(here, 'package-lock.json'), 'utf8'));
  const wanted = lock.packages?.['node_modules/playwright-core']?.version;
  const installed = join(here, 'node_modules', 'playwright-core', 'package.json');
  const install = 'run scripts/install-deps.sh (it runs npm ci in tests/editor/page)';
  if (!existsSync(installed)) fail(`playwright-core is not installed in ${here}: ${install}`);
  const version = JSON.parse(readFileSync(installed, 'utf8')).version;
  if (version !== wanted) fail(`playwright-core ${version} is installed but the lock file wants ${wanted}: ${install}`);
}

const [program, filter = ''] = process.argv.slice(2);
if (!program) fail('usage: node run.mjs <path-to-editor-page-host> [filter]');
const host = resolve(program);
try {
  accessSync(host, constants.X_OK);
} catch {
  fail(`${host} is no program: build the target editor-page-host`);
}
checkModules();
const { openEditor } = await import('./harness.mjs');

const folder = join(here, 'scenarios');
const files = readdirSync(folder).filter((f) => f.endsWith('.test.mjs') && f.includes(filter)).sort();
if (files.length === 0) fail(`no scenario matches "${filter}"`);

let passed = 0;
let failed = 0;
for (const file of files) {
  const name = basename(file, '.test.mjs');
  const sessions = [];
  const open = async (options = {}) => {
    const s = await openEditor({ ...options, host });
    sessions.push(s);
    return s;
  };
  const started = Date.now();
  let failure;
  try {
    const scenario = await import(pathToFileURL(join(folder, file)).href);
    // A scenario that hangs is reported by name before CTest's bound ends
    // the whole run; closing its sessions below ends what it waits for.
    let timer;
    await Promise.race([
      scenario.default(open, assert),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the scenario took over ${scenarioTimeoutMs} ms`)), scenarioTimeoutMs);
      }),
    ]).finally(() => clearTimeout(timer));
    // Scenarios check their own pages; one that forgets still fails here.
    for (const s of sessions) {
      assert.deepEqual(s.consoleErrors, [], `console errors in ${s.name} at the end of the scenario`);
    }
  } catch (error) {
    failure = error;
  }
  for (const s of sessions) {
    try {
      await s.close();
    } catch (error) {
      failure ??= error;
    }
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (failure) {
    failed++;
    console.log(`FAIL ${name} (${seconds} s)`);
    console.log(String(failure.stack || failure).replace(/^/gm, '     '));
  } else {
    passed++;
    console.log(`ok   ${name} (${seconds} s)`);
  }
}
console.log(`editor page: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
