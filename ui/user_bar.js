// The user bar (avatar, nickname and its edit, sign-out) and the periodic profile check that
// locks the page for a blocked account or opens the gate when the session is no longer valid.
// The avatar address is only ever an image source.
"use strict";

async function checkProfile() {
  if (!auth.user) {
    return;
  }
  // A user stored without a token is sent as such; the service answers 401 and the gate opens.
  const token = localStorage.getItem(AUTH_TOKEN_KEY) ?? "";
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
  if ((localStorage.getItem(AUTH_TOKEN_KEY) ?? "") !== token || !auth.user) {
    return;
  }
  if (res.status === 401) {
    auth.user = null;
    clearStoredSession();
    renderUserBar();
    checkLogin(); // monitoring keeps running behind the gate
  } else if (res.ok && isPlainObject(answer) && answer.status === "blocked") {
    showBlockedGate();
  }
}

function renderUserBar() {
  const bar = els.userBar;
  bar.replaceChildren();
  auth.nicknameSaving = false;
  const user = auth.user;
  if (!user) {
    return;
  }
  const avatar = el("img", "user-avatar");
  avatar.alt = "";
  avatar.addEventListener("error", () => {
    avatar.hidden = true;
  });
  if (typeof user.avatarUrl === "string" && user.avatarUrl) {
    avatar.src = user.avatarUrl;
  } else {
    avatar.hidden = true;
  }
  const name = el("span", "user-nickname", textOrEmpty(user.nickname) || "已登录");
  const edit = el("button", "user-edit-btn", "\u270E");
  edit.type = "button";
  edit.title = "修改昵称";
  const logout = el("button", "user-logout-btn", "退出");
  logout.type = "button";
  logout.addEventListener("click", signOut);
  let input = null;
  edit.addEventListener("click", () => {
    if (input) {
      saveNickname(input.value);
      return;
    }
    input = el("input", "user-nick-input");
    input.type = "text";
    input.value = textOrEmpty(user.nickname);
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        saveNickname(input.value);
      } else if (event.key === "Escape") {
        event.preventDefault();
        renderUserBar();
      }
    });
    name.replaceWith(input);
    input.focus();
    input.select();
    edit.textContent = "\u2713";
    edit.title = "保存";
  });
  bar.append(avatar, name, edit, logout);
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
        Authorization: "Bearer " + localStorage.getItem(AUTH_TOKEN_KEY),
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
      localStorage.setItem(AUTH_USER_KEY, JSON.stringify(user));
    }
  } catch (err) {
    // network failure: nothing changes
  }
  renderUserBar();
}
