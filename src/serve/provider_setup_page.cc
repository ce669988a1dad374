// The provider setup page: one self-contained document (inline style and
// script, only the pane's wordmark as an outside resource), English or
// Simplified Chinese by the language placeholder.
#include <string>

#include "serve/provider_setup.h"

namespace qm::serve {

namespace {

// The script first moves a token from the query or hash into sessionStorage and strips it from the
// address bar, then asks GET /provider-setup with it as a Bearer header. A 401 shows the token
// card, where a typed token is kept only after a 204. Otherwise the setup card shows, or the page
// reloads when required is false. Posting the key ends in a reload on success. After a refusal
// load() runs again, since the key may be stored already: activationPending then hides the field,
// and the next submit sends an empty key.
constexpr std::string_view kSetupPage = R"QMPAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmot</title>
<style>
  html,body{margin:0;height:100%;background:#0f1115;color:#e6e9ee;font:15px/1.5 system-ui,sans-serif}
  main{min-height:100%;display:flex;align-items:center;justify-content:center;padding:24px;box-sizing:border-box}
  .card{width:100%;max-width:440px;background:#181b22;border:1px solid #262b36;border-radius:14px;padding:28px}
  .top{display:flex;align-items:center;gap:12px;margin-bottom:18px}
  .badge{font-size:12px;padding:2px 8px;border-radius:999px;background:#23304d;color:#9bb5ff}
  h1{font-size:20px;margin:0 0 8px}
  p{margin:0 0 16px;color:#aab2bf}
  dl{display:grid;grid-template-columns:auto 1fr;gap:4px 14px;margin:0 0 20px;font-size:14px}
  dt{color:#8b93a1} dd{margin:0;font-family:ui-monospace,monospace;word-break:break-all}
  label{display:block;margin-bottom:6px;font-size:14px}
  input{width:100%;box-sizing:border-box;padding:10px 12px;border-radius:8px;border:1px solid #323a48;background:#0f1115;color:#e6e9ee;font:inherit}
  .hint{font-size:13px;color:#8b93a1;margin:8px 0 16px}
  button{width:100%;padding:10px;border:0;border-radius:8px;background:#4f7cff;color:#fff;font:inherit;cursor:pointer}
  button:disabled{opacity:.6;cursor:default}
  #status{min-height:1.5em;margin-top:12px;font-size:14px;color:#aab2bf}
  #status.error{color:#ffb454}
  pre{background:#0f1115;border:1px solid #262b36;border-radius:8px;padding:10px 12px;font:13px/1.45 ui-monospace,monospace;white-space:pre-wrap;word-break:break-all;margin:0 0 12px}
  .wide{max-width:720px}
  [hidden]{display:none!important}
</style>
</head>
<body>
<main>
<div class="card" id="tokenCard" hidden>
  <div class="top"><img src="/assets/logo-wordmark.svg" alt="Quillmot" width="132" height="28"></div>
  <h1 data-t="tokenHeading"></h1>
  <p data-t="tokenSentence"></p>
  <form id="tokenForm">
    <input id="token" type="password" autocomplete="off" spellcheck="false" required>
    <div class="hint"></div>
    <button id="tokenOpen" type="submit" data-t="tokenOpen"></button>
  </form>
  <div id="tokenStatus" role="status"></div>
</div>
<div class="card" id="setupCard" hidden>
  <div class="top"><img src="/assets/logo-wordmark.svg" alt="Quillmot" width="132" height="28"><span class="badge" data-t="badge"></span></div>
  <h1 data-t="heading"></h1>
  <p data-t="sentence"></p>
  <dl>
    <dt data-t="provider"></dt><dd id="provider">-</dd>
    <dt data-t="model"></dt><dd id="model">-</dd>
    <dt data-t="keyEnv"></dt><dd id="keyEnv">-</dd>
  </dl>
  <form id="form">
    <label for="apiKey" id="keyLabel" data-t="field"></label>
    <input id="apiKey" name="apiKey" type="password" autocomplete="off" spellcheck="false" required>
    <div class="hint" id="hint" data-t="hint"></div>
    <div class="hint" id="pendingHint" data-t="pending" hidden></div>
    <button id="submit" type="submit"></button>
  </form>
  <div id="status" role="status"></div>
  <div id="noConfig" hidden>
    <p data-t="noConfig"></p>
    <p><span data-t="writeTo"></span> <code id="configFile"></code>:</p>
    <pre id="sample"></pre>
    <p><span data-t="keyTo"></span> <code id="credentialsFile"></code> <span data-t="keyToEnd"></span></p>
  </div>
</div>
</main>
<script>
(function () {
  var lang = "__LANG__";
  var T = {
    en: {
      badge: "This machine's server",
      heading: "Set up a provider",
      sentence: "This server is ready, but its selected provider has no saved API key on this machine.",
      tokenHeading: "Access token",
      tokenSentence: "This server wants its access token. It is in the serve-token file of the Quillmot home folder.",
      tokenOpen: "Open", tokenRefused: "That token was not accepted.", unreachable: "The server cannot be reached.",
      noConfig: "No provider is configured yet: no turn can run until one is. Save a key for the built-in provider above, or configure your own provider (the README's \u201cA first start, step by step\u201d shows how).",
      writeTo: "Write your provider into", keyTo: "and its key, as the line MYPROVIDER_API_KEY=..., into",
      keyToEnd: "(readable by you only). The next turn reads them.",
      provider: "Provider", model: "Model", keyEnv: "Credential",
      field: "API key",
      hint: "The key is stored only in this host's credential file.",
      pending: "The key is already stored. Retry activation without entering it again.",
      save: "Save and open Quillmot", retry: "Retry activation",
      saving: "Saving the key...", activating: "Activating the provider...",
      failed: "Setup failed. Try again."
    },
    zh: {
      badge: "本机服务器",
      heading: "配置模型服务",
      sentence: "这台服务器已经就绪，但所选的模型服务在本机上还没有保存 API 密钥。",
      tokenHeading: "访问令牌",
      tokenSentence: "这台服务器需要访问令牌，它在 Quillmot 主目录的 serve-token 文件里。",
      tokenOpen: "打开", tokenRefused: "令牌不正确。", unreachable: "无法连接服务器。",
      noConfig: "还没有配置模型服务，配置之前无法开始对话。可以在上面为内置服务保存密钥，或者配置你自己的服务（README 的 \u201cA first start, step by step\u201d 一节有说明）。",
      writeTo: "把你的服务写进", keyTo: "把密钥写成 MYPROVIDER_API_KEY=... 一行，放进",
      keyToEnd: "（只有你能读）。下一次对话会读取它们。",
      provider: "服务", model: "模型", keyEnv: "凭据",
      field: "API 密钥",
      hint: "密钥只保存在这台主机的凭据文件里。",
      pending: "密钥已经保存。无需再次输入，直接重试启用即可。",
      save: "保存并打开 Quillmot", retry: "重试启用",
      saving: "正在保存密钥…", activating: "正在启用模型服务…",
      failed: "设置失败，请重试。"
    }
  };
  var t = String(lang).toLowerCase().indexOf("zh") === 0 ? T.zh : T.en;
  document.documentElement.lang = t === T.zh ? "zh-CN" : "en";
  Array.prototype.forEach.call(document.querySelectorAll("[data-t]"), function (el) {
    el.textContent = t[el.getAttribute("data-t")];
  });
  var $ = function (id) { return document.getElementById(id); };
  var status = $("status"), field = $("apiKey"), button = $("submit");
  var pending = false;
  function show(text, isError) {
    status.textContent = text || "";
    status.className = isError ? "error" : "";
  }
  // The token is kept in this origin's storage, as the pane's page keeps it,
  // and sent as a header: the browser holds no token cookie.
  function storedToken() {
    try { return sessionStorage.getItem("quillmot_token") || ""; } catch (e) { return ""; }
  }
  function keepToken(token) {
    try { sessionStorage.setItem("quillmot_token", token); } catch (e) { /* asked again */ }
  }
  function withToken(headers) {
    var token = storedToken();
    if (token) headers.Authorization = "Bearer " + token;
    return headers;
  }
  function handOver() {
    var query = new URLSearchParams(location.search);
    var hash = new URLSearchParams(location.hash.replace(/^#/, ""));
    var token = query.get("token") || hash.get("token");
    if (!query.has("token") && !hash.has("token")) return Promise.resolve();
    query.delete("token");
    hash.delete("token");
    var q = query.toString(), h = hash.toString();
    history.replaceState(null, "", location.pathname + (q ? "?" + q : "") + (h ? "#" + h : ""));
    if (token && token.trim()) keepToken(token.trim());
    return Promise.resolve();
  }
  var ready = handOver();
  // The token comes before anything else this server shows.
  function askToken() {
    $("setupCard").hidden = true;
    $("tokenCard").hidden = false;
    setTimeout(function () { $("token").focus(); }, 0);
  }
  $("tokenForm").addEventListener("submit", function (ev) {
    ev.preventDefault();
    $("tokenStatus").textContent = "";
    fetch("/auth/token", {
      method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({token: $("token").value.trim()})
    }).then(function (res) {
      if (res.status !== 204) { $("tokenStatus").textContent = t.tokenRefused; return; }
      keepToken($("token").value.trim());
      location.reload();
    }).catch(function () { $("tokenStatus").textContent = t.unreachable; });
  });
  function load() {
    return ready.then(function () {
      return fetch("/provider-setup", {cache: "no-store", credentials: "same-origin", headers: withToken({})});
    }).then(function (res) {
      if (res.status === 401) { askToken(); return null; }
      if (!res.ok) throw new Error(t.failed);
      return res.json();
    }).then(function (s) {
      if (s === null) return true;
      $("setupCard").hidden = false;
      if (!s.required) { location.reload(); return false; }
      $("noConfig").hidden = !s.configFile;
      if (s.configFile) {
        $("configFile").textContent = s.configFile;
        $("credentialsFile").textContent = s.credentialsFile || "";
        $("sample").textContent = s.sample || "";
        $("setupCard").classList.add("wide");
      }
      $("provider").textContent = s.provider || "-";
      $("model").textContent = s.model || "-";
      $("keyEnv").textContent = s.keyEnv || "-";
      pending = !!s.activationPending;
      field.hidden = pending; $("keyLabel").hidden = pending; $("hint").hidden = pending;
      field.required = !pending;
      $("pendingHint").hidden = !pending;
      button.textContent = pending ? t.retry : t.save;
      show("");
      if (s.error) { show(s.error, true); return true; }
      return false;
    });
  }
  $("form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    button.disabled = true;
    show(pending ? t.activating : t.saving);
    var key = pending ? "" : field.value;
    field.value = "";
    ready.then(function () {
      return fetch("/provider-setup", {
        method: "POST", cache: "no-store", credentials: "same-origin",
        headers: withToken({"Content-Type": "application/json"}),
        body: JSON.stringify({apiKey: key})
      });
    }).then(function (res) {
      if (res.ok) { location.reload(); return; }
      return res.text().then(function (body) {
        var text = "";
        try { text = (JSON.parse(body).error || "").trim(); } catch (e) { text = body.trim(); }
        field.value = "";
        return load().catch(function () { return false; }).then(function (shown) {
          if (!shown) show(text || t.failed, true);
        });
      });
    }).catch(function () { show(t.failed, true); }).then(function () {
      button.disabled = false;
      if (!pending) field.focus();
    });
  });
  button.textContent = t.save;
  load().catch(function (e) { show((e && e.message) || t.failed, true); });
})();
</script>
</body>
</html>
)QMPAGE";

}  // namespace

// Puts the language into the script, which lower-cases it and takes the Chinese table when it
// starts with "zh": zh-TW and ZH both give Chinese, fr gives English. The headings and labels are
// empty in the markup; the script fills each element that has a data-t attribute from the chosen
// table by that key. A new data-t therefore needs its key in both en and zh, or the element stays
// blank in one language. The document's lang attribute is set by the same choice, to zh-CN or en.
std::string providerSetupPage(std::string_view lang) {
  std::string page(kSetupPage);
  // The search goes on behind the inserted text, not behind the old placeholder. With "en" and a
  // hit at 5000, eight characters become two and the next search starts at 5002, the first
  // character not yet looked at. Starting from the hit itself would find a language text that held
  // the placeholder again and again, and the loop would not end. The page has one hit now, the
  // assignment to lang; further ones would be filled the same way.
  for (size_t at = page.find("__LANG__"); at != std::string::npos; at = page.find("__LANG__", at + lang.size())) {
    // The 8 is the length of __LANG__: four letters with two underscores on each side. It has to
    // change together with both search strings and the placeholder in the script. A smaller count
    // would leave a tail of underscores behind the language, and a larger one would swallow the
    // closing quote, so that the script would no longer parse.
    page.replace(at, 8, lang);
  }
  // In the returned page, load() yields true when it has already shown an error or the token card,
  // and false otherwise. The submit handler puts up the text of a refused POST only on false, so
  // the error the server reports about its state is not overwritten. That text is the error field
  // of the JSON answer, the raw body when it does not parse, or the general failure words when
  // nothing is left. The button is enabled again on each of these failure paths.
  return page;
}

}  // namespace qm::serve
