// The harness on whatever main page editor/project holds: the page loads
// from the resource provider alone, gets the editor's shim, and its native
// calls, the test's own calls, the editor's scripts, the page zoom and the
// host state all go through the real editor. Screenshots of the rack at
// the reference width and of a single-module page are kept.

import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { origin } from '../harness.mjs';

function pngSize(path) {
  const bytes = readFileSync(path);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The page's own call at start-up ("state") has been answered.
async function pageStateReply(s) {
  await s.page.waitForFunction(() => window.ORVIK_STATE_REPLY !== undefined);
  return s.page.evaluate(() => window.ORVIK_STATE_REPLY);
}

async function rack(openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'rack' });
  assert.equal(s.url, `${origin}/rack/index.html`);
  assert.deepEqual([s.editor.width, s.editor.height, s.editor.pageZoom], [1440, 1026, 1]);

  const fromPage = await pageStateReply(s);
  assert.equal(fromPage.ok, true, JSON.stringify(fromPage));
  assert.equal(typeof fromPage.stateRevision, 'number');
  assert.deepEqual(await s.page.evaluate(() => window.ORVIK_NATIVE.initialisationData), {
    orvikSideBrowser: true,
    orvikHost: 'corvane.orvik.native-host/1',
    orvikPageZoom: true,
  });
  // Served by the provider with its types, the policy element in the page.
  assert.deepEqual(s.servedResources.map((r) => `${r.path} ${r.mime}`).sort(), [
    '/rack/app.js text/javascript',
    '/rack/catalogue.js text/javascript',
    '/rack/dom.js text/javascript',
    '/rack/index.html text/html',
    '/rack/rack.css text/css',
    '/rack/values.js text/javascript',
  ]);
  const policy = await s.page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content);
  assert.match(policy ?? '', /^default-src 'self'/);

  // The test's own call takes the page's path to the same dispatcher.
  const state = await s.call({ op: 'state' });
  assert.equal(state.stateRevision, fromPage.stateRevision);
  const refusal = await s.call({ op: 'no-such-operation' });
  assert.equal(refusal.ok, false);
  assert.equal(typeof refusal.message, 'string');

  // Page events reach the editor's listeners.
  await s.page.evaluate(() => {
    window.ORVIK_NATIVE.emit('orvikPaletteDismiss');
    window.ORVIK_NATIVE.emit('noSuchEvent', { x: 1 });
  });
  await s.waitFor(() => s.pageEvents.length === 2, 'the two page events');
  assert.deepEqual(s.pageEvents, [{ name: 'orvikPaletteDismiss', heard: true }, { name: 'noSuchEvent', heard: false }]);

  // And the editor's events reach the page's.
  await s.page.evaluate(() => {
    window.ORVIK_ACTIONS = [];
    window.ORVIK_NATIVE.addEventListener('orvikPaletteAction', (payload) => window.ORVIK_ACTIONS.push(payload));
  });
  // (A menu action the page does not act on: an added module would give
  // the state an editor document, whose place in the saved state moves
  // after a load, and the state comparison below would fail for that.)
  await s.emitToPage('orvikPaletteAction', { action: 'menu', value: 'none' });
  assert.deepEqual(await s.page.evaluate(() => window.ORVIK_ACTIONS), [{ action: 'menu', value: 'none' }]);

  // A zoom change: the editor resizes, the page is drawn at the new zoom
  // on the same layout width, and the editor's script reaches the page.
  await s.page.evaluate(() => {
    window.ORVIK_APP = { zooms: [], editorZoom(percent) { this.zooms.push(percent); } };
  });
  assert.deepEqual(await s.call({ op: 'editor-zoom', percent: 70 }), { ok: true });
  assert.deepEqual([s.editor.width, s.editor.pageZoom], [1008, 0.7]);
  await s.settle();
  assert.deepEqual(await s.page.evaluate(() => window.ORVIK_APP.zooms), [70]);
  assert.deepEqual(await s.page.evaluate(() => [innerWidth, Math.round(devicePixelRatio * 100)]), [1440, 70]);
  assert.deepEqual(pngSize(await s.screenshot('page-smoke-rack-70.png')), { width: 1008, height: s.editor.height });

  // Host state: a state saved at one size loads back as it was saved and
  // its size applies when the page reads the stored size again.
  const saved = await s.saveState();
  assert.deepEqual(await s.call({ op: 'editor-zoom', percent: 80 }), { ok: true });
  assert.equal(s.editor.width, 1152);
  const changed = await s.saveState();
  assert.notEqual(changed, saved);
  await s.loadState(saved);
  assert.equal(await s.saveState(), saved);
  // The page notices the load and re-reads the stored size before it
  // reads the new state; it is done once it holds the new revision.
  const revision = (await s.call({ op: 'state' })).stateRevision;
  await s.page.waitForFunction((r) => window.ORVIK_STATE_REPLY?.stateRevision === r, revision);
  assert.deepEqual(await s.call({ op: 'editor-zoom' }), { ok: true });
  assert.equal(s.editor.width, 1008);
  // A host's resize of the window reaches the page the same way.
  assert.deepEqual(await s.resize(1440, 1026), { ...s.editor, width: 1440, height: 1026, pageZoom: 1, zoom: 100 });
  await s.settle();
  // The page re-reads the stored size itself after the load, which runs
  // the script once more with the same percent.
  const zooms = await s.page.evaluate(() => window.ORVIK_APP.zooms);
  assert.deepEqual(zooms.filter((z, i) => i === 0 || z !== zooms[i - 1]), [70, 80, 70, 100]);
  assert.deepEqual(pngSize(await s.screenshot('page-smoke-rack.png')), { width: 1440, height: 1026 });

  // The editor's navigation filter: a page outside rack/ is refused and
  // the page stays.
  const ended = s.page.waitForEvent('requestfailed');
  await s.page.evaluate(() => { window.ORVIK_STAYED = true; location.href = '/elsewhere/index.html'; });
  assert.equal((await ended).url(), `${origin}/elsewhere/index.html`);
  assert.deepEqual(s.refusedNavigations, ['/elsewhere/index.html']);
  assert.equal(await s.page.evaluate(() => window.ORVIK_STAYED), true);
  assert.equal(s.page.url(), s.url);

  // Errors are caught: a file the provider refuses fails its request.
  assert.equal(await s.page.evaluate(() => fetch('/rack/missing.txt').then(() => 'served', () => 'refused')), 'refused');
  assert.deepEqual(s.refusedResources, ['/rack/missing.txt']);
  assert.ok(s.consoleErrors.some((e) => e.includes('/rack/missing.txt')), s.consoleErrors.join('\n'));

  // No server: a request to any other origin is aborted and counted.
  const other = await s.context.newPage();
  await assert.rejects(other.goto('http://example.com/'));
  await other.close();
  assert.deepEqual(s.foreignRequests, ['http://example.com/']);
  assert.ok(s.consoleErrors.some((e) => e.includes('http://example.com/')), s.consoleErrors.join('\n'));
  // What this scenario provoked, and nothing else.
  assert.ok(s.consoleErrors.every((e) => e.includes('/rack/missing.txt') || e.includes('http://example.com/')), s.consoleErrors.join('\n'));
  s.consoleErrors.length = 0;
  await s.close();
}

