// Every parameter of every module type with an engine, set from the page's
// own controls, reads back on the page in the text the processor formats
// for it: the automation status reports each bound slot's value in the
// host's words, so every parameter of the module is bound, set, compared
// and released again.

import { activeRequest, addFromPage, catalogueOf, pageReady, setFromPage, shownTexts, until } from './support.mjs';

// A position away from the default for every control.
function targetOf(d, index) {
  if (d.choices.length > 0) {
    const count = Math.max(1, d.steps);
    const current = Math.round(Math.fround(d.defaultNormalised) * (count - 1));
    return { position: count < 2 ? 0 : (current + 1 + (index % (count - 1))) % count, normalised: null };
  }
  if (d.unit === 'boolean') return { position: !(d.defaultNormalised > 0.5), normalised: d.defaultNormalised > 0.5 ? 0 : 1 };
  const resolution = d.steps >= 2 ? d.steps - 1 : 10000;
  let position = Math.round(resolution * (0.13 + ((index * 0.37) % 0.74)));
  if (position === Math.round(d.defaultNormalised * resolution)) position = (position + Math.max(1, Math.round(resolution / 3))) % (resolution + 1);
  return { position, normalised: null };
}

export default async function (openEditor, assert) {
  const s = await openEditor({ deliverable: 'C-Pellory', individual: false, width: 1440, height: 1026, name: 'parameters' });
  await pageReady(s);
  const types = (await catalogueOf(s)).filter((t) => t.integrated);
  assert.ok(types.length >= 31, `${types.length} module types with an engine`);
  let compared = 0;
  let expected = 0;
  const mismatches = [];
  for (const type of types) {
    const module = await addFromPage(s, type.typeId);
    const ids = type.parameters.map((d) => d.id);
    const bind = await s.call({ op: 'automation-bind', uuid: module.uuid, parameters: ids });
    // The harmoniser keeps its linked note set away from host automation.
    const bindable = bind.ok ? ids : ids.filter((id) => !(type.typeId === 'c-harmony' && id === 'linked-notes'));
    const bound = bind.ok ? bind : await s.call({ op: 'automation-bind', uuid: module.uuid, parameters: bindable });
    assert.equal(bound.ok, true, `${type.typeId}: ${bound.message}`);

    const wanted = {};
    type.parameters.forEach((d, i) => { wanted[d.id] = targetOf(d, i).position; });
    await setFromPage(s, wanted);
    // The page's edits reach the document, and the page shows what the
    // processor now holds.
    const pageModel = await until(async () => {
      const model = await s.page.evaluate((uuid) => window.ORVIK_APP.model.modules.find((m) => m.uuid === uuid), module.uuid);
      const held = (await activeRequest(s)).modules.find((m) => m.uuid === module.uuid);
      return ids.every((id) => held.parameters[id] === model.parameters[id]) ? held : null;
    }, `${type.typeId}'s values to reach the processor`);
    const changed = ids.filter((id) => pageModel.parameters[id] !== module.parameters[id]);
    assert.ok(changed.length >= ids.length * 0.9, `${type.typeId}: only ${changed.length} of ${ids.length} values moved`);

    const shown = await shownTexts(s);
    const status = await s.call({ op: 'automation' });
    const rows = status.bindings.filter((b) => b.uuid === module.uuid);
    assert.equal(rows.length, bindable.length, type.typeId);
    expected += bindable.length;
    for (const row of rows) {
      compared += 1;
      if (shown[row.parameter] !== row.text) mismatches.push(`${type.typeId} ${row.parameter}: page "${shown[row.parameter]}", processor "${row.text}"`);
    }
    const released = await s.call({ op: 'automation-release', slots: rows.map((r) => r.slot) });
    assert.equal(released.ok, true, released.message);
    await s.page.click(`.module-row[data-uuid="${module.uuid}"] .remove`);
    await until(async () => (await activeRequest(s)).modules.length === 0, `${type.typeId} to leave the rack`);
  }
  assert.deepEqual(mismatches, []);
  assert.equal(compared, expected);
  assert.ok(compared > 900, `${compared} parameters compared`);
  assert.deepEqual(s.consoleErrors, []);
}
