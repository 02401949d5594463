// The module palette: a window of its own beside the rack editor. It has no
// native function; it only reports what the user picked through the event
// "orvikPaletteMessage", which the native side forwards to the editor page.
(function () {
  'use strict';

  const { el, clear } = window.ORVIK_DOM;
  const native = window.ORVIK_NATIVE;
  const palette = document.getElementById('palette');
  const search = document.getElementById('search');
  const list = document.getElementById('types');

  // Where each family sits in the browser; a type not named here is shown
  // under "Other", so a new module appears without a change here.
  const families = [
    ['Dynamics', ['c-1176', 'c-la-2a', 'c-la-3a', 'c-cl1b', 'c-buscomp', 'c-distress', 'c-limiter', 'c-vt-7', 'c-de-esser', 'c-air', 'c-clip']],
    ['Tone and colour', ['c-tape', 'c-1073', 'c-4000e', 'c-channel', 'c-mixbus', 'c-eqp-1a', 'c-heat', 'c-2mixbus']],
    ['Equaliser', ['c-veskel']],
    ['Time and space', ['c-tape-delay', 'c-201', 'c-224', 'c-glimra', 'c-ce-1', 'c-doubler', 'c-shadel', 'c-vorrin']],
    ['Pitch', ['c-tune', 'c-harmony', 'c-voices']],
  ];

  function emit(message) {
    if (native) native.emit('orvikPaletteMessage', message);
  }

  function familyOf(typeId) {
    for (const [name, ids] of families) if (ids.includes(typeId)) return name;
    return 'Other';
  }

  const types = window.ORVIK_CATALOGUE.filter((t) => t.integrated);
  let active = -1;

  function visibleItems() {
    return [...list.querySelectorAll('.type')];
  }

  function highlight(index) {
    const items = visibleItems();
    active = items.length ? Math.max(0, Math.min(items.length - 1, index)) : -1;
    items.forEach((item, i) => item.setAttribute('aria-selected', i === active ? 'true' : 'false'));
    if (active >= 0) items[active].scrollIntoView({ block: 'nearest' });
  }

  function add(typeId) {
    emit({ action: 'add', value: typeId });
  }

  function render() {
    const query = search.value.trim().toLowerCase();
    clear(list);
    const order = families.map(([name]) => name).concat(['Other']);
    for (const family of order) {
      const members = types.filter((t) => familyOf(t.typeId) === family
        && (!query || (t.displayName + ' ' + t.typeId + ' ' + t.description).toLowerCase().includes(query)));
      if (!members.length) continue;
      list.append(el('li', { class: 'family', text: family, role: 'presentation' }));
      for (const type of members) {
        const item = el('li', { class: 'type', role: 'option', dataset: { type: type.typeId }, title: type.description }, [
          el('span', { class: 'type-name', text: type.displayName }),
          el('span', { class: 'type-description', text: type.description }),
          el('button', { type: 'button', class: 'type-add', text: 'Add', title: 'Add ' + type.displayName }),
        ]);
        item.addEventListener('click', (event) => {
          highlight(visibleItems().indexOf(item));
          if (event.target.closest('.type-add')) add(type.typeId);
        });
        item.addEventListener('dblclick', () => add(type.typeId));
        list.append(item);
      }
    }
    if (!list.children.length) list.append(el('li', { class: 'empty', text: 'No module matches.' }));
    highlight(0);
  }

  let closing = false;
  function close(restore) {
    if (palette.hidden && closing) return;
    closing = true;
    palette.hidden = true;
    emit({ action: 'closed', restore: restore === true });
  }

  // The native side runs these: open on every showing once the page said
  // "ready", close when the editor asks; the page answers a close with its
  // "closed" message, and the editor regains the focus.
  window.CLPaletteOpen = function () {
    closing = false;
    palette.hidden = false;
    search.value = '';
    render();
    search.focus();
  };
  window.CLPaletteClose = function () {
    close(true);
  };

  search.addEventListener('input', render);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close(true);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      highlight(active + (event.key === 'ArrowDown' ? 1 : -1));
    } else if (event.key === 'Enter' && active >= 0) {
      event.preventDefault();
      add(visibleItems()[active].dataset.type);
    }
  });
  document.getElementById('close').addEventListener('click', () => close(true));
  document.getElementById('presets').addEventListener('click', () => emit({ action: 'menu', value: 'presets' }));

  // The first load is an open: the native side shows the window and loads
  // the page, and runs CLPaletteOpen only on later openings.
  window.CLPaletteOpen();
  emit({ action: 'ready' });
})();
