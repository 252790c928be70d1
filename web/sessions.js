// The learner's sessions, kept in this browser's local storage: which ones
// exist (with a title taken from the first question, or one the learner
// gave), which is open, what the service has not stored yet (the question
// in the box, and an ask that failed or was cut off), the skill chosen for
// the session, and which skill each of its questions was asked with.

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
  const unsent = {};
  for (const key of PER_SESSION) {
    unsent[key] = localStorage.getItem(key + id);
    localStorage.removeItem(key + id);
  }
  return index < 0 ? null : { entry: list[index], index, unsent };
}

export function restoreSession({ entry, index, unsent }) {
  const list = listSessions().filter((s) => s.id !== entry.id);
  list.splice(Math.min(index, list.length), 0, entry);
  store(list);
  for (const [key, value] of Object.entries(unsent)) {
    if (value !== null) localStorage.setItem(key + entry.id, value);
  }
}

// ---- what the service has not stored ------------------------------------

const DRAFT_KEY = "noven.draft.";
const PENDING_KEY = "noven.pending.";
const SKILL_KEY = "noven.skill.";
const ASKED_KEY = "noven.asked.";
// Everything kept per session, by key prefix: what forgetting removes and
// undo puts back.
const PER_SESSION = [DRAFT_KEY, PENDING_KEY, SKILL_KEY, ASKED_KEY];

export function draft(id) {
  return localStorage.getItem(DRAFT_KEY + id) || "";
}

export function saveDraft(id, text) {
  if (text) localStorage.setItem(DRAFT_KEY + id, text);
  else localStorage.removeItem(DRAFT_KEY + id);
}

// The ask in flight or last failed: {question, skill, answer, reason}. The
// service stores a turn only once its answer is whole, so until then this
// browser's copy is the only one.
export function pendingAsk(id) {
  try {
    const p = JSON.parse(localStorage.getItem(PENDING_KEY + id) || "null");
    return p && typeof p.question === "string" ? { answer: "", reason: "", skill: "", ...p } : null;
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

// ---- skills ---------------------------------------------------------------

// The skill chosen for the session, or "" for none chosen yet.
export function sessionSkill(id) {
  return localStorage.getItem(SKILL_KEY + id) || "";
}

export function saveSessionSkill(id, skill) {
  try {
    if (skill) localStorage.setItem(SKILL_KEY + id, skill);
    else localStorage.removeItem(SKILL_KEY + id);
  } catch {
    // A full storage only forgets the choice at the next reload.
  }
}

// The stored history has no field for the skill, so this browser keeps, in
// the order they were stored, a short print of each question it asked
// with the skill it used. A print is the text's length and a 32-bit FNV-1a
// hash: enough to tell a session's questions apart without keeping each
// one a second time.
const ASKED_KEPT = 1000;

function print(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193);
  }
  return `${text.length}:${(hash >>> 0).toString(16)}`;
}

function askedList(id) {
  try {
    const list = JSON.parse(localStorage.getItem(ASKED_KEY + id) || "[]");
    return Array.isArray(list) ? list.filter((e) => Array.isArray(e) && e.length === 2) : [];
  } catch {
    return [];
  }
}

// Notes that the service stored `question`, asked with `skill`.
export function rememberAsked(id, question, skill) {
  if (!skill) return;
  const list = askedList(id);
  list.push([print(question), skill]);
  try {
    localStorage.setItem(ASKED_KEY + id, JSON.stringify(list.slice(-ASKED_KEPT)));
  } catch {
    // A full storage loses only the label of this question.
  }
}

// The skill of each stored message, "" where this browser does not know
// it: the questions are matched in order against those it asked, so that
// the same question asked twice keeps each its own skill, and questions
// asked elsewhere (another browser, the API) are passed over.
export function skillsOfMessages(id, messages) {
  const asked = askedList(id);
  let next = 0;
  return messages.map((m) => {
    if (m.role !== "user") return "";
    const p = print(m.content);
    const at = asked.findIndex(([q], i) => i >= next && q === p);
    if (at < 0) return "";
    next = at + 1;
    return asked[at][1];
  });
}
