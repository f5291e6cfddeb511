// Login view: whether a desktop session token is stored, and storing or removing it. The
// token itself is never shown; the shell keeps it in the system credential store.

import { errorText, h, invoke } from "./index-BkC46xbR.js";
import { titledWithTicket } from "./Ticket.es-BhtrX5ap.js";

export function mount(container, context) {
  const state = h("p", { id: "login-state", class: "state" });
  const status = h("p", { id: "login-status", role: "status" });
  const tokenInput = h("input", {
    id: "login-token",
    type: "password",
    autocomplete: "off",
    spellcheck: "false",
    placeholder: "粘贴会话令牌",
  });
  const saveButton = h("button", { id: "login-save", type: "submit" }, "保存令牌");
  const deleteButton = h("button", { id: "login-delete", type: "button", class: "secondary" }, "删除令牌");

  function renderState() {
    const stored = typeof context.sessionToken === "string";
    state.textContent = stored ? "会话令牌：已保存" : "会话令牌：未保存";
    state.classList.toggle("ok", stored);
    deleteButton.disabled = !stored;
  }

  function report(text, isError) {
    status.textContent = text;
    status.classList.toggle("error", Boolean(isError));
  }

  async function save(event) {
    event.preventDefault();
    const token = tokenInput.value;
    if (token.trim() === "") {
      report("请先输入会话令牌。", true);
      return;
    }
    saveButton.disabled = true;
    report("正在保存…", false);
    try {
      await invoke("zavik_session_set", { token });
      context.setSessionToken(token);
      tokenInput.value = "";
      report("会话令牌已保存。", false);
    } catch (error) {
      report("保存失败：" + errorText(error), true);
    } finally {
      saveButton.disabled = false;
      renderState();
    }
  }

  async function remove() {
    deleteButton.disabled = true;
    report("正在删除…", false);
    try {
      await invoke("zavik_session_delete");
      context.setSessionToken(null);
      report("会话令牌已删除。", false);
    } catch (error) {
      report("删除失败：" + errorText(error), true);
    } finally {
      renderState();
    }
  }

  deleteButton.addEventListener("click", remove);
  const form = h(
    "form",
    { id: "login-form", class: "stack", onsubmit: save },
    h("label", { for: "login-token" }, "会话令牌"),
    h("div", { class: "row" }, tokenInput, saveButton),
  );
  container.append(
    h(
      "section",
      { class: "card" },
      titledWithTicket("h2", "登录会话"),
      h("p", { class: "muted" }, "桌面端把会话令牌保存在系统凭据库中，并随每个 API 请求转发给本地内核。"),
      state,
      form,
      h("div", { class: "row" }, deleteButton),
      status,
    ),
  );
  renderState();
}
