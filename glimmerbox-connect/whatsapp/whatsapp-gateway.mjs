// The WhatsApp gateway: links the user's WhatsApp account as a linked device and offers it to
// pipes over a small HTTP interface on the loopback address. The engine writes this file into
// its data folder and runs it under Node.js; it reads the event lines this program writes on
// standard output, one JSON object a line:
//   {"type":"http","port":N}                 once the HTTP interface listens
//   {"type":"qr","data":"..."}               a new pairing code
//   {"type":"connected","name":..,"phone":..} the account is online
//   {"type":"disconnected","reason":"..."}   "logged_out" (then exit 0) or "reconnecting (code N)"
//   {"type":"error","message":"..."}         a start of the connection failed (then exit 1)
//   {"type":"history-sync","contacts":N,"chats":N}
// Nothing else goes to standard output, and nothing of ours to standard error.
//
// Every HTTP request must carry "Authorization: Bearer <WHATSAPP_GATEWAY_TOKEN>": any local
// program, web pages in a browser included, can reach a loopback port, and /send speaks for
// the user. The token is new for every run of the gateway.

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import makeWASocket, { useMultiFileAuthState, fetchLatestBaileysVersion, DisconnectReason } from '@whiskeysockets/baileys';
import pino from 'pino';

const SESSION_DIR = process.env.WHATSAPP_SESSION_DIR || path.join(os.homedir(), '.glimmerbox', 'whatsapp-session');
const HTTP_PORT = parseInt(process.env.WHATSAPP_HTTP_PORT || '3035', 10);
const TOKEN = process.env.WHATSAPP_GATEWAY_TOKEN || '';
const MAX_MESSAGES_PER_CHAT = 200;
const USER_SERVER = '@s.whatsapp.net';

const contactStore = new Map(); // id -> contact record, as delivered
const chatStore = new Map(); // id -> { updatedAt }
const messageStore = new Map(); // chat id -> message records, oldest first
let sock = null;

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function fail(message) {
  emit({ type: 'error', message: String(message) });
  process.exit(1);
}

// ---- parent watch --------------------------------------------------------------------------

process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
const parentPid = process.ppid;
if (parentPid && parentPid !== 1) {
  setInterval(() => {
    try {
      process.kill(parentPid, 0);
    } catch {
      process.exit(0);
    }
  }, 5000).unref();
}

// ---- stores --------------------------------------------------------------------------------

function contactName(jid) {
  const c = contactStore.get(jid);
  if (!c) return null;
  return c.name || c.notify || c.verifiedName || null;
}

function idPart(jid) {
  return String(jid).split('@')[0];
}

function toJid(value) {
  const text = String(value);
  if (text.includes('@')) return text;
  return text.replace(/[^0-9]/g, '') + USER_SERVER;
}

function mergeContact(contact) {
  if (!contact || !contact.id) return;
  contactStore.set(contact.id, { ...(contactStore.get(contact.id) || {}), ...contact });
}

function seconds(value) {
  if (value === undefined || value === null) return Math.floor(Date.now() / 1000);
  const n = typeof value === 'number' ? value : Number(value.toString());
  return Number.isFinite(n) ? n : Math.floor(Date.now() / 1000);
}

function messageRecord(msg, jid) {
  const m = msg.message;
  const text =
    [m.conversation, m.extendedTextMessage?.text, m.imageMessage?.caption, m.videoMessage?.caption].find(
      (t) => typeof t === 'string' && t.length > 0,
    ) ?? null;
  const kinds = [
    ['imageMessage', 'image'],
    ['videoMessage', 'video'],
    ['audioMessage', 'audio'],
    ['documentMessage', 'document'],
    ['stickerMessage', 'sticker'],
  ];
  const mediaType = kinds.find(([key]) => m[key])?.[1] ?? null;
  const fromMe = Boolean(msg.key?.fromMe);
  return {
    id: String(msg.key?.id ?? ''),
    fromMe,
    from: fromMe ? 'me' : contactName(jid) || idPart(jid),
    text,
    mediaType,
    timestamp: seconds(msg.messageTimestamp),
    pushName: msg.pushName ?? null,
  };
}

function storeMessage(msg) {
  if (!msg || !msg.message) return;
  const jid = msg.key?.remoteJid;
  if (!jid || jid === 'status@broadcast') return;
  const record = messageRecord(msg, jid);
  const list = messageStore.get(jid) || [];
  list.push(record);
  if (list.length > MAX_MESSAGES_PER_CHAT) list.splice(0, list.length - MAX_MESSAGES_PER_CHAT);
  messageStore.set(jid, list);
  const chat = chatStore.get(jid) || { updatedAt: 0 };
  chat.updatedAt = record.timestamp;
  chatStore.set(jid, chat);
}

// ---- connection ----------------------------------------------------------------------------

