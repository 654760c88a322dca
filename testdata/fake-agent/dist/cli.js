#!/usr/bin/env node
'use strict';
// Fake coding agent: see ../README.md for its modes and switches.
const fs = require('fs');
const path = require('path');
const childProcess = require('child_process');

const args = process.argv.slice(2);
function option(name) {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : undefined;
}

let config = {};
try {
  config = JSON.parse(fs.readFileSync(path.join(process.cwd(), 'fake-pi.json'), 'utf8'));
} catch (e) {
  config = {};
}

const eol = config.crlf ? '\r\n' : '\n';
function writeSync(fd, data) {
  let buffer = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
  while (buffer.length > 0) {
    try {
      const n = fs.writeSync(fd, buffer);
      buffer = buffer.subarray(n);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}
function line(value) { writeSync(1, (typeof value === 'string' ? value : JSON.stringify(value)) + eol); }
function sleep(ms) { if (ms > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms); }

if (config.dump) {
  fs.writeFileSync(config.dump, JSON.stringify({ argv: args, cwd: process.cwd(), env: process.env, pid: process.pid }));
}
if (config.exitAtStart !== undefined) process.exit(config.exitAtStart);
if (config.stderrBytes) writeSync(2, Buffer.alloc(config.stderrBytes, 'e'));
if (config.grandchildPidFile) {
  const grandchild = childProcess.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  fs.writeFileSync(config.grandchildPidFile, String(grandchild.pid));
  grandchild.unref();
}

const mode = option('--mode');
const prompt = option('-p');

function finish() {
  if (config.stderr) writeSync(2, config.stderr + '\n');
  if (config.hang) {
    setInterval(() => {}, 1000);
    return;
  }
  process.exit(config.exitCode || 0);
}

// Requests to the local API named in the prompt, each with the run's own token (from the
// permission file) unless it names another; their answers go to `requestsFile`.
async function sendRequests() {
  const match = /Glimmerbox API: (\S+)/.exec(prompt || '');
  const base = match ? match[1].replace('//localhost', '//127.0.0.1') : '';
  let own = '';
  try {
    own = JSON.parse(fs.readFileSync('.glimmerbox-permissions.json', 'utf8')).pipe_token || '';
  } catch (e) {
    own = '';
  }
  const results = [];
  for (const r of config.requests) {
    const token = r.token === undefined ? own : r.token;
    if (r.authorization) {
      results.push(await rawRequest(base, r, r.authorization.map((v) => v.replace('{token}', own))));
      continue;
    }
    const headers = {};
    if (token) headers.authorization = 'Bearer ' + token;
    if (r.body !== undefined) headers['content-type'] = 'application/json';
    try {
      const res = await fetch(base + r.path, {
        method: r.method || 'GET',
        headers,
        body: r.body === undefined ? undefined : JSON.stringify(r.body),
      });
      results.push({ status: res.status, body: await res.text() });
    } catch (e) {
      results.push({ status: 0, body: String(e) });
    }
  }
  fs.writeFileSync(config.requestsFile, JSON.stringify(results));
}

// A request with every value of `authorizations` as an Authorization header line of its own
// (fetch would join them into one).
function rawRequest(base, r, authorizations) {
  const http = require('http');
  return new Promise((resolve) => {
    const req = http.request(base + r.path, { method: r.method || 'GET' }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', (e) => resolve({ status: 0, body: String(e) }));
    req.setHeader('authorization', authorizations);
    if (r.body !== undefined) req.setHeader('content-type', 'application/json');
    req.end(r.body === undefined ? undefined : JSON.stringify(r.body));
  });
}

function jsonMode() {
  const events = [
    { type: 'agent_start' },
    { type: 'message_update', assistantMessageEvent: { type: 'thinking_delta', delta: 'hm' } },
    { type: 'message_update', assistantMessageEvent: { type: 'toolcall_delta', delta: '{' } },
  ];
  const message = { role: 'assistant', content: [{ type: 'text', text: 'echo: ' + prompt }] };
  if (config.modelError !== undefined) {
    message.stopReason = 'error';
    message.errorMessage = config.modelError;
  } else {
    message.stopReason = 'stop';
  }
  events.push({ type: 'message_end', message });
  events.push({ type: 'agent_end' });
  events.forEach((event, i) => {
    sleep(config.slowMs || 0);
    const text = JSON.stringify(event);
    if (i === events.length - 1 && config.noFinalNewline) writeSync(1, text); else line(text);
  });
  finish();
}

if (mode === 'json') {
  if (config.requests) sendRequests().then(jsonMode); else jsonMode();
} else if (mode === 'rpc') {
  // Output goes through the stream with its back-pressure, as a real agent writes: a reader that
  // falls behind makes the writer wait instead of spinning on a full pipe.
  function emit(data) {
    return new Promise((resolve) => {
      if (process.stdout.write(data)) resolve(); else process.stdout.once('drain', resolve);
    });
  }
  function emitLine(value) { return emit((typeof value === 'string' ? value : JSON.stringify(value)) + eol); }
  function pause(ms) { return ms > 0 ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve(); }
  let queue = Promise.resolve();
  let buffered = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    buffered += chunk;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      const text = buffered.slice(0, at);
      buffered = buffered.slice(at + 1);
      if (config.commandsFile) fs.appendFileSync(config.commandsFile, text + '\n');
      let command;
      try { command = JSON.parse(text); } catch (e) { command = null; }
      // Commands are answered one after the other, in the order they came.
      queue = queue.then(() => (command ? handle(command) : emitLine({ type: 'response', success: false, error: 'bad json' })));
    }
  });
  process.stdin.on('end', () => queue.then(() => process.exit(0)));
  emitLine({ type: 'ready', pid: process.pid });
  // The chat's answer: `reply` streamed as text deltas of `replyChunk` characters (after one
  // tool call), then agent_end. A prompt holding `hangOn` stops after the first delta and never
  // ends, so a test can kill the agent mid-answer.
  async function chatReply(command) {
    const text = config.reply.split('{prompt}').join(command.message);
    const size = config.replyChunk || 16;
    await emitLine({ type: 'response', id: command.id, command: 'prompt', success: true });
    await emitLine({ type: 'agent_start' });
    await emitLine({ type: 'tool_execution_start', toolCallId: 'tool-1', toolName: 'bash', args: { command: 'curl localhost:3030/search?q=today' } });
    await emitLine({ type: 'tool_execution_end', toolCallId: 'tool-1', result: { content: [{ type: 'text', text: '{"data":[]}' }] }, isError: false });
    for (let at = 0; at < text.length; at += size) {
      await pause(config.slowMs || 0);
      await emitLine({ type: 'message_update', sentAtUs: Math.round((performance.timeOrigin + performance.now()) * 1000),
        assistantMessageEvent: { type: 'text_delta', delta: text.slice(at, at + size) } });
      if (config.hangOn && command.message.includes(config.hangOn)) return new Promise(() => {});
    }
    await emitLine({ type: 'agent_end', messages: [{ role: 'assistant', stopReason: 'stop', content: [{ type: 'text', text }] }] });
  }
  async function handle(command) {
    if (command.type === 'prompt' && config.reply !== undefined) return chatReply(command);
    if (command.type === 'prompt') {
      const count = config.lines || 2;
      const pad = config.lineBytes ? 'x'.repeat(Math.max(0, config.lineBytes - 80)) : '';
      for (let i = 0; i < count; ++i) {
        await pause(config.slowMs || 0);
        await emitLine({ type: 'message_update', seq: i, sentAtUs: Math.round((performance.timeOrigin + performance.now()) * 1000), text: 'echo: ' + command.message, pad });
      }
      if (config.piError !== undefined) await emitLine({ type: 'pi_error', payload: config.piError });
      if (config.deepLine) await emit('['.repeat(config.deepLine) + ']'.repeat(config.deepLine) + eol);
      if (config.invalidUtf8) await emit(Buffer.concat([Buffer.from('bad \xff\xfe bytes', 'latin1'), Buffer.from(eol)]));
    }
    if (!config.noReply) await emitLine({ type: 'response', id: command.id, command: command.type, success: true });
  }
} else {
  sleep(config.slowMs || 0);
  const text = 'echo: ' + prompt;
  if (config.noFinalNewline) writeSync(1, text); else line(text);
  finish();
}
