// The page until the front end arrives: it asks the native side for the
// processor's state and shows the reply.
(function () {
  'use strict';
  const shown = document.getElementById('reply');
  if (typeof window.orvikHost !== 'function') {
    shown.textContent = 'No native function: the page is not in the editor.';
    return;
  }
  const data = window.ORVIK_NATIVE.initialisationData;
  document.getElementById('title').textContent =
    (data.orvikSideBrowser ? 'C-Pellory rack' : 'Module') + ' · ' + data.orvikHost;
  window.orvikHost({ op: 'state' }).then((reply) => {
    window.ORVIK_STATE_REPLY = reply;
    shown.textContent = JSON.stringify(reply, null, 1);
  }, (error) => {
    shown.textContent = 'The native call failed: ' + error;
  });
})();
