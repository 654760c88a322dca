// The crash-report client inside the application's own pages. It builds a report for every
// uncaught error and unhandled promise rejection of the page, and a breadcrumb for every
// console warning and error, and hands them to the process's client through the bridge
// ("plugin:sentry|envelope", "plugin:sentry|breadcrumb"). The page never talks to the service:
// the native client scrubs what it forwards (home folders, secrets, the storage error it
// drops) and sends it, so pages and the native side share one scrub and one queue.
//
// Limits, so a page stuck in a failing loop cannot flood the bridge or the service: at most 10
// reports and 100 breadcrumbs a minute per page; texts cut to 16 KiB as the native side cuts
// them; at most 50 stack frames; addresses lose their query and fragment, which may carry
// what the user typed.

#include <string>
#include <string_view>

#include "glimmerbox/app/crash_reports.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {
namespace {

// "__RELEASE__" is replaced by the release's JSON string.
constexpr std::string_view kCrashPageScript = R"JS((() => {
  const bridge = window.glimmerbox;
  if (!bridge || window.__glimmerbox_crash_reports) return;
  Object.defineProperty(window, '__glimmerbox_crash_reports', { value: true });
  const release = __RELEASE__;
  const sdk = { name: 'glimmerbox.webview', version: release };
  const maxText = 16384;
  const maxFrames = 50;
  const budget = (limit) => {
    let start = 0;
    let used = 0;
    return () => {
      const now = Date.now();
      if (now - start >= 60000 || now < start) { start = now; used = 0; }
      if (used >= limit) return false;
      used += 1;
      return true;
    };
  };
  const reportBudget = budget(10);
  const crumbBudget = budget(100);
  const cut = (value) => {
    let text = typeof value === 'string' ? value : String(value);
    if (text.length > maxText) {
      text = text.slice(0, maxText);
      const last = text.charCodeAt(text.length - 1);
      if (last >= 0xd800 && last <= 0xdbff) text = text.slice(0, -1);
    }
    return text;
  };
  const describe = (value) => {
    if (typeof value === 'string') return cut(value);
    if (value instanceof Error) return cut(value.name + ': ' + value.message);
    try { return cut(JSON.stringify(value) ?? String(value)); } catch (e) { return cut(String(value)); }
  };
  const bare = (url) => String(url || '').split(/[?#]/)[0];
  const eventId = () => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  };
  // WebKit writes "fn@url:line:col" (fn may be empty); V8 "    at fn (url:line:col)".
  const frames = (stack) => {
    const out = [];
    for (const line of String(stack || '').split('\n').slice(0, maxFrames)) {
      const m = /^\s*at (?:(.*?) \()?(.*?):(\d+):(\d+)\)?\s*$/.exec(line) || /^(.*?)@(.*?):(\d+):(\d+)\s*$/.exec(line);
      if (!m) continue;
      out.push({ function: cut(m[1] || '?'), filename: bare(m[2]), lineno: Number(m[3]), colno: Number(m[4]), in_app: true });
    }
    return out.reverse();
  };
  const exception = (type, value, stack, mechanism, fallback) => {
    const entry = { type: cut(type || 'Error'), value: cut(value), mechanism: { type: mechanism, handled: false } };
    let list = frames(stack);
    if (list.length === 0 && fallback && fallback.filename) {
      list = [{ function: '?', filename: bare(fallback.filename), lineno: fallback.lineno, colno: fallback.colno, in_app: true }];
    }
    if (list.length > 0) entry.stacktrace = { frames: list };
    return entry;
  };
  const report = (entry) => {
    if (!reportBudget()) return;
    const id = eventId();
    const event = {
      event_id: id,
      timestamp: Date.now() / 1000,
      platform: 'javascript',
      level: 'error',
      release,
      environment: 'production',
      sdk,
      request: { url: bare(location.href) },
      exception: { values: [entry] },
    };
    const payload = JSON.stringify(event);
    const length = new TextEncoder().encode(payload).length;
    const envelope = JSON.stringify({ event_id: id, sent_at: new Date().toISOString(), sdk }) + '\n' +
      JSON.stringify({ type: 'event', length }) + '\n' + payload + '\n';
    bridge.invoke('plugin:sentry|envelope', { envelope }).catch(() => {});
  };
  window.addEventListener('error', (e) => {
    try {
      const error = e.error;
      const isError = error !== null && typeof error === 'object';
      report(exception(isError ? error.name : 'Error', isError && error.message !== undefined ? error.message : e.message,
        isError ? error.stack : '', 'onerror', { filename: e.filename, lineno: e.lineno, colno: e.colno }));
    } catch (ignored) { /* reporting must never raise another error */ }
  });
  window.addEventListener('unhandledrejection', (e) => {
    try {
      const reason = e.reason;
      const isError = reason !== null && typeof reason === 'object' && 'message' in reason;
      report(isError
        ? exception(reason.name, reason.message, reason.stack, 'onunhandledrejection')
        : exception('UnhandledRejection', 'Non-Error promise rejection captured with value: ' + describe(reason), '',
          'onunhandledrejection'));
    } catch (ignored) { /* as above */ }
  });
  for (const [method, level] of [['warn', 'warning'], ['error', 'error']]) {
    const original = console[method];
    if (typeof original !== 'function') continue;
    console[method] = function (...args) {
      try {
        if (crumbBudget()) {
          const message = cut(args.map(describe).join(' '));
          bridge.invoke('plugin:sentry|breadcrumb', { breadcrumb: { category: 'console', message, level } }).catch(() => {});
        }
      } catch (ignored) { /* as above */ }
      return original.apply(this, args);
    };
  }
})();
)JS";

}  // namespace

std::string crash_report_page_script(std::string_view release) {
  std::string script(kCrashPageScript);
  constexpr std::string_view kMarker = "__RELEASE__";
  script.replace(script.find(kMarker), kMarker.size(), base::dump_json(nlohmann::ordered_json(std::string(release))));
  return script;
}

}  // namespace glimmerbox::app
