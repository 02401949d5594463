// The module palette's page, loaded as the palette window loads it: every
// module type with an engine is offered, the search narrows the list, and
// the native side's open and close calls show and hide it.

import { origin } from '../harness.mjs';
import { catalogueOf, pageReady } from './support.mjs';

export default async function (openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'palette' });
  await pageReady(s);
  const types = (await catalogueOf(s)).filter((t) => t.integrated).map((t) => t.typeId).sort();
  const palette = await s.context.newPage();
  await palette.goto(`${origin}/rack/carbon-browser.html`, { waitUntil: 'load' });
  const offered = () => palette.evaluate(() => [...document.querySelectorAll('.type')].map((n) => n.dataset.type));
  assert.deepEqual((await offered()).sort(), types);
  assert.equal(await palette.evaluate(() => document.getElementById('palette').hidden), false);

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
