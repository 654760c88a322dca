// Reports what a page of the application may do: call a plugin command the permission table
// refuses, call an admitted one, and whether the inline script above it ran.
(async () => {
  const results = { inlineRan: window.inlineRan === true };
  try { await glimmerbox.invoke('plugin:window|show', {}); results.show = 'resolved'; }
  catch (e) { results.show = String(e); }
  try { results.version = await glimmerbox.invoke('plugin:app|version', {}); }
  catch (e) { results.version = String(e); }
  await glimmerbox.emit('probe', results);
})();
