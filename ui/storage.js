// The page's one door to localStorage: the saved page state (settings, watchlist with each
// stock's alert memory, alert history, the monitoring flag) and the signed-in session. No other
// module reads or writes storage, so what survives a restart is listed here.

export const STORAGE_KEY = "vornitel-desktop-state-v1";
const AUTH_TOKEN_KEY = "auth_token";
const AUTH_USER_KEY = "auth_user";

// The saved page document's text, or null when there is none or storage refuses.
export function readPageState() {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch (err) {
    return null; // storage refused: a first run
  }
}

export function writePageState(text) {
  localStorage.setItem(STORAGE_KEY, text);
}

// The stored session token, or null when none is stored.
export function readSessionToken() {
  return localStorage.getItem(AUTH_TOKEN_KEY);
}

// The stored user object, or null when it is missing or not a JSON object.
export function readSessionUser() {
  try {
    const user = JSON.parse(localStorage.getItem(AUTH_USER_KEY));
    return user !== null && typeof user === "object" && !Array.isArray(user) ? user : null;
  } catch (err) {
    return null;
  }
}

export function writeSession(token, user) {
  localStorage.setItem(AUTH_TOKEN_KEY, String(token));
  writeSessionUser(user);
}

export function writeSessionUser(user) {
  localStorage.setItem(AUTH_USER_KEY, JSON.stringify(user));
}

export function clearSession() {
  localStorage.removeItem(AUTH_TOKEN_KEY);
  localStorage.removeItem(AUTH_USER_KEY);
}
