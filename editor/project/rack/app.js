// The editor's main page: the rack (modules, parameters, meters, scope,
// presets, automation, buses and sends) or, in a single-module build, the
// one module. It talks to the plug-in only through window.orvikHost and the
// page events of window.ORVIK_NATIVE.
(function () {
  'use strict';

  const { el, option, clear } = window.ORVIK_DOM;
  const V = window.ORVIK_VALUES;
  const root = document.getElementById('app');
  const native = window.ORVIK_NATIVE;

  if (typeof window.orvikHost !== 'function' || !native) {
    document.getElementById('loading').textContent = 'No native function: the page is not in the editor.';
    return;
  }

  const initial = native.initialisationData || {};
  const individual = new URLSearchParams(location.search).get('individual') === '1';
  const isRack = initial.orvikSideBrowser === true && !individual;
  const catalogue = new Map(window.ORVIK_CATALOGUE.map((type) => [type.typeId, type]));
  const maxModules = 64;
  const maxBuses = 16;
  const maxSends = 128;
  const meterPeriodMs = 50;
  const scopePeriodMs = 100;

  const app = {
    stateRevision: 0,
    automationRevision: 0,
    // The rack as the processor last described it: the merge bases of an
    // apply are taken from here, the edits go to `model`.
    base: null,
    model: null,
    pageDocument: null,
    selected: null,
    bindings: new Map(),
    capacity: 0,
    used: 0,
    macros: [],
    factory: [],
    library: null,
    irs: [],
    applying: false,
    dirty: false,
    editCount: 0,
    gesture: null,
    resizing: false,
    zoomChangedInDrag: false,
    ready: false,
    paletteOpen: false,
    listening: null,
    lastMeters: null,
    meterFrame: 0,
    scopeFrame: 0,
    expanded: false,
    zoom: 0,
    documentTimer: 0,
    reloading: false,
  };

  // ---- The native side -------------------------------------------------

  // One request, one reply; a call that fails in the bridge answers like a
  // refusal so that every caller has one path.
  async function call(request) {
    try {
      const reply = await window.orvikHost(request);
      return reply && typeof reply === 'object' ? reply : { ok: false, message: 'The native side sent no reply.' };
    } catch (error) {
      return { ok: false, message: 'The native call failed: ' + String(error && error.message ? error.message : error) };
    }
  }

  function clone(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function newUuid() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' + hex.slice(16, 20) + '-' + hex.slice(20);
  }

  // ---- Messages ----------------------------------------------------------

  let messageLine = null;
  function showMessage(text, kind = 'info') {
    if (!messageLine) return;
    messageLine.textContent = text || '';
    messageLine.dataset.kind = kind;
    messageLine.title = text || '';
  }

  function showReply(reply, success) {
    if (reply.ok) {
      if (success) showMessage(success);
    } else {
      showMessage(reply.message || 'The request was refused.', 'error');
    }
  }

  // ---- State -------------------------------------------------------------

  function typeOf(module) {
    return catalogue.get(module.typeId);
  }

  function hasGraph(request) {
    return Array.isArray(request.buses);
  }

  function findModule(uuid) {
    return app.model && app.model.modules.find((m) => m.uuid === uuid);
  }

  function adoptDocument(document) {
    app.pageDocument = document && typeof document === 'object' && !Array.isArray(document) ? document : null;
    const settings = (app.pageDocument && app.pageDocument.settings) || {};
    if (typeof app.pageDocument?.selected === 'string') app.selected = app.pageDocument.selected;
    app.expanded = settings.expanded === true;
  }

  // A state reply (state, load-factory-preset, apply, document, imports).
  function adoptState(reply, options = {}) {
    if (typeof reply.stateRevision === 'number') app.stateRevision = reply.stateRevision;
    if (typeof reply.automationRevision === 'number') app.automationRevision = reply.automationRevision;
    if ('document' in reply && options.withDocument) adoptDocument(reply.document);
    if (typeof reply.editorZoom === 'number' && reply.editorZoom >= 70) app.zoom = reply.editorZoom;
    window.ORVIK_STATE_REPLY = reply;
    if (reply.activeRequest && typeof reply.activeRequest === 'object') {
      app.base = clone(reply.activeRequest);
      if (options.keepModel && app.model) return;
      app.model = clone(reply.activeRequest);
      restoreBuses(app.model);
    } else if ('activeRequest' in reply && reply.activeRequest === null) {
      app.base = null;
      app.model = null;
    }
  }

  // A rack whose graph is all defaults is described without one, even when
  // it has buses nothing uses yet; the page keeps its bus list in the
  // UiState so that such buses stay on show.
  function restoreBuses(request) {
    const kept = request.uiState && Array.isArray(request.uiState.buses) ? request.uiState.buses : null;
    if (hasGraph(request) || !kept || kept.length < 2 || !isRack) return;
    const valid = kept.filter((b) => b && typeof b.id === 'string' && typeof b.gainDb === 'number' && typeof b.balance === 'number'
      && ['mute', 'solo', 'bypass'].every((k) => typeof b[k] === 'boolean'));
    if (!valid.length || valid[0].id !== 'main') return;
    request.inputGainDb = request.inputGainDb ?? 0;
    request.outputGainDb = request.outputGainDb ?? 0;
    request.buses = valid.map((b) => ({ id: b.id, gainDb: b.gainDb, balance: b.balance, mute: b.mute, solo: b.solo, bypass: b.bypass }));
    request.routes = [];
    for (const m of request.modules) m.bus = 'main';
  }

  // The page's own document: what it needs to come back the same after the
  // host reloads the session. It travels with every apply and, for
  // view-only changes, on its own.
  function pageDocument() {
    const document = app.pageDocument && typeof app.pageDocument === 'object' ? clone(app.pageDocument) : {};
    document.page = 'orvik-rack-page';
    document.version = 1;
    document.settings = Object.assign({}, document.settings);
    if (isRack && app.zoom >= 70 && app.zoom <= 200) document.settings.uiScale = app.zoom;
    if (!isRack) document.settings.expanded = app.expanded;
    if (app.selected) document.selected = app.selected;
    return document;
  }

  function storeDocumentSoon() {
    clearTimeout(app.documentTimer);
    app.documentTimer = setTimeout(async () => {
      const document = pageDocument();
      const reply = await call({ op: 'document', document, stateRevision: app.stateRevision });
      if (reply.ok) {
        app.pageDocument = document;
        adoptState(reply, { keepModel: true });
      } else handleRefusal(reply);
    }, 400);
  }

  // The bases an apply is merged against: the rack as the page last saw it.
  function linkBase() {
    const modules = {};
    for (const m of (app.base && app.base.modules) || [])
      if (typeof m.uuid === 'string') modules[m.uuid.toLowerCase()] = { typeId: m.typeId, parameters: clone(m.parameters) };
    return { scope: (app.base && typeof app.base.linkScope === 'string') ? app.base.linkScope : '', modules };
  }

  function laneBase() {
    const lanes = {};
    for (const m of (app.base && app.base.modules) || [])
      if (typeof m.uuid === 'string') lanes[m.uuid.toLowerCase()] = clone(m.parameters);
    return lanes;
  }

  // The page's module list in the UiState, as the factory presets carry it.
  function withUiState(request) {
    const uiState = Object.assign({}, request.uiState);
    uiState.modules = request.modules.map((m) => ({ uuid: m.uuid, typeId: m.typeId }));
    if (hasGraph(request)) uiState.buses = request.buses.map((b) => ({ id: b.id, gainDb: b.gainDb, balance: b.balance, mute: b.mute, solo: b.solo, bypass: b.bypass }));
    else delete uiState.buses;
    request.uiState = uiState;
    return request;
  }

  // Edits are sent one at a time; edits made while one is on its way go
  // out together with the next, so a drag never queues requests.
  function commit() {
    app.dirty = true;
    app.editCount += 1;
    pump();
  }

  async function pump() {
    if (app.applying || !app.dirty || !app.model) return;
    app.applying = true;
    app.dirty = false;
    const sentEdits = app.editCount;
    const document = pageDocument();
    const request = withUiState(clone(app.model));
    const reply = await call({
      op: 'apply', request, stateRevision: app.stateRevision, linkBase: linkBase(), laneBase: laneBase(), document,
    });
    app.applying = false;
    if (reply.ok) {
      app.pageDocument = document;
      // Values the processor set on its own (links, automation) come back
      // in its description; newer edits of the page stay as they are.
      adoptState(reply, { keepModel: app.editCount !== sentEdits });
      if (app.editCount === sentEdits) refreshValues();
      if (reply.message) showMessage(reply.message);
    } else {
      handleRefusal(reply);
    }
    pump();
  }

  function handleRefusal(reply) {
    showMessage(reply.message || 'The request was refused.', 'error');
    // An edit made against an older session is refused: read it again.
    if (typeof reply.stateRevision === 'number' && reply.stateRevision !== app.stateRevision) reloadSession();
    else if (app.base) {
      app.model = clone(app.base);
      app.dirty = false;
      renderAll();
    }
  }

  async function loadState() {
    const reply = await call({ op: 'state' });
    if (!reply.ok) {
      showMessage(reply.message || 'The plug-in did not describe its state.', 'error');
      return false;
    }
    adoptState(reply, { withDocument: true });
    app.ready = reply.ready;
    if (!app.model) showMessage(reply.message || 'This rack holds a module this build cannot edit.', 'error');
    return true;
  }

  // The host loaded a session: its document, size, bindings and macros are
  // new, and the page must take them before it edits again.
  async function reloadSession() {
    if (app.reloading) return;
    app.reloading = true;
    app.dirty = false;
    // The stored size first: until the editor has read it, the processor
    // keeps the loaded one and refuses the editor's own sizes.
    if (isRack) await call({ op: 'editor-zoom' });
    await loadState();
    if (!isRack) await call({ op: 'individual-view', expanded: app.expanded });
    await Promise.all([loadAutomation(), loadMacros()]);
    app.reloading = false;
    renderAll();
  }

  async function loadAutomation() {
    const reply = await call({ op: 'automation' });
    if (!reply.ok) return;
    app.capacity = reply.capacity;
    app.used = reply.used;
    app.automationRevision = reply.automationRevision;
    app.bindings = new Map();
    for (const b of reply.bindings || [])
      app.bindings.set(String(b.uuid).toLowerCase() + '/' + b.parameter, { slot: b.slot, status: b.status, text: b.text });
  }

  async function loadMacros() {
    const reply = await call({ op: 'macros' });
    if (reply.ok && Array.isArray(reply.macros)) app.macros = reply.macros;
  }

  async function loadPresets() {
    const [factory, library] = await Promise.all([call({ op: 'factory-presets' }), call({ op: 'user-library' })]);
    app.factory = factory.ok && Array.isArray(factory.presets) ? factory.presets : [];
    if (library.ok) app.library = library.library && typeof library.library === 'object' ? library.library : null;
    else showMessage(library.message, 'error');
  }

  // ---- Module edits -----------------------------------------------------

  function defaultParameters(type) {
    const parameters = {};
    for (const d of type.parameters) parameters[d.id] = V.storable(d, d.defaultNormalised);
    return parameters;
  }

  function addModule(typeId) {
    const type = catalogue.get(typeId);
    if (!isRack || !app.model || !type || !type.integrated) return false;
    if (app.model.modules.length >= maxModules) {
      showMessage('The rack holds at most 64 modules.', 'error');
      return false;
    }
    const module = {
      uuid: newUuid(), typeId, bypass: false, parameterSchema: type.parameterSchema, quality: '1x',
      parameters: defaultParameters(type),
    };
    if (type.defaultResource) module.resource = clone(type.defaultResource);
    if (hasGraph(app.model)) module.bus = 'main';
    const at = app.model.modules.findIndex((m) => m.uuid === app.selected);
    app.model.modules.splice(at < 0 ? app.model.modules.length : at + 1, 0, module);
    app.selected = module.uuid;
    commit();
    renderAll();
    return true;
  }

  function removeModule(uuid) {
    if (!isRack) return;
    const index = app.model.modules.findIndex((m) => m.uuid === uuid);
    if (index < 0) return;
    stopListening(uuid);
    app.model.modules.splice(index, 1);
    if (app.model.routes) app.model.routes = app.model.routes.filter((r) => r.sourceId !== uuid);
    if (app.model.buses)
      for (const bus of app.model.buses) if (bus.ducking && bus.ducking.sourceId === uuid) delete bus.ducking;
    if (app.selected === uuid) {
      const next = app.model.modules[Math.min(index, app.model.modules.length - 1)];
      app.selected = next ? next.uuid : null;
    }
    commit();
    renderAll();
  }

  function moveModule(uuid, to) {
    const modules = app.model.modules;
    const from = modules.findIndex((m) => m.uuid === uuid);
    if (from < 0 || to < 0 || to >= modules.length || to === from) return;
    const [module] = modules.splice(from, 1);
    modules.splice(to, 0, module);
    commit();
    renderAll();
  }

  function setBypass(uuid, bypass) {
    const module = findModule(uuid);
    if (!module) return;
    module.bypass = bypass;
    commit();
    refreshValues();
  }

  function toggleBypass(uuid) {
    const module = findModule(uuid);
    if (module) setBypass(uuid, !module.bypass);
  }

  function setParameter(uuid, descriptor, value) {
    const module = findModule(uuid);
    if (!module) return;
    module.parameters[descriptor.id] = V.storable(descriptor, value);
    commit();
    refreshParameter(uuid, descriptor);
  }

  // A host automation lane follows the page's drag only inside a gesture.
  function gestureBegin(uuid, parameter) {
    if (app.gesture && app.gesture.uuid === uuid && app.gesture.parameter === parameter) return;
    app.gesture = { uuid, parameter };
    call({ op: 'parameter-gesture', stateRevision: app.stateRevision, uuid, parameter, phase: 'begin' }).then((reply) => {
      if (!reply.ok) showMessage(reply.message, 'error');
    });
  }

  function gestureEnd(uuid, parameter) {
    if (!app.gesture || app.gesture.uuid !== uuid || app.gesture.parameter !== parameter) return;
    app.gesture = null;
    const module = findModule(uuid);
    const value = module ? module.parameters[parameter] : undefined;
    call({ op: 'parameter-gesture', stateRevision: app.stateRevision, uuid, parameter, phase: 'end', value }).then((reply) => {
      if (!reply.ok) showMessage(reply.message, 'error');
    });
  }

  // ---- Graph edits -------------------------------------------------------

  function ensureGraph() {
    const request = app.model;
    if (hasGraph(request)) return;
    request.inputGainDb = request.inputGainDb ?? 0;
    request.outputGainDb = request.outputGainDb ?? 0;
    request.buses = [{ id: 'main', gainDb: 0, balance: 0, mute: false, solo: false, bypass: false }];
    request.routes = [];
    for (const m of request.modules) m.bus = 'main';
  }

  function addBus() {
    ensureGraph();
    if (app.model.buses.length >= maxBuses) return showMessage('A rack has at most 16 buses.', 'error');
    let n = app.model.buses.length + 1;
    while (app.model.buses.some((b) => b.id === 'bus-' + n)) n += 1;
    app.model.buses.push({ id: 'bus-' + n, gainDb: 0, balance: 0, mute: false, solo: false, bypass: false });
    commit();
    renderAll();
  }

  function removeBus(id) {
    if (id === 'main' || !hasGraph(app.model)) return;
    app.model.buses = app.model.buses.filter((b) => b.id !== id);
    app.model.routes = (app.model.routes || []).filter((r) => r.destination !== id && !(r.source === 'bus' && r.sourceId === id));
    for (const m of app.model.modules) if (m.bus === id) m.bus = 'main';
    for (const b of app.model.buses) if (b.ducking && b.ducking.sourceId === id) delete b.ducking;
    commit();
    renderAll();
  }

  // A bus fader moves live: "bus-level" reaches the playing rack without an
  // install; the page's copy follows so the next apply keeps the level.
  function setBusLevel(id, gainDb) {
    const bus = app.model.buses.find((b) => b.id === id);
    if (!bus) return;
    bus.gainDb = gainDb;
    if (app.base && hasGraph(app.base) && app.base.buses.some((b) => b.id === id)) {
      call({ op: 'bus-level', id, gainDb, stateRevision: app.stateRevision }).then((reply) => {
        if (!reply.ok) handleRefusal(reply);
        else if (!reply.active) commit();
      });
    } else commit();
  }

  function addSend(source, destination) {
    ensureGraph();
    if (app.model.routes.length >= maxSends) return showMessage('A rack has at most 128 sends.', 'error');
    let n = app.model.routes.length + 1;
    while (app.model.routes.some((r) => r.id === 'send-' + n)) n += 1;
    const [kind, id] = source.split(':');
    const route = { id: 'send-' + n, source: kind, port: 'main-input', destination, gainDb: 0, balance: 0, enabled: true, muted: false };
    if (kind === 'module') {
      route.sourceId = id;
      route.port = 'post-module';
    } else if (kind === 'bus') {
      route.sourceId = id;
      route.port = 'post-level';
    }
    app.model.routes.push(route);
    commit();
    renderAll();
  }

  // ---- Automation and macros ------------------------------------------

  function bindingOf(uuid, parameter) {
    return app.bindings.get(String(uuid).toLowerCase() + '/' + parameter);
  }

  async function toggleBinding(uuid, parameter) {
    const binding = bindingOf(uuid, parameter);
    const reply = binding
      ? await call({ op: 'automation-release', slots: [binding.slot] })
      : await call({ op: 'automation-bind', uuid, parameters: [parameter] });
    showReply(reply);
    await loadAutomation();
    renderBindings();
  }

  async function bindModule(uuid, bind) {
    const module = findModule(uuid);
    if (!module) return;
    const reply = bind
      ? await call({ op: 'automation-bind', uuid, parameters: typeOf(module).parameters.map((d) => d.id).filter((id) => !bindingOf(uuid, id)) })
      : await call({ op: 'automation-release', slots: typeOf(module).parameters.map((d) => bindingOf(uuid, d.id)).filter(Boolean).map((b) => b.slot) });
    showReply(reply);
    await loadAutomation();
    renderBindings();
  }

  async function setMacro(index, value) {
    const reply = await call({ op: 'macro-set', index, value });
    if (reply.ok) app.macros = reply.macros;
    else showMessage(reply.message, 'error');
  }

  // ---- Band listen ------------------------------------------------------

  // The page stops what it started: the stop request is the page's, the
  // editor sends one only for a listen the page left running.
  async function listen(uuid, band) {
    if (app.listening && (app.listening.uuid !== uuid || band === 0)) await stopListening(app.listening.uuid);
    if (band === 0) return;
    const reply = await call({ op: 'module-query', uuid, query: { op: 'band-listen', band } });
    if (reply.ok) app.listening = { uuid, band };
    else showMessage(reply.message, 'error');
    renderListen();
  }

  async function stopListening(uuid) {
    if (!app.listening || (uuid && app.listening.uuid !== uuid)) return;
    const stopped = app.listening;
    app.listening = null;
    await call({ op: 'module-query', uuid: stopped.uuid, query: { op: 'band-listen', band: 0 } });
    renderListen();
  }

  // ---- Presets ---------------------------------------------------------

  function libraryPresets() {
    const presets = app.library && Array.isArray(app.library.presets) ? app.library.presets : [];
    return presets.filter((p) => p && typeof p === 'object' && typeof p.name === 'string' && p.request && typeof p.request === 'object'
      && (isRack ? p.kind === 'rack' : p.kind === 'module' && p.typeId === soleModule()?.typeId));
  }

  function factoryPresets() {
    if (isRack) return app.factory;
    const typeId = soleModule()?.typeId;
    return app.factory.filter((p) => p.modules === 1 && p.entries && p.entries[0] && p.entries[0].type === typeId);
  }

  async function loadFactoryPreset(id) {
    if (!id) return;
    const reply = await call({ op: 'load-factory-preset', id });
    if (reply.ok) {
      adoptState(reply);
      app.selected = app.model && app.model.modules[0] ? app.model.modules[0].uuid : null;
      await loadAutomation();
      renderAll();
      showMessage('Loaded ' + (reply.activeRequest?.uiState?.name || id) + '.');
    } else showMessage(reply.message, 'error');
  }

  async function saveUserPreset(name) {
    name = String(name || '').trim().slice(0, 80);
    if (!name) return showMessage('Name the preset first.', 'error');
    if (!app.model) return;
    const current = await call({ op: 'user-library' });
    if (!current.ok) return showMessage(current.message, 'error');
    const library = current.library && typeof current.library === 'object' && !Array.isArray(current.library) ? current.library : {};
    const others = Array.isArray(library.presets) ? library.presets : [];
    const request = withUiState(clone(app.model));
    request.uiState.name = name;
    delete request.uiState.presetId;
    delete request.uiState.factory;
    const entry = { name, kind: isRack ? 'rack' : 'module', saved: new Date().toISOString(), request };
    if (!isRack) entry.typeId = soleModule().typeId;
    const presets = others.filter((p) => !(p && p.name === name && p.kind === entry.kind && p.typeId === entry.typeId));
    presets.push(entry);
    const saved = Object.assign({}, library, { version: 1, presets });
    const reply = await call({ op: 'user-library-save', library: saved });
    if (reply.ok) {
      app.library = saved;
      app.model.uiState = Object.assign({}, app.model.uiState, { name });
      commit();
      renderPresets();
    }
    showReply(reply, 'Saved ' + name + ' in the user library.');
  }

  async function deleteUserPreset(name) {
    const current = await call({ op: 'user-library' });
    if (!current.ok) return showMessage(current.message, 'error');
    const library = current.library && typeof current.library === 'object' ? current.library : {};
    const kind = isRack ? 'rack' : 'module';
    const presets = (Array.isArray(library.presets) ? library.presets : [])
      .filter((p) => !(p && p.name === name && p.kind === kind && (isRack || p.typeId === soleModule().typeId)));
    const saved = Object.assign({}, library, { presets });
    const reply = await call({ op: 'user-library-save', library: saved });
    if (reply.ok) app.library = saved;
    showReply(reply, 'Removed ' + name + ' from the user library.');
    renderPresets();
  }

  function loadUserPreset(name) {
    const preset = libraryPresets().find((p) => p.name === name);
    if (!preset || !app.model) return;
    if (isRack) {
      const request = clone(preset.request);
      // The host's bus layout decides the channel mode, not the preset.
      request.channelMode = app.model.channelMode;
      app.model = request;
      app.selected = request.modules[0] ? request.modules[0].uuid : null;
    } else {
      // A single-module build keeps its one module; only its values change.
      const module = soleModule();
      const stored = (preset.request.modules || [])[0];
      if (!stored || stored.typeId !== module.typeId) return;
      for (const d of typeOf(module).parameters)
        if (typeof stored.parameters?.[d.id] === 'number') module.parameters[d.id] = V.storable(d, stored.parameters[d.id]);
      app.model.uiState = Object.assign({}, app.model.uiState, { name });
    }
    commit();
    renderAll();
    showMessage('Loaded ' + name + '.');
  }

  async function exportPreset() {
    if (!app.model) return;
    const reply = await call({ op: 'export', request: withUiState(clone(app.model)) });
    showReply(reply, reply.message || 'Preset exported.');
  }

  async function importPreset() {
    const reply = await call({ op: 'import-preset' });
    if (reply.ok && reply.activeRequest) {
      adoptState(reply);
      app.selected = app.model && app.model.modules[0] ? app.model.modules[0].uuid : null;
      renderAll();
    }
    showReply(reply, reply.message || 'Preset imported.');
  }

  // ---- Sizing ---------------------------------------------------------

  async function setZoom(percent) {
    let reply = await call({ op: 'editor-zoom', percent });
    if (!reply.ok) {
      // A session load the page has not seen yet holds the size: take the
      // stored size first, then ask again.
      await call({ op: 'editor-zoom' });
      reply = await call({ op: 'editor-zoom', percent });
    }
    if (reply.ok) {
      app.zoom = percent;
      storeDocumentSoon();
    }
  }

  async function setExpanded(expanded) {
    const reply = await call({ op: 'individual-view', expanded });
    if (!reply.ok) return;
    app.expanded = expanded;
    storeDocumentSoon();
    renderAll();
  }

  // The native side calls this after every size change of the rack editor.
  window.ORVIK_APP = Object.freeze({
    editorZoom(percent) {
      if (typeof percent !== 'number') return;
      app.zoom = percent;
      const select = document.getElementById('zoom');
      if (select) {
        if (![...select.options].some((o) => Number(o.value) === percent)) select.append(option(String(percent), percent + ' %'));
        select.value = String(percent);
      }
      if (app.resizing) app.zoomChangedInDrag = true;
    },
    // Read-only views for people debugging the page in the web inspector.
    get model() { return clone(app.model); },
    get stateRevision() { return app.stateRevision; },
    addModule: (typeId) => addModule(typeId),
  });

  function cornerHandle() {
    const handle = el('div', { class: 'corner', id: 'corner', title: 'Drag to resize', 'aria-label': 'Resize the editor' });
    handle.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      app.resizing = true;
      call({ op: 'editor-resize', phase: 'begin' });
    });
    const end = () => {
      if (!app.resizing) return;
      app.resizing = false;
      call({ op: 'editor-resize', phase: 'end' });
      if (app.zoomChangedInDrag) storeDocumentSoon();
      app.zoomChangedInDrag = false;
    };
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    window.addEventListener('blur', end);
    return handle;
  }

  // ---- Palette --------------------------------------------------------

  function togglePalette(toggle) {
    native.emit('orvikPaletteToggle', { toggle });
    if (!toggle || !app.paletteOpen) app.paletteOpen = true;
    else app.paletteOpen = false;
    renderPaletteButton();
  }

  native.addEventListener('orvikPaletteAction', (payload) => {
    if (!payload || typeof payload !== 'object') return;
    if (payload.action === 'add' && typeof payload.value === 'string') addModule(payload.value);
    else if (payload.action === 'menu' && payload.value === 'presets') document.getElementById('factory-presets')?.focus();
    else if (payload.action === 'closed') {
      app.paletteOpen = false;
      if (payload.restore) document.getElementById('add-module')?.focus();
    }
    renderPaletteButton();
  });

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && isRack && app.paletteOpen) {
      native.emit('orvikPaletteDismiss', {});
      app.paletteOpen = false;
      renderPaletteButton();
    }
  });

  // ---- Rendering --------------------------------------------------------

  const views = {};

  function soleModule() {
    return app.model && app.model.modules[0];
  }

  function selectedModule() {
    if (!app.model) return null;
    if (!isRack) return soleModule();
    let module = findModule(app.selected);
    if (!module && app.model.modules.length) {
      module = app.model.modules[0];
      app.selected = module.uuid;
    }
    return module || null;
  }

  function button(text, title, onClick, extra = {}) {
    return el('button', Object.assign({ type: 'button', text, title, on: { click: onClick } }, extra));
  }

  function toggleButton(text, title, pressed, onClick, extra = {}) {
    const node = button(text, title, onClick, extra);
    node.classList.add('toggle');
    node.setAttribute('aria-pressed', pressed ? 'true' : 'false');
    return node;
  }

  function renderAll() {
    clear(root);
    root.className = 'app ' + (isRack ? 'rack' : 'individual ' + (app.expanded ? 'expanded' : 'collapsed'));
    if (isRack) renderRack();
    else renderIndividual();
    renderPresets();
    renderBindings();
    renderListen();
    refreshValues();
  }

  function topBar() {
    const bar = el('header', { class: 'topbar', id: 'topbar' });
    bar.append(el('div', { class: 'brand', text: isRack ? 'C-Pellory' : (typeOf(soleModule() || {})?.displayName || 'Module') }));
    if (!isRack && soleModule())
      bar.append(toggleButton('Bypass', 'Bypass the module', soleModule().bypass, () => toggleBypass(soleModule().uuid), { id: 'module-bypass' }));
    const presets = el('div', { class: 'presets', id: 'presets' });
    bar.append(presets);
    views.presets = presets;
    if (isRack) {
      const zoom = el('select', { id: 'zoom', title: 'Editor size', 'aria-label': 'Editor size', on: { change: (e) => setZoom(Number(e.target.value)) } });
      for (let p = 70; p <= 200; p += 10) zoom.append(option(String(p), p + ' %', p === app.zoom));
      if (app.zoom && app.zoom % 10) zoom.append(option(String(app.zoom), app.zoom + ' %', true));
      bar.append(zoom);
    } else {
      bar.append(toggleButton(app.expanded ? 'Collapse' : 'Expand', 'Show the whole module or only its strip', app.expanded,
        () => setExpanded(!app.expanded), { id: 'expand' }));
    }
    const status = el('div', { class: 'status', id: 'status' });
    views.status = status;
    bar.append(status);
    return bar;
  }

  function renderPresets() {
    const box = views.presets;
    if (!box) return;
    clear(box);
    const name = el('input', {
      id: 'preset-name', class: 'preset-name', type: 'text', maxLength: 80, placeholder: 'Preset name', 'aria-label': 'Preset name',
      value: app.model?.uiState?.name || '',
    });
    const factory = el('select', { id: 'factory-presets', title: 'Factory presets', 'aria-label': 'Factory presets' });
    factory.append(option('', 'Factory presets…'));
    const groups = new Map();
    for (const p of factoryPresets()) {
      const category = p.category || 'Other';
      if (!groups.has(category)) groups.set(category, el('optgroup', { label: category }));
      groups.get(category).append(option(p.id, p.name || p.id));
    }
    for (const group of groups.values()) factory.append(group);
    factory.addEventListener('change', () => {
      loadFactoryPreset(factory.value);
      factory.value = '';
    });
    const user = el('select', { id: 'user-presets', title: 'User library', 'aria-label': 'User library' });
    user.append(option('', 'User presets…'));
    for (const p of libraryPresets()) user.append(option(p.name, p.name));
    user.addEventListener('change', () => {
      loadUserPreset(user.value);
      user.value = '';
    });
    box.append(
      name,
      button('Save', 'Save under this name in the user library', () => saveUserPreset(name.value), { id: 'save-preset' }),
      button('Delete', 'Remove the user preset of this name', () => deleteUserPreset(name.value.trim()), { id: 'delete-preset' }),
      factory, user,
      button('Export…', 'Write the preset to a file', exportPreset, { id: 'export' }),
      button('Import…', 'Read a preset file', importPreset, { id: 'import' }),
    );
  }

  // -- Rack
  function renderRack() {
    root.append(topBar());
    const main = el('main', { class: 'rack-main' });
    main.append(renderModuleList(), renderModulePanel(selectedModule()), renderSide());
    root.append(main);
    messageLine = el('footer', { class: 'message', id: 'message', role: 'status' });
    root.append(messageLine, cornerHandle());
  }

  function renderModuleList() {
    const panel = el('section', { class: 'modules', id: 'modules', 'aria-label': 'Modules' });
    panel.append(el('h2', { text: 'Modules' }));
    const list = el('ol', { class: 'module-list', id: 'module-list' });
    views.moduleRows = new Map();
    const modules = app.model ? app.model.modules : [];
    modules.forEach((module, index) => {
      const type = typeOf(module);
      const row = el('li', { class: 'module-row', draggable: true, dataset: { uuid: module.uuid, type: module.typeId } });
      if (module.uuid === app.selected) row.classList.add('selected');
      row.addEventListener('click', (event) => {
        if (event.target.closest('button, select')) return;
        // A band listen belongs to the module on show.
        if (app.listening && app.listening.uuid !== module.uuid) stopListening();
        app.selected = module.uuid;
        storeDocumentSoon();
        renderAll();
      });
      row.addEventListener('dragstart', (event) => {
        event.dataTransfer.setData('text/plain', module.uuid);
        event.dataTransfer.effectAllowed = 'move';
      });
      row.addEventListener('dragover', (event) => event.preventDefault());
      row.addEventListener('drop', (event) => {
        event.preventDefault();
        moveModule(event.dataTransfer.getData('text/plain'), index);
      });
      const meter = el('div', { class: 'mini-meter', title: 'Output peak and gain reduction' }, [el('div', { class: 'fill out' }), el('div', { class: 'fill gr' })]);
      const controls = el('div', { class: 'row-controls' }, [
        toggleButton('B', 'Bypass', module.bypass, () => toggleBypass(module.uuid), { class: 'bypass' }),
        button('▲', 'Move up', () => moveModule(module.uuid, index - 1), { class: 'up', disabled: index === 0 }),
        button('▼', 'Move down', () => moveModule(module.uuid, index + 1), { class: 'down', disabled: index === modules.length - 1 }),
        button('×', 'Remove', () => removeModule(module.uuid), { class: 'remove' }),
      ]);
      const label = el('div', { class: 'row-label' }, [
        el('span', { class: 'index', text: String(index + 1) }),
        el('span', { class: 'name', text: type ? type.displayName : module.typeId }),
        el('span', { class: 'type', text: module.typeId }),
      ]);
      row.append(label, meter, controls);
      if (hasGraph(app.model)) {
        const bus = el('select', { class: 'bus-select', title: 'Bus', 'aria-label': 'Bus' });
        for (const b of app.model.buses) bus.append(option(b.id, b.id, b.id === module.bus));
        // The page's copy of the rack is replaced by every description the
        // processor sends, so handlers look their module up afresh.
        bus.addEventListener('change', () => {
          const current = findModule(module.uuid);
          if (!current) return;
          current.bus = bus.value;
          commit();
        });
        controls.prepend(bus);
      }
      views.moduleRows.set(module.uuid, row);
      list.append(row);
    });
    if (!modules.length) list.append(el('li', { class: 'empty', text: 'No modules yet: add one below.' }));
    panel.append(list);
    const add = el('select', { id: 'add-type', 'aria-label': 'Module type' });
    for (const type of [...catalogue.values()].filter((t) => t.integrated).sort((a, b) => a.displayName.localeCompare(b.displayName)))
      add.append(option(type.typeId, type.displayName + ' · ' + type.typeId));
    panel.append(el('div', { class: 'add-row' }, [
      add,
      button('Add', 'Add the module after the selected one', () => addModule(add.value), { id: 'add-module' }),
      button('Browse…', 'Open the module browser', () => togglePalette(true), { id: 'palette-toggle' }),
    ]));
    return panel;
  }

  function renderPaletteButton() {
    const node = document.getElementById('palette-toggle');
    if (node) node.setAttribute('aria-pressed', app.paletteOpen ? 'true' : 'false');
  }

  // Parameter groups: ids with dots ("band.3.gain") group by their path.
  function groupsOf(type) {
    const groups = new Map();
    for (const d of type.parameters) {
      const dot = d.id.lastIndexOf('.');
      const key = dot > 0 ? d.id.slice(0, dot) : '';
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(d);
    }
    return groups;
  }

  function groupTitle(key) {
    if (!key) return 'Main';
    return key.split('.').map((part) => (/^\d+$/.test(part) ? part : part.charAt(0).toUpperCase() + part.slice(1))).join(' ');
  }

  function renderModulePanel(module) {
    const panel = el('section', { class: 'module-panel', id: 'module-panel', 'aria-label': 'Module' });
    views.parameters = new Map();
    views.panelUuid = module ? module.uuid : null;
    if (!module) {
      panel.append(el('p', { class: 'empty', text: app.model ? 'Add a module to edit it here.' : 'Nothing to edit.' }));
      return panel;
    }
    const type = typeOf(module);
    const header = el('div', { class: 'panel-header' }, [
      el('h2', { class: 'module-name', text: type.displayName }),
      el('span', { class: 'module-description', text: type.description, title: type.description }),
    ]);
    const actions = el('div', { class: 'panel-actions' });
    if (isRack) actions.append(toggleButton('Bypass', 'Bypass the module', module.bypass, () => toggleBypass(module.uuid), { id: 'panel-bypass' }));
    actions.append(
      button('Bind all', 'Bind every parameter to host automation', () => bindModule(module.uuid, true), { id: 'bind-all' }),
      button('Release all', 'Release the module\'s automation slots', () => bindModule(module.uuid, false), { id: 'release-all' }),
    );
    header.append(actions);
    panel.append(header);

    const body = el('div', { class: 'panel-body' });
    const grid = el('div', { class: 'parameters', id: 'parameters' });
    const groups = groupsOf(type);
    let count = 0;
    for (const [key, descriptors] of groups) {
      const section = el('details', { class: 'group', dataset: { group: key } });
      section.open = count < 2 || groups.size <= 6;
      count += 1;
      const summary = el('summary', { text: groupTitle(key) });
      section.append(summary);
      if (module.typeId === 'c-veskel' && /^band\.\d+$/.test(key)) {
        const band = Number(key.split('.')[1]);
        summary.append(toggleButton('Listen', 'Hear only this band', false, (event) => {
          event.preventDefault();
          listen(module.uuid, app.listening && app.listening.uuid === module.uuid && app.listening.band === band ? 0 : band);
        }, { class: 'listen', dataset: { band: String(band) } }));
      }
      const cells = el('div', { class: 'cells' });
      for (const d of descriptors) cells.append(parameterCell(module, d));
      section.append(cells);
      grid.append(section);
    }
    body.append(grid);
    if (isRack || app.expanded) body.append(renderScope(module));
    panel.append(body);
    if (module.typeId === 'c-shadel') panel.append(renderIrLibrary(module));
    return panel;
  }

  function parameterCell(module, d) {
    const uuid = module.uuid;
    const cell = el('div', { class: 'param', dataset: { param: d.id }, title: d.name + (d.defaultText ? ' (default ' + d.defaultText + ')' : '') });
    const name = el('label', { class: 'param-name', text: d.name });
    let control;
    if (V.isChoice(d) && d.choices.length > 0) {
      control = el('select', { class: 'control', 'aria-label': d.name, dataset: { kind: 'choice' } });
      const count = Math.max(1, d.steps);
      d.choices.forEach((choice, i) => { if (i < count) control.append(option(String(i), choice)); });
      control.addEventListener('change', () => {
        gestureBegin(uuid, d.id);
        setParameter(uuid, d, d.steps < 2 ? 0 : Number(control.value) / (d.steps - 1));
        gestureEnd(uuid, d.id);
      });
    } else if (V.isBoolean(d)) {
      control = el('button', { type: 'button', class: 'control switch', 'aria-label': d.name, dataset: { kind: 'toggle' } });
      control.addEventListener('click', () => {
        const on = (findModule(uuid)?.parameters[d.id] ?? 0) > 0.5;
        gestureBegin(uuid, d.id);
        setParameter(uuid, d, on ? 0 : 1);
        gestureEnd(uuid, d.id);
      });
    } else {
      const stepped = d.steps >= 2;
      control = el('input', {
        type: 'range', class: 'control', min: 0, max: stepped ? d.steps - 1 : 10000, step: 1, 'aria-label': d.name,
        dataset: { kind: 'range', resolution: String(stepped ? d.steps - 1 : 10000) },
      });
      const begin = () => gestureBegin(uuid, d.id);
      control.addEventListener('pointerdown', begin);
      control.addEventListener('keydown', begin);
      control.addEventListener('input', () => {
        gestureBegin(uuid, d.id);
        setParameter(uuid, d, Number(control.value) / Number(control.dataset.resolution));
      });
      control.addEventListener('change', () => gestureEnd(uuid, d.id));
      control.addEventListener('pointerup', () => gestureEnd(uuid, d.id));
      control.addEventListener('dblclick', () => setParameter(uuid, d, d.defaultNormalised));
    }
    const value = el('span', { class: 'param-value', title: 'Double-click to type a value' }, [
      el('span', { class: 'value-text' }), el('span', { class: 'unit', text: V.shownUnit(d) }),
    ]);
    value.addEventListener('dblclick', () => editValue(cell, module, d));
    const bind = button('A', 'Bind to host automation', () => toggleBinding(uuid, d.id), { class: 'bind' });
    cell.append(name, control, value, bind);
    views.parameters.set(d.id, { cell, control, text: value.firstChild, bind, descriptor: d });
    return cell;
  }

  // Typing a value in the host's own words ("-6 dB", "ON", a choice).
  function editValue(cell, module, d) {
    const current = findModule(module.uuid);
    const input = el('input', { type: 'text', class: 'value-entry', value: V.formatValue(d, current ? current.parameters[d.id] : d.defaultNormalised) });
    // Removing the field blurs it, which comes back here: only once.
    let finished = false;
    const done = (apply) => {
      if (finished) return;
      finished = true;
      if (apply) {
        gestureBegin(module.uuid, d.id);
        setParameter(module.uuid, d, V.parseText(d, input.value));
        gestureEnd(module.uuid, d.id);
      }
      input.remove();
    };
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') done(true);
      else if (event.key === 'Escape') done(false);
    });
    input.addEventListener('blur', () => done(false));
    cell.append(input);
    input.focus();
    input.select();
  }

  function refreshParameter(uuid, d) {
    if (views.panelUuid !== uuid) return;
    const view = views.parameters.get(d.id);
    const module = findModule(uuid);
    if (!view || !module) return;
    const v = module.parameters[d.id];
    view.text.textContent = V.formatValue(d, v);
    const { control } = view;
    if (control.dataset.kind === 'choice') {
      const index = d.steps < 2 ? 0 : Math.round(Math.fround(Math.fround(v) * Math.fround(d.steps - 1)));
      if (document.activeElement !== control || !app.gesture) control.value = String(index);
    } else if (control.dataset.kind === 'toggle') {
      const on = Math.fround(v) > 0.5;
      control.setAttribute('aria-pressed', on ? 'true' : 'false');
      control.textContent = V.formatValue(d, v);
    } else if (!(app.gesture && app.gesture.uuid === uuid && app.gesture.parameter === d.id)) {
      control.value = String(Math.round(v * Number(control.dataset.resolution)));
    }
  }

  function refreshValues() {
    const module = views.panelUuid ? findModule(views.panelUuid) : null;
    if (module) for (const d of typeOf(module).parameters) refreshParameter(module.uuid, d);
    for (const [uuid, row] of views.moduleRows || []) {
      const m = findModule(uuid);
      row.querySelector('.bypass')?.setAttribute('aria-pressed', m && m.bypass ? 'true' : 'false');
    }
    const panelBypass = document.getElementById('panel-bypass') || document.getElementById('module-bypass');
    if (panelBypass && module) panelBypass.setAttribute('aria-pressed', module.bypass ? 'true' : 'false');
    const name = document.getElementById('preset-name');
    if (name && document.activeElement !== name) name.value = app.model?.uiState?.name || '';
    refreshGraph();
  }

  function renderBindings() {
    const module = views.panelUuid ? findModule(views.panelUuid) : null;
    if (!module) return;
    for (const [id, view] of views.parameters) {
      const binding = bindingOf(module.uuid, id);
      view.bind.textContent = binding ? String(binding.slot) : 'A';
      view.bind.classList.toggle('bound', !!binding);
      view.bind.dataset.status = binding ? binding.status : 'free';
      view.bind.title = binding ? 'Host automation slot ' + binding.slot + ' (' + binding.status + '): click to release' : 'Bind to host automation';
    }
    const used = document.getElementById('automation-used');
    if (used) used.textContent = app.used + ' of ' + app.capacity + ' automation slots in use';
  }

  function renderListen() {
    for (const node of document.querySelectorAll('.listen')) {
      const on = app.listening && app.listening.uuid === views.panelUuid && String(app.listening.band) === node.dataset.band;
      node.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  function renderIrLibrary(module) {
    const box = el('div', { class: 'ir-library', id: 'ir-library' });
    const list = el('ul', { class: 'ir-list' });
    const refresh = async () => {
      const reply = await call({ op: 'shadel-ir-library' });
      clear(list);
      if (!reply.ok) return showMessage(reply.message, 'error');
      for (const ir of reply.irs || [])
        list.append(el('li', { text: ir.name + ' · ' + ir.channels + ' ch · ' + V.fixed(Number(ir.seconds) || 0, 2) + ' s', title: ir.sha256 }));
      if (!(reply.irs || []).length) list.append(el('li', { class: 'empty', text: 'The IR library is empty.' }));
    };
    const sha = module.resource && typeof module.resource.sha256 === 'string' ? module.resource.sha256 : '';
    box.append(
      el('span', { class: 'label', text: 'IR library' }), list,
      button('Import IR…', 'Add a WAV file to the IR library', async () => { showReply(await call({ op: 'shadel-ir-import' }), 'IR imported into the library.'); refresh(); }),
      button('Locate IR…', 'Find the file of the missing IR', async () => { showReply(await call({ op: 'shadel-ir-locate', sha256: sha }), 'IR located.'); refresh(); }, { disabled: !/^[0-9a-f]{64}$/.test(sha) }),
    );
    refresh();
    return box;
  }

  // -- Scope
  function renderScope(module) {
    const box = el('div', { class: 'scope', id: 'scope', dataset: { uuid: module.uuid, frame: '0' } });
    const canvas = el('canvas', { id: 'scope-canvas', 'aria-label': 'Spectrum and waveform of the module' });
    box.append(canvas);
    views.scope = { box, canvas, uuid: module.uuid };
    return box;
  }

  function drawScope(reply) {
    const view = views.scope;
    if (!view || !view.canvas.isConnected) return;
    const canvas = view.canvas;
    const width = Math.max(1, Math.round(canvas.clientWidth));
    const height = Math.max(1, Math.round(canvas.clientHeight));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const g = canvas.getContext('2d');
    g.fillStyle = '#0d0e10';
    g.fillRect(0, 0, width, height);
    const split = Math.round(height * 0.62);
    const line = (values, colour, top, bottom, min, max) => {
      if (!Array.isArray(values) || values.length < 2) return;
      g.strokeStyle = colour;
      g.beginPath();
      values.forEach((value, i) => {
        const x = (i / (values.length - 1)) * width;
        const t = Math.max(0, Math.min(1, (Number(value) - min) / (max - min)));
        const y = bottom - t * (bottom - top);
        if (i) g.lineTo(x, y); else g.moveTo(x, y);
      });
      g.stroke();
    };
    line(reply.pre, '#4f6d8c', 4, split - 4, -100, 0);
    line(reply.post, '#7fd0ff', 4, split - 4, -100, 0);
    const wave = (values, colour) => {
      if (!Array.isArray(values)) return;
      g.fillStyle = colour;
      const rows = values.length / 2;
      const mid = (split + height) / 2;
      const half = (height - split) / 2 - 2;
      for (let r = 0; r < rows; ++r) {
        const lo = Number(values[2 * r]) || 0;
        const hi = Number(values[2 * r + 1]) || 0;
        const x = (r / rows) * width;
        g.fillRect(x, mid - hi * half, Math.max(1, width / rows - 1), Math.max(1, (hi - lo) * half));
      }
    };
    wave(reply.waveIn, 'rgba(120,140,160,0.55)');
    wave(reply.waveOut, 'rgba(127,208,255,0.8)');
    app.scopeFrame += 1;
    view.box.dataset.frame = String(app.scopeFrame);
  }

  // -- Side panels (rack)
  function meterBar(id, label) {
    return el('div', { class: 'meter', id, dataset: { value: '' } }, [
      el('span', { class: 'meter-label', text: label }),
      el('div', { class: 'meter-track' }, [el('div', { class: 'meter-fill' })]),
      el('span', { class: 'meter-text', text: '−∞' }),
    ]);
  }

  function renderSide() {
    const side = el('aside', { class: 'side', id: 'side' });
    const meters = el('section', { class: 'panel meters', id: 'meters', dataset: { frame: '0' } }, [
      el('h2', { text: 'Levels' }),
      meterBar('meter-in-l', 'In L'), meterBar('meter-in-r', 'In R'),
      meterBar('meter-out-l', 'Out L'), meterBar('meter-out-r', 'Out R'),
      el('div', { class: 'facts', id: 'facts' }),
    ]);
    side.append(meters, renderMaster(), renderBuses(), renderSends(), renderMacros());
    return side;
  }

  function slider(min, max, step, value, onInput, label) {
    const input = el('input', { type: 'range', min, max, step, 'aria-label': label });
    input.value = String(value);
    input.addEventListener('input', () => onInput(Number(input.value)));
    return input;
  }

  function dbText(value) {
    return (value > 0 ? '+' : '') + V.fixed(value, 1) + ' dB';
  }

  function renderMaster() {
    const box = el('section', { class: 'panel master', id: 'master' }, [el('h2', { text: 'Rack' })]);
    if (!app.model) return box;
    const row = (label, key, min, max, step, fallback, text) => {
      const shown = el('span', { class: 'value-text' });
      const value = app.model[key] ?? fallback;
      shown.textContent = text(value);
      const input = slider(min, max, step, value, (v) => {
        ensureGraph();
        app.model[key] = v;
        shown.textContent = text(v);
        commit();
      }, label);
      box.append(el('div', { class: 'line', dataset: { key } }, [el('span', { class: 'line-label', text: label }), input, shown]));
    };
    row('Input', 'inputGainDb', -24, 24, 0.1, 0, dbText);
    row('Output', 'outputGainDb', -24, 24, 0.1, 0, dbText);
    row('Mix', 'outputMix', 0, 1, 0.01, 1, (v) => Math.round(v * 100) + ' %');
    row('Pan', 'outputPan', -1, 1, 0.01, 0, (v) => (v === 0 ? 'C' : (v < 0 ? 'L ' : 'R ') + Math.round(Math.abs(v) * 100)));
    return box;
  }

  function renderBuses() {
    const box = el('section', { class: 'panel buses', id: 'buses' }, [el('h2', { text: 'Buses' })]);
    views.busRows = new Map();
    const buses = app.model && hasGraph(app.model) ? app.model.buses : [{ id: 'main', gainDb: 0, balance: 0, mute: false, solo: false, bypass: false }];
    for (const bus of buses) {
      const shown = el('span', { class: 'value-text', text: dbText(bus.gainDb) });
      const fader = slider(-60, 6, 0.1, bus.gainDb, (v) => {
        ensureGraph();
        shown.textContent = dbText(v);
        setBusLevel(bus.id, v);
      }, 'Level of ' + bus.id);
      const flag = (text, key, title) => toggleButton(text, title, bus[key], () => {
        ensureGraph();
        const target = app.model.buses.find((b) => b.id === bus.id);
        target[key] = !target[key];
        commit();
        renderAll();
      });
      const row = el('div', { class: 'bus', dataset: { bus: bus.id } }, [
        el('span', { class: 'line-label', text: bus.id }), fader, shown,
        el('div', { class: 'mini-meter bus-meter' }, [el('div', { class: 'fill out' })]),
        el('div', { class: 'flags' }, [
          flag('M', 'mute', 'Mute'), flag('S', 'solo', 'Solo'), flag('B', 'bypass', 'Bypass'),
          bus.id === 'main' ? null : button('×', 'Remove the bus', () => removeBus(bus.id), { class: 'remove' }),
        ]),
      ]);
      views.busRows.set(bus.id, row);
      box.append(row);
    }
    box.append(button('Add bus', 'Add a bus', addBus, { id: 'add-bus', disabled: !app.model }));
    return box;
  }

  function sourceName(route) {
    if (route.source === 'module') {
      const index = app.model.modules.findIndex((m) => m.uuid === route.sourceId);
      return index < 0 ? 'removed module' : (index + 1) + ' ' + (typeOf(app.model.modules[index])?.displayName || '');
    }
    if (route.source === 'bus') return route.sourceId;
    return route.source === 'external' ? 'sidechain' : 'rack input';
  }

  function renderSends() {
    const box = el('section', { class: 'panel sends', id: 'sends' }, [el('h2', { text: 'Sends' })]);
    if (!app.model) return box;
    const routes = hasGraph(app.model) ? app.model.routes || [] : [];
    const list = el('div', { class: 'send-list' });
    for (const { id } of routes) {
      const route = app.model.routes.find((r) => r.id === id);
      const edit = (change) => {
        const current = (app.model.routes || []).find((r) => r.id === id);
        if (current) change(current);
      };
      const shown = el('span', { class: 'value-text', text: dbText(route.gainDb) });
      list.append(el('div', { class: 'send', dataset: { send: route.id } }, [
        el('span', { class: 'line-label', text: sourceName(route) + ' → ' + route.destination, title: route.id }),
        slider(-60, 6, 0.1, route.gainDb, (v) => { edit((r) => { r.gainDb = v; }); shown.textContent = dbText(v); commit(); }, 'Send level'),
        shown,
        el('div', { class: 'flags' }, [
          toggleButton('On', 'Enabled', route.enabled, () => { edit((r) => { r.enabled = !r.enabled; }); commit(); renderAll(); }),
          toggleButton('M', 'Muted', route.muted, () => { edit((r) => { r.muted = !r.muted; }); commit(); renderAll(); }),
          button('×', 'Remove the send', () => { app.model.routes = app.model.routes.filter((r) => r.id !== id); commit(); renderAll(); }, { class: 'remove' }),
        ]),
      ]));
    }
    if (!routes.length) list.append(el('p', { class: 'empty', text: 'No sends.' }));
    const source = el('select', { id: 'send-source', 'aria-label': 'Send source' });
    source.append(option('input', 'Rack input'));
    app.model.modules.forEach((m, i) => source.append(option('module:' + m.uuid, (i + 1) + ' ' + (typeOf(m)?.displayName || m.typeId))));
    for (const b of hasGraph(app.model) ? app.model.buses : []) source.append(option('bus:' + b.id, 'Bus ' + b.id));
    const destination = el('select', { id: 'send-destination', 'aria-label': 'Send destination' });
    for (const b of hasGraph(app.model) ? app.model.buses : [{ id: 'main' }]) destination.append(option(b.id, b.id));
    destination.append(option('output', 'output'));
    box.append(list, el('div', { class: 'add-row' }, [source, el('span', { text: '→' }), destination,
      button('Add', 'Add the send', () => addSend(source.value, destination.value), { id: 'add-send' })]));
    return box;
  }

  function renderMacros() {
    const box = el('section', { class: 'panel macros', id: 'macros' }, [el('h2', { text: 'Macros' })]);
    app.macros.forEach((macro, index) => {
      const shown = el('span', { class: 'value-text', text: Math.round(macro.value * 100) + ' %' });
      box.append(el('div', { class: 'line', dataset: { macro: String(index) } }, [
        el('span', { class: 'line-label', text: macro.name || 'Macro ' + (index + 1), title: macro.bindings + ' bindings' }),
        slider(0, 1, 0.001, macro.value, (v) => { shown.textContent = Math.round(v * 100) + ' %'; setMacro(index, v); }, 'Macro ' + (index + 1)),
        shown,
      ]));
    });
    box.append(el('p', { class: 'automation-used', id: 'automation-used' }));
    return box;
  }

  function refreshGraph() {
    if (!app.model || !hasGraph(app.model)) return;
    for (const bus of app.model.buses) {
      const row = views.busRows && views.busRows.get(bus.id);
      if (!row) continue;
      const fader = row.querySelector('input[type=range]');
      if (fader && document.activeElement !== fader) fader.value = String(bus.gainDb);
      row.querySelector('.value-text').textContent = dbText(bus.gainDb);
    }
  }

  // -- Single module
  function renderIndividual() {
    root.append(topBar());
    const module = soleModule();
    const body = el('main', { class: 'individual-main' });
    if (app.expanded) {
      body.append(el('div', { class: 'strip-meters', id: 'meters', dataset: { frame: '0' } }, [
        meterBar('meter-in-l', 'In L'), meterBar('meter-in-r', 'In R'), meterBar('meter-out-l', 'Out L'), meterBar('meter-out-r', 'Out R'),
        meterBar('meter-gr', 'GR'), el('div', { class: 'facts', id: 'facts' }),
      ]));
    } else {
      body.append(el('div', { class: 'strip-meters compact', id: 'meters', dataset: { frame: '0' } }, [
        meterBar('meter-out-l', 'L'), meterBar('meter-out-r', 'R'), meterBar('meter-gr', 'GR'),
      ]));
    }
    body.append(renderModulePanel(module));
    root.append(body);
    messageLine = el('footer', { class: 'message', id: 'message', role: 'status' });
    root.append(messageLine);
  }

  // ---- Meters ------------------------------------------------------------

  function toDb(linear) {
    return linear > 0 ? 20 * Math.log10(linear) : -Infinity;
  }

  function setMeter(id, db, text) {
    const node = document.getElementById(id);
    if (!node) return;
    const t = Number.isFinite(db) ? Math.max(0, Math.min(1, (db + 60) / 66)) : 0;
    node.querySelector('.meter-fill').style.width = (t * 100).toFixed(1) + '%';
    node.querySelector('.meter-text').textContent = text !== undefined ? text : Number.isFinite(db) ? V.fixed(db, 1) : '−∞';
    node.dataset.value = Number.isFinite(db) ? String(db) : '-inf';
  }

  function applyMeters(reply) {
    app.lastMeters = reply;
    const inputs = reply.inputChannelPeaks || [];
    const outputs = reply.outputChannelPeaks || [];
    setMeter('meter-in-l', toDb(inputs[0] || 0));
    setMeter('meter-in-r', toDb(inputs[1] ?? inputs[0] ?? 0));
    setMeter('meter-out-l', toDb(outputs[0] || 0));
    setMeter('meter-out-r', toDb(outputs[1] ?? outputs[0] ?? 0));
    const modules = Array.isArray(reply.modules) ? reply.modules : [];
    for (const entry of modules) {
      const row = views.moduleRows && views.moduleRows.get(entry.uuid);
      if (row) {
        const out = toDb(Number(entry.outputPeak) || 0);
        row.querySelector('.fill.out').style.width = (Number.isFinite(out) ? Math.max(0, Math.min(1, (out + 60) / 66)) * 100 : 0).toFixed(1) + '%';
        row.querySelector('.fill.gr').style.width = (Math.min(1, Math.abs(Number(entry.gainReductionDb) || 0) / 20) * 100).toFixed(1) + '%';
      }
      if (entry.uuid === views.panelUuid) {
        const gr = Math.abs(Number(entry.gainReductionDb) || 0);
        setMeter('meter-gr', -60 + (gr / 20) * 66, V.fixed(gr, 1));
      }
    }
    for (const [id, peaks] of Object.entries(reply.busPeaks || {})) {
      const row = views.busRows && views.busRows.get(id);
      if (!row || !Array.isArray(peaks)) continue;
      const db = toDb(Math.max(0, ...peaks.map(Number).filter(Number.isFinite)));
      row.querySelector('.fill.out').style.width = (Number.isFinite(db) ? Math.max(0, Math.min(1, (db + 60) / 66)) * 100 : 0).toFixed(1) + '%';
    }
    const facts = document.getElementById('facts');
    if (facts) {
      const parts = [];
      parts.push((reply.latencySamples || 0) + ' smp latency');
      if (typeof reply.tempoBpm === 'number') parts.push(V.fixed(reply.tempoBpm, 1) + ' BPM');
      if (reply.globalBypass || reply.forcedBypass) parts.push('bypassed');
      facts.textContent = parts.join(' · ');
    }
    const status = views.status;
    if (status) {
      status.textContent = reply.ready ? (reply.forcedBypass || reply.globalBypass ? 'Bypassed' : 'Playing') : 'Not playing';
      status.dataset.kind = reply.ready && !(reply.forcedBypass || reply.globalBypass) ? 'ok' : 'warn';
    }
    if (Array.isArray(reply.macros) && isRack)
      reply.macros.forEach((m, i) => {
        const row = document.querySelector('[data-macro="' + i + '"]');
        if (!row) return;
        const input = row.querySelector('input');
        if (document.activeElement !== input) {
          input.value = String(m.value);
          row.querySelector('.value-text').textContent = Math.round(m.value * 100) + ' %';
        }
      });
    app.meterFrame += 1;
    const meters = document.getElementById('meters');
    if (meters) meters.dataset.frame = String(app.meterFrame);
  }

  async function meterLoop() {
    for (;;) {
      const reply = await call({ op: 'meters' });
      if (reply.ok) {
        applyMeters(reply);
        if (typeof reply.stateRevision === 'number' && reply.stateRevision !== app.stateRevision && !app.applying) reloadSession();
        else if (typeof reply.automationRevision === 'number' && reply.automationRevision !== app.automationRevision) {
          app.automationRevision = reply.automationRevision;
          loadAutomation().then(renderBindings);
        }
      }
      await new Promise((resolve) => setTimeout(resolve, meterPeriodMs));
    }
  }

  async function scopeLoop() {
    for (;;) {
      const view = views.scope;
      if (view && view.canvas.isConnected && !document.hidden) {
        const reply = await call({ op: 'module-scope', uuid: view.uuid });
        if (reply.ok) drawScope(reply);
      }
      await new Promise((resolve) => setTimeout(resolve, scopePeriodMs));
    }
  }

  window.addEventListener('pagehide', () => {
    if (app.listening) call({ op: 'module-query', uuid: app.listening.uuid, query: { op: 'band-listen', band: 0 } });
  });

  window.addEventListener('resize', () => {
    if (views.scope) drawScope({});
  });

  // ---- Start -----------------------------------------------------------

  async function start() {
    await loadState();
    await Promise.all([loadAutomation(), loadMacros(), loadPresets()]);
    if (!isRack && app.expanded) await call({ op: 'individual-view', expanded: true });
    renderAll();
    meterLoop();
    scopeLoop();
  }

  start();
})();
