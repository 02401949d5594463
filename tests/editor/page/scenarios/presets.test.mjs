// Presets from the page: a factory preset picked from its menu installs
// with its name shown, a rack saved under a name in the user library comes
// back from there, and the file dialogs' answers reach the message line.
// The library is a file of this run, the factory set the committed one.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { activeRequest, addFromPage, pageReady, setFromPage, until } from './support.mjs';

export default async function (openEditor, assert) {
  const folder = mkdtempSync(join(tmpdir(), 'orvik-page-presets-'));
  process.env.ORVIK_USER_LIBRARY = join(folder, 'User Library.json');
  process.env.ORVIK_FACTORY_PRESETS = fileURLToPath(new URL('../../../../host/factory-presets', import.meta.url));
  try {
    const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'presets' });
    await pageReady(s);

    const listing = await s.call({ op: 'factory-presets' });
    assert.ok(listing.presets.length > 0, 'the factory set is listed');
    const preset = listing.presets[0];
    await s.page.waitForFunction((id) => document.querySelector(`#factory-presets option[value="${id}"]`), preset.id);
    await s.page.selectOption('#factory-presets', preset.id);
    await until(async () => (await activeRequest(s)).uiState?.presetId === preset.id, 'the factory preset');
    await s.page.waitForFunction((name) => document.getElementById('preset-name').value === name, preset.name);
    assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('.module-row')].map((r) => r.dataset.type)),
      preset.entries.map((e) => e.type));

    // Saved under a name, changed, loaded back from the library.
    const module = await addFromPage(s, 'c-1176');
    await setFromPage(s, { output: 2000 });
    await until(async () => Math.abs((await activeRequest(s)).modules.find((m) => m.uuid === module.uuid).parameters.output - 0.2) < 1e-6, 'the edit');
    await s.page.fill('#preset-name', 'Page <b>test</b>');
    await s.page.click('#save-preset');
    const library = await until(async () => {
      const reply = await s.call({ op: 'user-library' });
      return reply.library?.presets?.length === 1 ? reply.library : null;
    }, 'the user library entry');
    assert.equal(library.presets[0].name, 'Page <b>test</b>');
    assert.equal(library.presets[0].kind, 'rack');
    await setFromPage(s, { output: 8000 });
    await until(async () => Math.abs((await activeRequest(s)).modules.find((m) => m.uuid === module.uuid).parameters.output - 0.8) < 1e-6, 'the second edit');
    // A name from the library is shown as text, never read as markup.
    assert.equal(await s.page.evaluate(() => document.querySelector('#user-presets option[value="Page <b>test</b>"]')?.textContent), 'Page <b>test</b>');
    await s.page.selectOption('#user-presets', 'Page <b>test</b>');
    await until(async () => Math.abs((await activeRequest(s)).modules.find((m) => m.uuid === module.uuid).parameters.output - 0.2) < 1e-6, 'the library preset');
    assert.equal((await activeRequest(s)).uiState?.name, 'Page <b>test</b>');
    assert.equal(await s.page.evaluate(() => document.querySelector('#topbar b')), null);

    // Export and import open their file dialogs, which answer once the
    // user has chosen; a second request while one is open is refused at
    // once, and the page shows that answer's own words.
    await s.page.click('#export');
    await s.page.click('#export');
    await s.page.waitForFunction(() => document.getElementById('message').textContent === 'A preset save dialog is already open.');
    await s.page.click('#import');
    await s.page.click('#import');
    await s.page.waitForFunction(() => document.getElementById('message').textContent === 'A preset dialog is already open.');
    assert.deepEqual(s.consoleErrors, []);
    await s.close();
  } finally {
    delete process.env.ORVIK_USER_LIBRARY;
    delete process.env.ORVIK_FACTORY_PRESETS;
    rmSync(folder, { recursive: true, force: true });
  }
}
