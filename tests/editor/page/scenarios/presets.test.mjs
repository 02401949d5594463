// Presets from the page: a factory preset picked from its menu installs
// with its name shown, a rack saved under a name in the user library comes
// back from there, and the rack exported to a file through the export
// dialog imports again through the import dialog, each dialog's answer on
// the page's message line.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { activeRequest, addFromPage, pageReady, setFromPage, until } from './support.mjs';

const outputOf = async (s, uuid) => (await activeRequest(s)).modules.find((m) => m.uuid === uuid)?.parameters.output;
const message = (s, text) => s.page.waitForFunction((t) => document.getElementById('message').textContent === t, text);

export default async function (openEditor, assert) {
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
  await until(async () => Math.abs((await outputOf(s, module.uuid)) - 0.2) < 1e-6, 'the edit');
  await s.page.fill('#preset-name', 'Page <b>test</b>');
  await s.page.click('#save-preset');
  const library = await until(async () => {
    const reply = await s.call({ op: 'user-library' });
    return reply.library?.presets?.length === 1 ? reply.library : null;
  }, 'the user library entry');
  assert.equal(library.presets[0].name, 'Page <b>test</b>');
  assert.equal(library.presets[0].kind, 'rack');
  await setFromPage(s, { output: 8000 });
  await until(async () => Math.abs((await outputOf(s, module.uuid)) - 0.8) < 1e-6, 'the second edit');
  // A name from the library is shown as text, never read as markup.
  assert.equal(await s.page.evaluate(() => document.querySelector('#user-presets option[value="Page <b>test</b>"]')?.textContent), 'Page <b>test</b>');
  await s.page.selectOption('#user-presets', 'Page <b>test</b>');
  await until(async () => Math.abs((await outputOf(s, module.uuid)) - 0.2) < 1e-6, 'the library preset');
  assert.equal((await activeRequest(s)).uiState?.name, 'Page <b>test</b>');
  assert.equal(await s.page.evaluate(() => document.querySelector('#topbar b')), null);

  // Export: cancelled first, then to a file of the documents folder.
  await s.page.click('#export');
  await message(s, 'Export cancelled.');
  const file = join(s.folders.documents, 'Page export.orvikpreset');
  s.onChooser = () => file;
  await s.page.click('#export');
  await message(s, 'Native preset exported.');
  assert.ok(existsSync(file), file);
  assert.deepEqual(s.dialogs.map((d) => d.save), [true, true]);

  // Changed on the page, then the file imported: the page takes the rack
  // the import installed.
  await s.page.click(`.module-row[data-uuid="${module.uuid}"] .row-label`);
  await s.page.waitForSelector(`#scope[data-uuid="${module.uuid}"]`);
  await setFromPage(s, { output: 8000 });
  await until(async () => Math.abs((await outputOf(s, module.uuid)) - 0.8) < 1e-6, 'the third edit');
  await s.page.click('#import');
  await message(s, 'Preset imported.');
  await until(async () => Math.abs((await outputOf(s, module.uuid)) - 0.2) < 1e-6, 'the imported rack');
  await s.page.waitForFunction(() => window.ORVIK_APP.model.modules.some((m) => Math.abs(m.parameters.output - 0.2) < 1e-6));
  assert.deepEqual(s.dialogs.map((d) => d.save), [true, true, false]);

  // The user preset removed again by its name.
  await s.page.fill('#preset-name', 'Page <b>test</b>');
  await s.page.click('#delete-preset');
  await until(async () => (await s.call({ op: 'user-library' })).library?.presets?.length === 0, 'the removal from the library');
  await s.page.waitForFunction(() => document.querySelectorAll('#user-presets option').length === 1);
  assert.deepEqual(s.consoleErrors, []);
}
