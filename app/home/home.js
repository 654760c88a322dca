// The home page until the full interface replaces it: the engine's health, with start and stop.
"use strict";

const HEALTH_URL = "http://localhost:3030/health";
const statusEl = document.getElementById("status");
const detailsEl = document.getElementById("details");
const messageEl = document.getElementById("message");
const startButton = document.getElementById("start");
const stopButton = document.getElementById("stop");

function showStatus(kind, text) {
  statusEl.className = "status " + kind;
  statusEl.textContent = text;
}

function showDetails(record) {
  detailsEl.replaceChildren();
  const rows = [
    ["Screen", record && record.frame_status],
    ["Audio", record && record.audio_status],
    ["Monitors", record && Array.isArray(record.monitors) ? record.monitors.join(", ") : undefined],
  ];
  for (const [name, value] of rows) {
    if (value === undefined || value === null) continue;
    const dt = document.createElement("dt");
    dt.textContent = name;
    const dd = document.createElement("dd");
    dd.textContent = String(value);
    detailsEl.append(dt, dd);
  }
}

async function refresh() {
  try {
    const response = await fetch(HEALTH_URL, { cache: "no-store" });
    const record = await response.json();
    const kind = record.status === "healthy" ? "healthy" : record.status === "degraded" ? "degraded" : "error";
    showStatus(kind, record.status);
    showDetails(record);
  } catch (error) {
    showStatus("stopped", "not running");
    showDetails(null);
  }
}

async function run(command, button) {
  messageEl.textContent = "";
  startButton.disabled = stopButton.disabled = true;
  if (command === "spawn_glimmerbox") showStatus("starting", "starting…");
  try {
    await window.glimmerbox.invoke(command, {});
  } catch (error) {
    messageEl.textContent = String(error);
  } finally {
    startButton.disabled = stopButton.disabled = false;
    refresh();
  }
}

startButton.addEventListener("click", () => run("spawn_glimmerbox", startButton));
stopButton.addEventListener("click", () => run("stop_glimmerbox", stopButton));
refresh();
setInterval(refresh, 1000);
