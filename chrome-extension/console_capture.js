// Keeps the page's recent console messages and uncaught errors where the
// extension's console tool can read them.
(() => {
  if (window.__ksConsole) return;
  const kept = [];
  window.__ksConsole = kept;
  const keep = (level, args) => {
    let text;
    try {
      text = args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' ');
    } catch (e) {
      text = String(args[0]);
    }
    kept.push({ level, text });
    if (kept.length > 200) kept.shift();
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    console[level] = function (...args) {
      keep(level, args);
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (e) => keep('error', [String(e.message)]));
  window.addEventListener('unhandledrejection', (e) => keep('error', ['Unhandled rejection: ' + String(e.reason)]));
})();
