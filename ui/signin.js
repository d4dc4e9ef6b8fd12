// Sign-in: QR sign-in against the account service, the gate that covers the page while nobody
// is signed in (or the account is blocked), monitoring resumed after a sign-in, the periodic
// profile check and the nickname change. The user bar (user_bar.js) only draws. The session is
// stored through storage.js. Values from the service are shown as text.
import { APP_CONFIG } from "./config.js";
import { errorText } from "./desktop_api.js";
import { setMonitoring } from "./monitor.js";
import { state } from "./saved_state.js";
import {
  clearSession,
  readSessionToken,
  readSessionUser,
  writeSession,
  writeSessionUser,
} from "./storage.js";
import { renderUserBar as drawUserBar } from "./user_bar.js";
import { isPlainObject, textOrEmpty } from "./values.js";

const QR_POLL_MS = 3000;
const PROFILE_CHECK_MS = 300000;
const SIGNED_IN_DELAY_MS = 1000;
const RESTORED_SESSION_DELAY_MS = 500;
const BLOCKED_TEXT = "您的账号已被禁用，无法使用系统";
const QR_EXPIRED_TEXT = "二维码已过期，请点击刷新";
const SIGNED_IN_TEXT = "登录成功！";

// The sign-in concern's state.
const auth = {
  user: null, // the signed-in user object, or null
  // Every QR session gets a new generation; answers of older sessions are void.
  generation: 0,
  // Set once the current generation saw a final answer ("confirmed" or "blocked"). Status
  // requests overlap, so a late answer or failure of the same session must not undo it.
  settled: false,
  pollTimer: null,
  profileTimer: null,
  qrObjectUrl: null,
  nicknameSaving: false,
};

// The page's elements, handed over by the app at start.
let els = null;

function authUrl(path) {
  return String(APP_CONFIG.AUTH_BASE).replace(/\/+$/, "") + path;
}

function setLoginStatus(text, look) {
  els.loginStatus.textContent = text;
  els.loginStatus.classList.toggle("confirmed", look === "confirmed");
  els.loginStatus.classList.toggle("blocked", look === "blocked");
}

function showGate(withQr) {
  els.main.hidden = true;
  els.loginGate.hidden = false;
  els.qrImage.hidden = !withQr;
}

function showMainView() {
  els.loginGate.hidden = true;
  els.main.hidden = false;
}

function stopQrPolling() {
  clearInterval(auth.pollTimer);
  auth.pollTimer = null;
}

// A blocked account may not keep the monitor running behind the gate. Switch it off but hold the
// saved flag as it was: a pass still in flight saves when it ends, and must not write "off", or
// the next start would no longer resume the user's choice after a valid sign-in.
function stopMonitoringForBlockedAccount() {
  if (state.monitoringHold === null) {
    state.monitoringHold = state.savedMonitoringOn;
  }
  setMonitoring(false);
}

// The blocked gate: no QR image, the blocked text, no stored session, no monitoring.
function showBlockedGate() {
  stopQrPolling();
  auth.user = null;
  clearSession();
  renderUserBar();
  showGate(false);
  setLoginStatus(BLOCKED_TEXT, "blocked");
  stopMonitoringForBlockedAccount();
}

function checkLogin() {
  const user = auth.user;
  if (user && user.status === "blocked") {
    showBlockedGate();
    return false;
  }
  if (!user) {
    showGate(true);
    setLoginStatus("正在加载...", "normal");
    // Let the gate be painted before the QR request goes out.
    requestAnimationFrame(() => setTimeout(startQRLoginGate, 50));
    return false;
  }
  showMainView();
  return true;
}

function setQrPicture(blob) {
  if (auth.qrObjectUrl) {
    URL.revokeObjectURL(auth.qrObjectUrl);
    auth.qrObjectUrl = null;
  }
  els.qrImage.classList.remove("loaded");
  if (!blob) {
    els.qrImage.removeAttribute("src");
    return;
  }
  auth.qrObjectUrl = URL.createObjectURL(blob);
  els.qrImage.src = auth.qrObjectUrl;
}

