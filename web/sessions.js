// The learner's sessions, kept in this browser's local storage: which ones
// exist (with a title taken from the first question, or one the learner
// gave), which is open, and what the service has not stored yet: the
// question in the box, and an ask that failed or was cut off.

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

export function renameSession(id, title) {
  const clean = title.replace(/\s+/g, " ").trim().slice(0, 200);
  store(listSessions().map((s) => (s.id === id && clean ? { ...s, title: clean } : s)));
}

// Drops the session from this browser and gives back what undo needs.
export function forgetSession(id) {
  const list = listSessions();
  const index = list.findIndex((s) => s.id === id);
  store(list.filter((s) => s.id !== id));
  if (currentSession() === id) localStorage.removeItem(CURRENT_KEY);
  const unsent = { draft: localStorage.getItem(DRAFT_KEY + id), pending: localStorage.getItem(PENDING_KEY + id) };
  localStorage.removeItem(DRAFT_KEY + id);
  localStorage.removeItem(PENDING_KEY + id);
  return index < 0 ? null : { entry: list[index], index, unsent };
}

export function restoreSession({ entry, index, unsent }) {
  const list = listSessions().filter((s) => s.id !== entry.id);
  list.splice(Math.min(index, list.length), 0, entry);
  store(list);
  if (unsent.draft !== null) localStorage.setItem(DRAFT_KEY + entry.id, unsent.draft);
  if (unsent.pending !== null) localStorage.setItem(PENDING_KEY + entry.id, unsent.pending);
}

// ---- what the service has not stored ------------------------------------

const DRAFT_KEY = "noven.draft.";
const PENDING_KEY = "noven.pending.";

export function draft(id) {
  return localStorage.getItem(DRAFT_KEY + id) || "";
}

export function saveDraft(id, text) {
  if (text) localStorage.setItem(DRAFT_KEY + id, text);
  else localStorage.removeItem(DRAFT_KEY + id);
}

// The ask in flight or last failed: {question, answer, reason}. The
// service stores a turn only once its answer is whole, so until then this
// browser's copy is the only one.
export function pendingAsk(id) {
  try {
    const p = JSON.parse(localStorage.getItem(PENDING_KEY + id) || "null");
    return p && typeof p.question === "string" ? { answer: "", reason: "", ...p } : null;
  } catch {
    return null;
  }
}

export function savePendingAsk(id, pending) {
  try {
    if (pending) localStorage.setItem(PENDING_KEY + id, JSON.stringify(pending));
    else localStorage.removeItem(PENDING_KEY + id);
  } catch {
    // A full storage loses only the copy kept for a reload.
  }
}

export function currentSession() {
  const id = localStorage.getItem(CURRENT_KEY) || "";
  return isSessionId(id) ? id : "";
}

export function setCurrentSession(id) {
  localStorage.setItem(CURRENT_KEY, id);
}
