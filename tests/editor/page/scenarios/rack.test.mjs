// The rack page against a prepared rack playing a test signal: two modules
// added from the page, a parameter moved, the meters moving, the session
// saved and loaded back as a host does, and a screenshot kept.

import { activeRequest, addFromPage, pageReady, setFromPage, shownTexts, until } from './support.mjs';

async function meterReadings(s) {
  return s.page.evaluate(() => ({
    frame: Number(document.getElementById('meters').dataset.frame),
    out: document.getElementById('meter-out-l').dataset.value,
    rowWidth: document.querySelector('.module-row .fill.out')?.style.width,
  }));
}

export default async function (openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'rack' });
  await pageReady(s);

  const limiter = await addFromPage(s, 'c-1176');
  const air = await addFromPage(s, 'c-air');
  assert.deepEqual((await activeRequest(s)).modules.map((m) => m.typeId), ['c-1176', 'c-air']);
  assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('.module-row .name')].map((n) => n.textContent)),
    ['C-Strake', 'C-Sirrel']);

  // The limiter's output, moved on the page, reaches the document with the
  // page's own value text.
  await s.page.click(`.module-row[data-uuid="${limiter.uuid}"] .row-label`);
  await s.page.waitForSelector(`#scope[data-uuid="${limiter.uuid}"]`);
  await setFromPage(s, { output: 9000 });
  const moved = await until(async () => {
    const m = (await activeRequest(s)).modules.find((x) => x.uuid === limiter.uuid);
    return Math.abs(m.parameters.output - 0.9) < 1e-6 ? m : null;
  }, 'the output of the limiter to follow the page');
  assert.equal((await shownTexts(s)).output, '-6.00');
  assert.equal(moved.parameters.input, limiter.parameters.input);

  // The meters follow the signal: fresh readings, a level, and the level
  // changing (the test signal swells over two seconds).
  const first = await meterReadings(s);
  const readings = [];
  for (let i = 0; i < 10; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 150));
    readings.push(await meterReadings(s));
  }
  assert.ok(readings.at(-1).frame >= first.frame + 5, `meter frames ${first.frame} -> ${readings.at(-1).frame}`);
  assert.ok(readings.every((r) => r.out !== '-inf' && Number(r.out) > -80), JSON.stringify(readings));
  assert.ok(new Set(readings.map((r) => r.out)).size > 3, JSON.stringify(readings));
  assert.ok(readings.some((r) => parseFloat(r.rowWidth) > 0), JSON.stringify(readings));

  // The session as the host saves it, changed on the page, then loaded
  // back: the page shows the saved rack again and edits against it.
  const saved = await s.saveState();
  await s.page.click(`.module-row[data-uuid="${air.uuid}"] .remove`);
  await until(async () => (await activeRequest(s)).modules.length === 1, 'the removal');
  await s.page.waitForFunction(() => document.querySelectorAll('.module-row').length === 1);
  await s.loadState(saved);
  await s.page.waitForFunction(() => document.querySelectorAll('.module-row').length === 2);
  const reloaded = await activeRequest(s);
  assert.deepEqual(reloaded.modules.map((m) => m.uuid), [limiter.uuid, air.uuid]);
  assert.equal(await s.page.evaluate(() => window.ORVIK_APP.stateRevision), (await s.call({ op: 'state' })).stateRevision);
  await s.page.click(`.module-row[data-uuid="${limiter.uuid}"] .row-label`);
  await s.page.waitForSelector(`#scope[data-uuid="${limiter.uuid}"]`);
  assert.equal((await shownTexts(s)).output, '-6.00');
  // An edit after the load is accepted: the page took the new revision.
  await setFromPage(s, { input: 2500 });
  await until(async () => {
    const m = (await activeRequest(s)).modules.find((x) => x.uuid === limiter.uuid);
    return Math.abs(m.parameters.input - 0.25) < 1e-6;
  }, 'an edit after the session load');
  // The page's own document came back with the session and travels on.
  const document = (await s.call({ op: 'state' })).document;
  assert.equal(document?.page, 'orvik-rack-page');

  // The palette's pick, as the native side forwards it, adds that type;
  // a pick that names no module type adds nothing.
  await s.page.evaluate(() => window.ORVIK_NATIVE.dispatch('orvikPaletteAction', { action: 'add', value: 'no-such-type' }));
  await s.page.evaluate(() => window.ORVIK_NATIVE.dispatch('orvikPaletteAction', { action: 'add', value: 'c-clip' }));
  await until(async () => (await activeRequest(s)).modules.length === 3, 'the palette\'s module');
  assert.deepEqual((await activeRequest(s)).modules.map((m) => m.typeId), ['c-1176', 'c-clip', 'c-air']);

  await s.screenshot('page-rack.png');
  assert.deepEqual(s.consoleErrors, []);
}