// The session id: X-QR-UUID, or else the last word of the raw login code.
function qrSessionId(headers) {
  const id = headers.get("X-QR-UUID");
  if (id) {
    return id;
  }
  const raw = headers.get("X-QR-Login-Code-Raw") || "";
  return raw.split(" ").pop();
}

async function startQRLoginGate() {
  stopQrPolling();
  auth.generation += 1;
  auth.settled = false;
  const g = auth.generation;
  showGate(true);
  setQrPicture(null);
  els.qrImage.classList.add("loading");
  setLoginStatus("正在获取二维码...", "normal");
  try {
    const query = "?app_id=" + encodeURIComponent(APP_CONFIG.APP_ID);
    const res = await fetch(authUrl("/api/auth/qr-login" + query), { cache: "no-store" });
    if (g !== auth.generation) {
      return;
    }
    const sessionId = qrSessionId(res.headers);
    const blob = await res.blob();
    if (g !== auth.generation) {
      return;
    }
    if (!sessionId) {
      els.qrImage.classList.remove("loading");
      setLoginStatus("获取二维码失败：无法读取会话ID，请重试", "normal");
      return;
    }
    setQrPicture(blob);
    setLoginStatus("等待扫码...", "normal");
    startQrPolling(sessionId, g);
  } catch (err) {
    if (g === auth.generation) {
      els.qrImage.classList.remove("loading");
      setLoginStatus("获取二维码失败: " + errorText(err), "normal");
    }
  }
}

// Status requests go out on a fixed clock without waiting for earlier ones.
function startQrPolling(sessionId, g) {
  stopQrPolling();
  const timer = setInterval(() => {
    if (g !== auth.generation) {
      clearInterval(timer); // a newer session owns auth.pollTimer by now
      return;
    }
    pollQrStatus(sessionId, g);
  }, QR_POLL_MS);
  auth.pollTimer = timer;
}

// An answer counts only for the current session and only until it reached a final state.
function qrAnswerStillCounts(g) {
  return g === auth.generation && !auth.settled;
}

async function pollQrStatus(sessionId, g) {
  let answer;
  try {
    const url = authUrl("/api/auth/qr-login/status?uuid=" + encodeURIComponent(sessionId));
    const res = await fetch(url, { cache: "no-store" });
    if (!res.ok) {
      throw new Error("HTTP " + res.status);
    }
    answer = await res.json();
  } catch (err) {
    if (qrAnswerStillCounts(g)) {
      stopQrPolling();
      setLoginStatus(QR_EXPIRED_TEXT, "normal");
    }
    return;
  }
  if (!qrAnswerStillCounts(g) || !isPlainObject(answer)) {
    return;
  }
  if (answer.status === "confirmed") {
    stopQrPolling();
    auth.settled = true;
    onQrConfirmed(answer, g);
  } else if (answer.status === "blocked") {
    stopQrPolling();
    auth.settled = true;
    showBlockedGate();
  } else if (answer.error) {
    stopQrPolling();
    restoreStoredSessionOrExpire(g);
  }
  // Any other answer: still waiting, keep polling.
}

function onQrConfirmed(answer, g) {
  const user = answer.user;
  if (isPlainObject(user) && user.status === "blocked") {
    showBlockedGate();
    return;
  }
  setLoginStatus(SIGNED_IN_TEXT, "confirmed");
  auth.user = user;
  writeSession(answer.token, user);
  renderUserBar();
  setTimeout(() => finishSignIn(g), SIGNED_IN_DELAY_MS);
}

// The QR session is gone, but a session stored by an earlier sign-in may still be good.
function restoreStoredSessionOrExpire(g) {
  const user = readSessionToken() !== null ? readSessionUser() : null;
  if (!user) {
    setLoginStatus(QR_EXPIRED_TEXT, "normal");
    return;
  }
  if (user.status === "blocked") {
    showBlockedGate();
    return;
  }
  auth.user = user;
  setLoginStatus(SIGNED_IN_TEXT, "confirmed");
  renderUserBar();
  setTimeout(() => finishSignIn(g), RESTORED_SESSION_DELAY_MS);
}