async function singleModule(openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Strake', name: 'c-1176' });
  assert.equal(s.url, `${origin}/rack/index.html?individual=1`);
  assert.equal((await pageStateReply(s)).ok, true);
  assert.equal(await s.page.evaluate(() => window.ORVIK_NATIVE.initialisationData.orvikSideBrowser), false);

  // The audio thread plays through the module: the meters read levels in
  // and out, and they keep changing.
  const peaks = new Set();
  for (let reads = 0; peaks.size < 3; reads++) {
    assert.ok(reads < 200, `the meters read ${[...peaks]} in ${reads} reads`);
    const meters = await s.call({ op: 'meters' });
    if (meters.inputChannelPeaks[0] > 0 && meters.outputChannelPeaks[0] > 0) peaks.add(meters.inputChannelPeaks[0]);
    await s.page.waitForTimeout(50);
  }

  // The factory presets beside the host are the module's own.
  const { presets } = await s.call({ op: 'factory-presets' });
  assert.ok(presets.length > 0);
  assert.deepEqual([...new Set(presets.flatMap((p) => p.entries.map((e) => e.type)))], ['c-1176']);

  // The file dialogs are the harness's to answer: an export into the
  // session's documents folder, a cancel, and the import of that file.
  const { activeRequest } = await s.call({ op: 'state' });
  s.onChooser = () => join(s.folders.documents, 'Smoke');
  const exported = await s.call({ op: 'export', request: activeRequest });
  assert.equal(exported.ok, true, JSON.stringify(exported));
  assert.ok(existsSync(join(s.folders.documents, 'Smoke.orvikpreset')));
  s.onChooser = null;
  assert.equal((await s.call({ op: 'import-preset' })).cancelled, true);
  s.onChooser = () => join(s.folders.documents, 'Smoke.orvikpreset');
  const imported = await s.call({ op: 'import-preset' });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  assert.deepEqual(s.dialogs.map((d) => d.save), [true, false, false]);

  // The layout follows the editor's size at zoom 1.
  const collapsed = s.editor;
  assert.deepEqual(await s.call({ op: 'individual-view', expanded: true }), { ok: true });
  assert.equal(s.editor.width, collapsed.width);
  assert.ok(s.editor.height > collapsed.height, `${s.editor.height} > ${collapsed.height}`);
  assert.deepEqual(await s.page.evaluate(() => [innerWidth, innerHeight, devicePixelRatio]), [s.editor.width, s.editor.height, 1]);
  assert.deepEqual(pngSize(await s.screenshot('page-smoke-module.png')), { width: s.editor.width, height: s.editor.height });

  assert.deepEqual(s.consoleErrors, []);
  await s.close();
}

export default async function (openEditor, assert) {
  await rack(openEditor, assert);
  await singleModule(openEditor, assert);
}
