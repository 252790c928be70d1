// The learner's sessions, kept in this browser's local storage: which ones
// exist (with a title taken from the first question) and which is open.

const LIST_KEY = "noven.sessions";
const CURRENT_KEY = "noven.current";
const SESSION_ID = /^[A-Za-z0-9_-]{1,256}$/;

export function isSessionId(id) {
  return SESSION_ID.test(id);
}

// 128 random bits, as 32 hexadecimal digits.
export function newSessionId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function listSessions() {
  try {
    const list = JSON.parse(localStorage.getItem(LIST_KEY) || "[]");
    return Array.isArray(list) ? list.filter((s) => s && isSessionId(s.id)) : [];
  } catch {
    return [];
  }
}

function store(list) {
  localStorage.setItem(LIST_KEY, JSON.stringify(list));
}

// Puts the session first in the list, giving it a title if it has none.
export function touchSession(id, title) {
  const list = listSessions();
  const found = list.find((s) => s.id === id);
  const entry = found || { id, title: "" };
  if (!entry.title && title) entry.title = title.replace(/\s+/g, " ").trim().slice(0, 80);
  entry.updated = Date.now();
  store([entry, ...list.filter((s) => s.id !== id)]);
}

export function forgetSession(id) {
  store(listSessions().filter((s) => s.id !== id));
  if (currentSession() === id) localStorage.removeItem(CURRENT_KEY);
}

export function currentSession() {
  const id = localStorage.getItem(CURRENT_KEY) || "";
  return isSessionId(id) ? id : "";
}

export function setCurrentSession(id) {
  localStorage.setItem(CURRENT_KEY, id);
}