// After the short success message: open the page, unless a newer QR session was started since.
function finishSignIn(g) {
  if (g !== auth.generation || !auth.user) {
    return;
  }
  showMainView();
  resumeMonitoringAfterSignIn();
}

// Resumes only what the user last chose: the flag most recently saved, not the one read at
// start, so a user who stopped monitoring before signing out finds it still stopped. Nothing is
// saved here.
function resumeMonitoringAfterSignIn() {
  const wanted = state.monitoringHold !== null ? state.monitoringHold : state.savedMonitoringOn;
  state.monitoringHold = null;
  if (wanted && state.watchlist.size > 0) {
    setMonitoring(true);
  }
}

export function signOut() {
  auth.user = null;
  clearSession();
  renderUserBar();
  showGate(true);
  startQRLoginGate(); // monitoring keeps running behind the gate
}

// Wires the gate's controls, reads the stored session and shows the gate or the page.
export function initSignIn(elements) {
  els = elements;
  els.refreshQrBtn.addEventListener("click", () => startQRLoginGate());
  els.qrImage.addEventListener("load", () => {
    if (els.qrImage.getAttribute("src")) {
      els.qrImage.classList.remove("loading");
      els.qrImage.classList.add("loaded");
    }
  });
  els.qrImage.addEventListener("error", () => els.qrImage.classList.remove("loading"));
  auth.user = readSessionUser();
  checkLogin();
  renderUserBar();
  auth.profileTimer = setInterval(checkProfile, PROFILE_CHECK_MS);
}

// The user bar for the signed-in user (empty when nobody is).
function renderUserBar() {
  auth.nicknameSaving = false;
  drawUserBar(els.userBar, auth.user, {
    signOut,
    saveNickname,
    cancelEdit: renderUserBar,
  });
}

// The periodic check: a blocked account locks the page, a session no longer valid opens the gate.
async function checkProfile() {
  if (!auth.user) {
    return;
  }
  // A user stored without a token is sent as such; the service answers 401 and the gate opens.
  const token = readSessionToken() ?? "";
  let res;
  let answer = null;
  try {
    res = await fetch(authUrl("/api/user/profile"), {
      headers: { Authorization: "Bearer " + token },
      cache: "no-store",
    });
    if (res.ok) {
      answer = await res.json();
    }
  } catch (err) {
    return; // a failed check changes nothing
  }
  // Another sign-in or a sign-out happened while the request was out: this answer is stale.
  if ((readSessionToken() ?? "") !== token || !auth.user) {
    return;
  }
  if (res.status === 401) {
    auth.user = null;
    clearSession();
    renderUserBar();
    checkLogin(); // monitoring keeps running behind the gate
  } else if (res.ok && isPlainObject(answer) && answer.status === "blocked") {
    showBlockedGate();
  }
}

// Saves a nickname change; a failure changes nothing and shows nothing.
async function saveNickname(text) {
  if (auth.nicknameSaving) {
    return; // Enter and the check mark together send one request
  }
  const nickname = String(text).trim();
  const user = auth.user;
  if (!nickname || !user) {
    renderUserBar();
    return;
  }
  auth.nicknameSaving = true;
  try {
    const res = await fetch(authUrl("/api/user/profile"), {
      method: "PUT",
      headers: {
        "Content-Type": "application/json",
        Authorization: "Bearer " + readSessionToken(),
      },
      body: JSON.stringify({ nickname }),
    });
    if (res.ok && auth.user === user) {
      let answer = null;
      try {
        answer = await res.json();
      } catch (err) {
        answer = null; // the entered text stands in for an unreadable answer
      }
      const saved = isPlainObject(answer) ? textOrEmpty(answer.nickname) : "";
      user.nickname = saved || nickname;
      writeSessionUser(user);
    }
  } catch (err) {
    // network failure: nothing changes
  }
  renderUserBar();
}
