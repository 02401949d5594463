// The module palette's page, loaded as the palette window loads it: every
// module type with an engine is offered, the search narrows the list, and
// the native side's open and close calls show and hide it.

import { origin } from '../harness.mjs';
import { catalogueOf, pageReady } from './support.mjs';

export default async function (openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'palette' });
  await pageReady(s);
  const types = (await catalogueOf(s)).filter((t) => t.integrated).map((t) => t.typeId).sort();
  // The editor page opens the palette and dismisses it with Escape.
  await s.page.click('#palette-toggle');
  await s.page.keyboard.press('Escape');
  await s.waitFor(() => s.pageEvents.length >= 2, 'the palette events');
  assert.deepEqual(s.pageEvents.slice(0, 2), [{ name: 'orvikPaletteToggle', heard: true }, { name: 'orvikPaletteDismiss', heard: true }]);

  const palette = await s.context.newPage();
  await palette.goto(`${origin}/rack/carbon-browser.html`, { waitUntil: 'load' });
  const offered = () => palette.evaluate(() => [...document.querySelectorAll('.type')].map((n) => n.dataset.type));
  assert.deepEqual((await offered()).sort(), types);
  assert.equal(await palette.evaluate(() => document.getElementById('palette').hidden), false);
  // Loaded, it tells the native side it is ready (the editor's own view
  // has no listener for the palette's messages; its window does).
  await s.waitFor(() => s.pageEvents.length >= 3, 'the palette\'s ready message');
  assert.equal(s.pageEvents[2].name, 'orvikPaletteMessage');

  await palette.fill('#search', 'limiter');
  const found = await offered();
  assert.ok(found.includes('c-limiter') && found.includes('c-1176') && found.length < types.length, found.join(' '));
  await palette.fill('#search', 'no module is called this');
  assert.deepEqual(await offered(), []);

  await palette.evaluate(() => window.CLPaletteClose());
  assert.equal(await palette.evaluate(() => document.getElementById('palette').hidden), true);
  await palette.evaluate(() => window.CLPaletteOpen());
  assert.equal(await palette.evaluate(() => document.getElementById('palette').hidden), false);
  assert.equal(await palette.inputValue('#search'), '');
  assert.deepEqual((await offered()).sort(), types);
  await palette.close();
  assert.deepEqual(s.consoleErrors, []);
}
