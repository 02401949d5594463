// The single-module page of a tone module and of a time module, driven as
// the rack page is: a parameter moved on the page reaches the processor in
// its own words, the meters move, the collapsed and expanded views switch
// the editor's size, and a saved session comes back with both.

import { activeRequest, pageReady, setFromPage, shownTexts, until } from './support.mjs';

async function drive(openEditor, assert, deliverable, typeId, parameter, position) {
  const s = await openEditor({ deliverable, name: typeId });
  await pageReady(s);
  const [module] = (await activeRequest(s)).modules;
  assert.equal(module.typeId, typeId);
  assert.equal(await s.page.evaluate(() => document.querySelector('.brand').textContent), deliverable);
  const collapsed = { ...s.editor };
  assert.ok(collapsed.width / collapsed.height > 6, JSON.stringify(collapsed));

  // Every parameter has its own host slot in this build: the slot's text
  // is the processor's, and the page shows the same.
  await setFromPage(s, { [parameter]: position });
  const moved = await until(async () => {
    const m = (await activeRequest(s)).modules[0];
    return m.parameters[parameter] !== module.parameters[parameter] ? m : null;
  }, `${parameter} to follow the page`);
  const status = await s.call({ op: 'automation' });
  const row = status.bindings.find((b) => b.parameter === parameter);
  assert.equal(row.parameterId, 'effect.' + parameter);
  assert.equal((await shownTexts(s))[parameter], row.text);

  const frame = await s.page.evaluate(() => Number(document.getElementById('meters').dataset.frame));
  await until(async () => (await s.page.evaluate(() => Number(document.getElementById('meters').dataset.frame))) > frame + 5, 'meter readings');
  assert.notEqual(await s.page.evaluate(() => document.getElementById('meter-out-l').dataset.value), '-inf');

  await s.page.click('#expand');
  await s.page.waitForFunction(() => document.getElementById('app').classList.contains('expanded'));
  await until(async () => (await s.readEditor()).height > collapsed.height, 'the expanded editor');
  assert.equal(s.editor.width, collapsed.width);
  assert.equal(Math.round(s.editor.width / 1.55), s.editor.height);
  await s.page.waitForSelector('#scope');
  await until(async () => Number(await s.page.evaluate(() => document.getElementById('scope').dataset.frame)) > 2, 'the scope');
  await until(async () => (await s.call({ op: 'state' })).document?.settings?.expanded === true, 'the expanded view stored');
  const saved = await s.saveState();

  // Collapsed again and another value; the saved session brings back both.
  await s.page.click('#expand');
  await s.page.waitForFunction(() => document.getElementById('app').classList.contains('collapsed'));
  await setFromPage(s, { [parameter]: 0 });
  await until(async () => (await activeRequest(s)).modules[0].parameters[parameter] !== moved.parameters[parameter], 'the second value');
  await s.loadState(saved);
  await s.page.waitForFunction(() => document.getElementById('app').classList.contains('expanded'));
  await until(async () => (await activeRequest(s)).modules[0].parameters[parameter] === moved.parameters[parameter], 'the saved value');
  await until(async () => (await s.readEditor()).height > collapsed.height, 'the saved expanded size');
  assert.equal((await shownTexts(s))[parameter], row.text);

  await s.screenshot(`page-${typeId}.png`);
  assert.deepEqual(s.consoleErrors, []);
  await s.close();
}

export default async function (openEditor, assert) {
  await drive(openEditor, assert, 'C-Dunmore', 'c-1073', 'high-gain', 7000);
  await drive(openEditor, assert, 'C-Spoolet', 'c-tape-delay', 'feedback', 8000);
}
