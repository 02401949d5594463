// The page at the smallest and the largest editor sizes: the rack from
// zoom 70 % to the 2880-wide maximum (its layout is always 1440 CSS pixels
// wide), the single-module page collapsed and expanded from 640 to 1920
// wide. Nothing may leave the window, overlap its neighbour or cut its text;
// a screenshot of each size is kept.

import { addFromPage, layoutProblems, pageReady } from './support.mjs';

const rackGroups = [
  '#topbar > *', '#presets > *', '.rack-main > *', '.panel-header > *', '.panel-actions > *', '.row-controls > *',
  ['.module-row', 'scrolls'], ['#parameters .param', 'scrolls'], ['#parameters .param > *', 'scrolls'], '#side > .panel', '#meters .meter > *', '.add-row > *', '#message',
];

async function checkRack(s, assert, file) {
  await s.settle();
  await s.page.waitForTimeout(150);
  assert.deepEqual(await layoutProblems(s, rackGroups), [], `${file}: ${s.editor.width} x ${s.editor.height}`);
  await s.screenshot(file);
}

async function rack(openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'rack-sizes' });
  await pageReady(s);
  await addFromPage(s, 'c-1176');
  await addFromPage(s, 'c-veskel');
  assert.deepEqual(await s.call({ op: 'editor-zoom', percent: 70 }), { ok: true });
  assert.deepEqual([s.editor.width, s.editor.height], [1008, 718]);
  await checkRack(s, assert, 'page-rack-smallest.png');
  await s.resize(2880, 2051);
  assert.deepEqual([s.editor.width, s.editor.height], [2880, 2051]);
  await checkRack(s, assert, 'page-rack-largest.png');
  assert.deepEqual(s.consoleErrors, []);
  await s.close();
}

const moduleGroups = ['#topbar > *', '#presets > *', '.individual-main > *', '#meters > *', '#meters .meter > *', ['#parameters .param', 'scrolls'], ['#parameters .param > *', 'scrolls']];

async function singleModule(openEditor, assert, deliverable, typeId) {
  const s = await openEditor({ deliverable, name: typeId });
  await pageReady(s);
  const sizes = [
    [false, 640, 100], [false, 1920, 301], [true, 640, 413], [true, 1920, 1239],
  ];
  for (const [expanded, width, height] of sizes) {
    if (expanded !== (await s.page.evaluate(() => document.getElementById('app').classList.contains('expanded')))) {
      await s.page.click('#expand');
      await s.page.waitForFunction((e) => document.getElementById('app').classList.contains(e ? 'expanded' : 'collapsed'), expanded);
    }
    await s.resize(width, height);
    assert.deepEqual([s.editor.width, s.editor.height], [width, height]);
    await s.settle();
    await s.page.waitForTimeout(150);
    const file = `page-${typeId}-${expanded ? 'expanded' : 'collapsed'}-${width}.png`;
    assert.deepEqual(await layoutProblems(s, moduleGroups), [], `${file}`);
    await s.screenshot(file);
  }
  assert.deepEqual(s.consoleErrors, []);
  await s.close();
}

export default async function (openEditor, assert) {
  await rack(openEditor, assert);
  await singleModule(openEditor, assert, 'C-Dunmore', 'c-1073');
  await singleModule(openEditor, assert, 'C-Spoolet', 'c-tape-delay');
}
