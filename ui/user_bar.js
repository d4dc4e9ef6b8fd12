// The user bar: avatar, nickname and its edit, sign-out. It only draws; what a click does is
// handed in. The avatar address is only ever an image source.
import { el } from "./rendering.js";
import { textOrEmpty } from "./values.js";

// bar: the bar's element; user: the signed-in user or null; actions: {signOut(),
// saveNickname(text), cancelEdit()}.
export function renderUserBar(bar, user, actions) {
  bar.replaceChildren();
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
  logout.addEventListener("click", () => actions.signOut());
  let input = null;
  edit.addEventListener("click", () => {
    if (input) {
      actions.saveNickname(input.value);
      return;
    }
    input = el("input", "user-nick-input");
    input.type = "text";
    input.value = textOrEmpty(user.nickname);
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        actions.saveNickname(input.value);
      } else if (event.key === "Escape") {
        event.preventDefault();
        actions.cancelEdit();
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
