// Element building for both pages. Every text that came from the native side
// (preset, module and IR names, messages) may hold anything, and the page's
// policy lets inline script run, so texts only ever go in as textContent or
// attribute values, never as markup.
(function () {
  'use strict';

  // el('div', { class: 'x', text: 'shown', title: 't', on: { click: f } }, [children])
  function el(tag, options = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(options)) {
      if (value === undefined || value === null) continue;
      if (key === 'text') node.textContent = String(value);
      else if (key === 'class') node.className = value;
      else if (key === 'on') for (const [name, handler] of Object.entries(value)) node.addEventListener(name, handler);
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key === 'style') Object.assign(node.style, value);
      else if (key in node && typeof value !== 'string') node[key] = value;
      else node.setAttribute(key, String(value));
    }
    for (const child of children) if (child) node.append(child);
    return node;
  }

  function option(value, text, selected) {
    const node = el('option', { value, text });
    if (selected) node.selected = true;
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  window.ORVIK_DOM = Object.freeze({ el, option, clear });
})();
