// What the page scenarios share: waiting on the processor, driving the
// page's own controls the way a user does, and measuring the layout.

export async function until(probe, what, timeoutMs = 20000, periodMs = 50) {
  const started = Date.now();
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() - started > timeoutMs) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, periodMs));
  }
}

// The page has its first state and drew itself.
export async function pageReady(s) {
  await s.page.waitForFunction(() => window.ORVIK_STATE_REPLY !== undefined && document.querySelector('#module-panel'));
}

export async function activeRequest(s) {
  const state = await s.call({ op: 'state' });
  if (!state.ok) throw new Error('state refused: ' + state.message);
  return state.activeRequest;
}

export function catalogueOf(s) {
  return s.page.evaluate(() => window.ORVIK_CATALOGUE.map((t) => ({ typeId: t.typeId, integrated: t.integrated, parameters: t.parameters })));
}

// Adds a module through the page's own add control and waits until the
// processor plays a rack that holds it.
export async function addFromPage(s, typeId) {
  const before = (await activeRequest(s)).modules.length;
  await s.page.selectOption('#add-type', typeId);
  await s.page.click('#add-module');
  const request = await until(async () => {
    const r = await activeRequest(s);
    return r.modules.length === before + 1 ? r : null;
  }, `the processor to hold the added ${typeId}`);
  const uuid = await s.page.evaluate(() => document.querySelector('.module-row.selected')?.dataset.uuid);
  const module = request.modules.find((m) => m.uuid === uuid);
  if (!module || module.typeId !== typeId) throw new Error(`the selected row is not the new ${typeId}`);
  return module;
}

// Sets parameters through the page's controls of the module on show, as
// input events from the user: a range moved to a position, a choice picked,
// a switch clicked. `wanted` maps a parameter id to a position (range
// step, choice index) or, for a switch, to the boolean it should show.
export function setFromPage(s, wanted) {
  return s.page.evaluate((wanted) => {
    const set = {};
    for (const [id, position] of Object.entries(wanted)) {
      const cell = document.querySelector(`#parameters .param[data-param="${CSS.escape(id)}"]`);
      if (!cell) throw new Error('no control for ' + id);
      const control = cell.querySelector('.control');
      if (control.dataset.kind === 'range') {
        control.value = String(position);
        control.dispatchEvent(new Event('input', { bubbles: true }));
        control.dispatchEvent(new Event('change', { bubbles: true }));
      } else if (control.dataset.kind === 'choice') {
        control.value = String(position);
        control.dispatchEvent(new Event('change', { bubbles: true }));
      } else if ((control.getAttribute('aria-pressed') === 'true') !== position) {
        control.click();
      }
      set[id] = true;
    }
    return set;
  }, wanted);
}

// The value text each control of the module on show displays.
export function shownTexts(s) {
  return s.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#parameters .param')]
    .map((cell) => [cell.dataset.param, cell.querySelector('.value-text').textContent])));
}

// Every box of these selectors lies inside the viewport and none of a
// group's boxes overlap another of the same group; a text that does not fit
// its box counts as cut off. A group given as [selector, 'scrolls'] lies in
// a scrolling box: only its overlaps and cut texts count. Returns the
// problems found.
export function layoutProblems(s, groups) {
  return s.page.evaluate((groups) => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    const height = document.documentElement.clientHeight;
    const visible = (node) => {
      const style = getComputedStyle(node);
      const box = node.getBoundingClientRect();
      // A closed group's cells keep boxes but are not drawn.
      if (node.checkVisibility && !node.checkVisibility({ contentVisibilityAuto: true, visibilityProperty: true })) return false;
      return style.display !== 'none' && style.visibility !== 'hidden' && box.width > 0 && box.height > 0;
    };
    const name = (node) => node.id ? '#' + node.id : node.tagName.toLowerCase() + '.' + [...node.classList].join('.')
      + (node.textContent ? ' "' + node.textContent.trim().slice(0, 24) + '"' : '');
    for (const group of groups) {
      const [selector, scrolls] = Array.isArray(group) ? group : [group, false];
      const nodes = [...document.querySelectorAll(selector)].filter(visible);
      if (!nodes.length) problems.push(`nothing shown for ${selector}`);
      const boxes = nodes.map((node) => [node, node.getBoundingClientRect()]);
      for (const [node, box] of boxes) {
        if (!scrolls && (box.left < -0.5 || box.top < -0.5 || box.right > width + 0.5 || box.bottom > height + 0.5))
          problems.push(`${name(node)} at ${Math.round(box.left)},${Math.round(box.top)}-${Math.round(box.right)},${Math.round(box.bottom)} leaves ${width}x${height}`);
        for (const text of [node, ...node.querySelectorAll('button, .param-value, .param-name, .brand, .meter-text')])
          if ((text.tagName === 'BUTTON' || text.matches('.param-value, .param-name, .brand, .meter-text')) && visible(text)
              && text.scrollWidth > text.clientWidth + 1)
            problems.push(`${name(text)} cuts its text (${text.scrollWidth} > ${text.clientWidth})`);
      }
      for (let i = 0; i < boxes.length; ++i)
        for (let j = i + 1; j < boxes.length; ++j) {
          const [a, p] = boxes[i];
          const [b, q] = boxes[j];
          if (a.contains(b) || b.contains(a)) continue;
          const overlap = Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5
            && Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5;
          if (overlap) problems.push(`${name(a)} overlaps ${name(b)}`);
        }
    }
    return problems;
  }, groups);
}
