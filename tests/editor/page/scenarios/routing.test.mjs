// The rest of a mixing session from the page: reordering and bypassing
// modules, binding a parameter to host automation and releasing it, a bus
// with a module on it fed by a send, a live bus fader and a macro.

import { activeRequest, addFromPage, pageReady, until } from './support.mjs';

function slide(s, selector, value) {
  return s.page.evaluate(({ selector, value }) => {
    const input = document.querySelector(selector);
    input.value = String(value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, { selector, value });
}

export default async function (openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'routing' });
  await pageReady(s);
  const fet = await addFromPage(s, 'c-1176');
  const air = await addFromPage(s, 'c-air');

  await s.page.click(`.module-row[data-uuid="${fet.uuid}"] .down`);
  await until(async () => (await activeRequest(s)).modules[0].uuid === air.uuid, 'the new order');
  await s.page.click(`.module-row[data-uuid="${fet.uuid}"] .bypass`);
  await until(async () => (await activeRequest(s)).modules.find((m) => m.uuid === fet.uuid).bypass === true, 'the bypass');

  // A parameter bound from the page gets a host slot, which the page shows.
  await s.page.click(`.module-row[data-uuid="${fet.uuid}"] .row-label`);
  await s.page.waitForSelector(`#scope[data-uuid="${fet.uuid}"]`);
  await s.page.click('.param[data-param="ratio"] .bind');
  const bound = await until(async () => (await s.call({ op: 'automation' })).bindings.find((b) => b.uuid === fet.uuid && b.parameter === 'ratio'), 'the binding');
  await s.page.waitForFunction((slot) => document.querySelector('.param[data-param="ratio"] .bind').textContent === String(slot), bound.slot);
  await s.page.click('.param[data-param="ratio"] .bind');
  await until(async () => (await s.call({ op: 'automation' })).bindings.length === 0, 'the release');

  // The whole module bound at once, then released at once.
  await s.page.click('#bind-all');
  await until(async () => (await s.call({ op: 'automation' })).bindings.filter((b) => b.uuid === fet.uuid).length === 9, 'every slot of the module');
  await s.page.click('#release-all');
  await until(async () => (await s.call({ op: 'automation' })).bindings.length === 0, 'the module released');

  // A value typed in the host's words: -12 on a -60..0 range is 0.8.
  await s.page.dblclick('.param[data-param="output"] .param-value');
  await s.page.fill('.param[data-param="output"] .value-entry', '-12 dB');
  await s.page.press('.param[data-param="output"] .value-entry', 'Enter');
  await until(async () => Math.abs((await activeRequest(s)).modules.find((m) => m.uuid === fet.uuid).parameters.output - 0.8) < 1e-6, 'the typed value');
  await s.page.waitForFunction(() => document.querySelector('.param[data-param="output"] .value-text').textContent === '-12.0');

  // A bus, the limiter moved onto it, and a send from the rack input.
  await s.page.click('#add-bus');
  // Unused, the bus is in the page's UiState only (the rack's description
  // leaves a default graph out), and stays on show.
  await until(async () => (await activeRequest(s)).uiState?.buses?.some((b) => b.id === 'bus-2'), 'the new bus');
  await s.page.waitForSelector('.bus[data-bus="bus-2"]');
  await s.page.selectOption(`.module-row[data-uuid="${fet.uuid}"] .bus-select`, 'bus-2');
  await s.page.selectOption('#send-source', 'input');
  await s.page.selectOption('#send-destination', 'bus-2');
  await s.page.click('#add-send');
  const routed = await until(async () => {
    const r = await activeRequest(s);
    return r.routes?.length === 1 && r.modules.find((m) => m.uuid === fet.uuid).bus === 'bus-2' ? r : null;
  }, 'the module on the bus and the send');
  assert.deepEqual({ ...routed.routes[0], id: undefined },
    { id: undefined, source: 'input', port: 'main-input', destination: 'bus-2', gainDb: 0, balance: 0, enabled: true, muted: false });

  // The main fader moves live (no install), and the document follows.
  await slide(s, '.bus[data-bus="main"] input[type=range]', -12);
  await until(async () => Math.abs((await activeRequest(s)).buses.find((b) => b.id === 'main').gainDb + 12) < 1e-4, 'the main bus level');

  await slide(s, '[data-macro="2"] input', 0.75);
  await until(async () => Math.abs((await s.call({ op: 'macros' })).macros[2].value - 0.75) < 1e-6, 'the macro');
  assert.deepEqual(s.consoleErrors, []);
}
