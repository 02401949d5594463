// While the user drags a parameter, the meters and the scope keep taking
// fresh readings: the page's edits never hold up its polling, and the
// dragged value reaches the processor during the drag, not only after it.

import { activeRequest, addFromPage, pageReady, until } from './support.mjs';

function readings(s) {
  return s.page.evaluate(() => ({
    meters: Number(document.getElementById('meters').dataset.frame),
    scope: Number(document.getElementById('scope').dataset.frame),
    out: document.getElementById('meter-out-l').dataset.value,
  }));
}

export default async function (openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'drag' });
  await pageReady(s);
  const module = await addFromPage(s, 'c-1176');
  await s.page.waitForSelector(`#scope[data-uuid="${module.uuid}"]`);
  await until(async () => (await readings(s)).scope > 2, 'the scope to draw');

  const slider = await s.page.locator('.param[data-param="output"] .control').boundingBox();
  const y = slider.y + slider.height / 2;
  await s.page.mouse.move(slider.x + 4, y);
  await s.page.mouse.down();
  const samples = [await readings(s)];
  const seen = new Set();
  const steps = 24;
  for (let i = 1; i <= steps; ++i) {
    await s.page.mouse.move(slider.x + 4 + (slider.width - 8) * (i / steps), y, { steps: 2 });
    await new Promise((resolve) => setTimeout(resolve, 60));
    samples.push(await readings(s));
    if (i % 6 === 0) seen.add((await activeRequest(s)).modules[0].parameters.output);
  }
  // Still held down: the drag has not ended.
  const during = await s.page.evaluate(() => window.ORVIK_APP.model.modules[0].parameters.output);
  await s.page.mouse.up();

  const first = samples[0];
  const last = samples.at(-1);
  assert.ok(last.meters - first.meters >= steps / 2, `meter readings ${first.meters} -> ${last.meters} over ${steps} moves`);
  assert.ok(last.scope - first.scope >= steps / 4, `scope frames ${first.scope} -> ${last.scope} over ${steps} moves`);
  // No stall: every stretch of four moves saw new meter readings.
  for (let i = 4; i < samples.length; i += 4)
    assert.ok(samples[i].meters > samples[i - 4].meters, `meters stalled around move ${i}: ${JSON.stringify(samples.slice(i - 4, i + 1))}`);
  assert.ok(new Set(samples.map((r) => r.out)).size > steps / 3, JSON.stringify(samples.map((r) => r.out)));
  assert.ok(seen.size >= 3, `the processor followed the drag: ${[...seen]}`);
  assert.ok(during > 0.9, `dragged to the right end: ${during}`);
  await until(async () => (await activeRequest(s)).modules[0].parameters.output === during, 'the last dragged value');
  assert.deepEqual(s.consoleErrors, []);
}