async function startConnection() {
  const { state, saveCreds } = await useMultiFileAuthState(SESSION_DIR);
  const { version } = await fetchLatestBaileysVersion();
  const socket = makeWASocket({ version, auth: state, printQRInTerminal: false, logger: pino({ level: 'silent' }) });
  sock = socket;
  socket.ev.on('creds.update', saveCreds);
  socket.ev.on('messaging-history.set', (history) => {
    for (const contact of history.contacts || []) mergeContact(contact);
    for (const chat of history.chats || []) {
      if (!chat || !chat.id) continue;
      const record = chatStore.get(chat.id) || { updatedAt: 0 };
      const at = chat.conversationTimestamp ? seconds(chat.conversationTimestamp) : 0;
      if (at > record.updatedAt) record.updatedAt = at;
      chatStore.set(chat.id, record);
    }
    for (const batch of history.messages || []) {
      if (batch && Array.isArray(batch.messages)) batch.messages.forEach(storeMessage);
      else storeMessage(batch);
    }
    emit({ type: 'history-sync', contacts: contactStore.size, chats: chatStore.size });
  });
  socket.ev.on('contacts.update', (contacts) => (contacts || []).forEach(mergeContact));
  socket.ev.on('contacts.upsert', (contacts) => (contacts || []).forEach(mergeContact));
  socket.ev.on('messages.upsert', (upsert) => (upsert?.messages || []).forEach(storeMessage));
  socket.ev.on('connection.update', (update) => {
    if (update.qr) emit({ type: 'qr', data: update.qr });
    if (update.connection === 'open') {
      const user = socket.user || {};
      const phone = user.id ? String(user.id).split(':')[0] : 'unknown';
      emit({ type: 'connected', name: user.name || 'unknown', phone });
    }
    if (update.connection === 'close') {
      const code = update.lastDisconnect?.error?.output?.statusCode;
      if (code === DisconnectReason.loggedOut) {
        emit({ type: 'disconnected', reason: 'logged_out' });
        process.exit(0);
      }
      emit({ type: 'disconnected', reason: `reconnecting (code ${code})` });
      if (sock === socket) sock = null;
      setTimeout(() => startConnection().catch((e) => fail(e?.message ?? e)), 3000);
    }
  });
}

// ---- HTTP interface ------------------------------------------------------------------------

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function authorised(req) {
  const header = req.headers['authorization'] || '';
  const expected = Buffer.from('Bearer ' + TOKEN);
  const given = Buffer.from(header);
  return TOKEN.length > 0 && given.length === expected.length && crypto.timingSafeEqual(given, expected);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > 1 << 20) {
        reject(new Error('request body too large'));
        req.destroy();
      } else chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function handle(req, res) {
  if (!authorised(req)) return reply(res, 401, { error: 'unauthorized' });
  const url = new URL(req.url, 'http://127.0.0.1');
  const route = `${req.method} ${url.pathname}`;
  if (route === 'POST /send') {
    const body = JSON.parse(await readBody(req));
    if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Error('the body is not a JSON object');
    if (!body.to || !body.text) return reply(res, 400, { error: "missing 'to' or 'text'" });
    if (!sock) return reply(res, 503, { error: 'whatsapp not connected' });
    const jid = toJid(body.to);
    await sock.sendMessage(jid, { text: String(body.text) });
    return reply(res, 200, { success: true, to: jid });
  }
  if (route === 'GET /contacts') {
    if (!sock) return reply(res, 503, { error: 'whatsapp not connected' });
    const contacts = [...contactStore.values()]
      .filter((c) => String(c.id).endsWith(USER_SERVER))
      .map((c) => {
        const phone = '+' + idPart(c.id);
        return { id: c.id, name: c.name || c.notify || c.verifiedName || phone, phone };
      });
    contacts.sort((a, b) => a.name.localeCompare(b.name));
    return reply(res, 200, contacts);
  }
  if (route === 'GET /chats') {
    if (!sock) return reply(res, 503, { error: 'whatsapp not connected' });
    const chats = [...chatStore.entries()].map(([id, chat]) => {
      const messages = messageStore.get(id) || [];
      const last = messages[messages.length - 1];
      return {
        id,
        name: contactName(id) || idPart(id),
        lastMessage: last ? { text: last.text, timestamp: last.timestamp, fromMe: last.fromMe } : null,
        messageCount: messages.length,
        updatedAt: chat.updatedAt || (last ? last.timestamp : null),
      };
    });
    chats.sort((a, b) => (b.updatedAt || 0) - (a.updatedAt || 0));
    return reply(res, 200, chats);
  }
  if (route === 'GET /messages') {
    if (!sock) return reply(res, 503, { error: 'whatsapp not connected' });
    const jidParam = url.searchParams.get('jid');
    const phone = url.searchParams.get('phone');
    if (!jidParam && !phone) return reply(res, 400, { error: "provide 'jid' or 'phone' query param" });
    const jid = jidParam || toJid(phone);
    const limit = parseInt(url.searchParams.get('limit') ?? '50', 10);
    const messages = (messageStore.get(jid) || []).slice(-limit);
    return reply(res, 200, { jid, name: contactName(jid) || idPart(jid), messages });
  }
  if (route === 'GET /status') {
    const user = sock?.user;
    return reply(res, 200, {
      connected: Boolean(user),
      name: user?.name ?? null,
      phone: user?.id ? String(user.id).split(':')[0] : null,
      contactCount: contactStore.size,
      chatCount: chatStore.size,
    });
  }
  return reply(res, 404, { error: 'not found' });
}

// ---- start ---------------------------------------------------------------------------------

fs.mkdirSync(SESSION_DIR, { recursive: true, mode: 0o700 });
const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) reply(res, 500, { error: String(e?.message ?? e) });
  });
});
server.on('error', (e) => fail(`HTTP interface on 127.0.0.1:${HTTP_PORT}: ${e.message}`));
server.listen(HTTP_PORT, '127.0.0.1', () => {
  emit({ type: 'http', port: server.address().port });
  if (!TOKEN) fail('WHATSAPP_GATEWAY_TOKEN is not set');
  startConnection().catch((e) => fail(e?.message ?? e));
});
