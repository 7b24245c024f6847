// Fixture page for the window test: calls a program command through the
// bridge, holds close requests, and reports what happened in the title area.
const root = document.getElementById('root');
const line = (text, cls) => {
  const p = document.createElement('p');
  p.textContent = text;
  if (cls) p.className = cls;
  p.dataset.line = text;
  root.appendChild(p);
  if (window.__QIRV_BRIDGE__) window.__QIRV_BRIDGE__.invoke('report', { text });
};
line('fixture page loaded');
const bridge = window.__QIRV_BRIDGE__;
if (!bridge) {
  line('no bridge', 'bad');
} else {
  bridge.invoke('echo', { text: 'hello' }).then(
    (v) => line(`echo: ${JSON.stringify(v)}`, 'ok'),
    (e) => line(`echo failed: ${e}`, 'bad'));
  bridge.invoke('plugin:window|close', {}).then(
    () => line('window close allowed', 'bad'),
    (e) => line(`refused: ${e}`, 'ok'));
  let closes = 0;
  bridge.listen('close-requested', (ev) => {
    closes += 1;
    line(`close requested ${closes}`);
    if (closes === 1) ev.preventDefault();
  }).then(() => line('listening for close'));
  // A frame of another origin must not reach the program.
  const frame = document.createElement('iframe');
  frame.srcdoc = '<script>const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qirv;' +
    'if (h) h.postMessage(JSON.stringify({token: "guess", cmd: "echo", args: {text: "from frame"}}))' +
    '.then(() => parent.postMessage("frame call answered", "*"), (e) => parent.postMessage("frame refused: " + e, "*"));' +
    'else parent.postMessage("frame has no channel", "*");<\/script>';
  window.addEventListener('message', (e) => line(String(e.data)));
  document.body.appendChild(frame);
}
