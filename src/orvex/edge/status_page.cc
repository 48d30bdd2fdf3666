/*
 * Supplies the edge's status page and the headers to serve it with, the content policy being
 * worked out from the page text itself. The page is a constant string; on first use the header
 * builder cuts its inline script and style out of that string, hashes each and names the hashes in
 * the policy. The browser hashes the same blocks again and runs only those that match, so the
 * bytes sent must be exactly the bytes of the constant. In the browser the script takes over and
 * redraws the node list from polled JSON.
 */
#include "orvex/edge/status_page.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvex::edge {

namespace {

// The text between the page's first <tag> and </tag>.
std::string_view inlineBlock(std::string_view page, std::string_view tag) {
  // The opening tag is matched literally, so it must carry no attributes: with <script defer>
  // nothing would be found, and the hash of an empty block would not admit the script.
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const size_t from = page.find(open);
  if (from == std::string_view::npos) return {};
  const size_t start = from + open.size();
  const size_t end = page.find(close, start);
  // The tags are left out but every character between them is kept, including the newline after
  // the opening tag, because a CSP hash covers exactly that text.
  return end == std::string_view::npos ? std::string_view{} : page.substr(start, end - start);
}

// A CSP source naming a block by its hash: 'sha256-BASE64'.
std::string hashSource(std::string_view block) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), md);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. For the 32-byte digest that is 4 * 11 + 1 = 45 bytes; n below is 44, without
  // the NUL.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)));
}

}  // namespace

const HeaderList& StatusPageHeaders() {
  // The static lives until the program exits, so callers may keep the returned reference.
  static const HeaderList headers = [] {
    // Hashing the served constant means an edit to the script or style reaches the policy on the
    // next build. A second inline block of either kind would not be covered, as only the first is
    // hashed.
    const std::string_view page = StatusPageHTML();
    return HeaderList{
        {"Content-Security-Policy",
         fmt::format("default-src 'none'; script-src {}; style-src {}; connect-src 'self'; base-uri 'none'; "
                     "form-action 'none'; frame-ancestors 'none'",
                     hashSource(inlineBlock(page, "script")), hashSource(inlineBlock(page, "style")))},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-cache"},
    };
  }();
  return headers;
}

// What the page may contain is bound by the policy above: style attributes and inline event
// handlers in the markup would be blocked, as would images or fonts. The load bar can still set
// its width, because the script does so through the style object. Node data goes in through
// textContent, so a label holding markup is shown as plain text.
const char* StatusPageHTML() {
  // The script takes an optional API key from the URL fragment (#key=...), which browsers don't
  // send with the page request, and passes it as a bearer token. A load of 9 in flight out of 10
  // gives 0.9, the first ratio drawn as high; 12 out of 10 is capped at full width, and a capacity
  // of 0 counts as no load.
  return R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>orvex edge</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1.5rem; color: #222; }
h1 { font-size: 1.3rem; }
.node { border: 1px solid #ccc; border-radius: 6px; padding: .6rem 1rem; margin-bottom: 1rem; }
.node h2 { font-size: 1.05rem; margin: 0 0 .4rem 0; }
table { border-collapse: collapse; width: 100%; }
td, th { text-align: left; padding: .2rem .5rem; font-size: .9rem; }
.bar { background: #eee; width: 10rem; height: .7rem; border-radius: 3px; overflow: hidden; }
.bar > div { background: #3a7; height: 100%; }
.bar.high > div { background: #d63; }
#status { color: #666; font-size: .85rem; }
.node.offline { border-color: #d63; background: #fdf3ee; }
.node .state { font-size: .85rem; color: #555; margin: 0 0 .4rem 0; }
</style>
</head>
<body>
<h1>orvex edge</h1>
<div id="status">loading...</div>
<div id="nodes"></div>
<script>
"use strict";
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function bar(ratio) {
  const outer = el("div", undefined, ratio >= 0.9 ? "bar high" : "bar");
  const inner = el("div");
  inner.style.width = Math.min(100, Math.round(ratio * 100)) + "%";
  outer.appendChild(inner);
  return outer;
}
function render(nodes) {
  const root = document.getElementById("nodes");
  root.replaceChildren();
  if (nodes.length === 0) root.appendChild(el("p", "No node configured or connected."));
  for (const n of nodes) {
    const offline = n.state === "offline";
    const box = el("div", undefined, offline ? "node offline" : "node");
    box.dataset.nodeId = n.node_id;
    box.dataset.state = n.state || "connected";
    box.appendChild(el("h2", n.label + "  " + n.node_id + (n.alias ? " (" + n.alias + ")" : "") + "  " + n.lifecycle_state));
    const when = (t) => new Date(t * 1000).toLocaleString();
    let state = offline ? "offline since " + when(n.offline_since) : "connected" + (n.connected_at ? " since " + when(n.connected_at) : "");
    if (n.last_disconnect_reason) state += "; last disconnect: " + n.last_disconnect_reason + (n.last_disconnect_at ? " at " + when(n.last_disconnect_at) : "");
    state += "; registrations " + (n.registrations || 0) + ", replacements " + (n.replacements || 0);
    box.appendChild(el("p", state, "state"));
    if (offline) {
      root.appendChild(box);
      continue;
    }
    const t = el("table");
    const head = el("tr");
    for (const h of ["provider", "type", "models", "capacity", "in flight", "queued", "long cap", "long in flight", "long queued", "load"]) head.appendChild(el("th", h));
    t.appendChild(head);
    for (const p of n.providers || []) {
      const r = el("tr");
      const cap = p.capacity || 0;
      const ratio = cap > 0 ? (p.in_flight || 0) / cap : 0;
      for (const v of [p.id || p.adapter, p.type, (p.served_models || []).join(", "), cap, p.in_flight || 0, p.queued || 0,
                       p.long_context_capacity || 0, p.long_in_flight || 0, p.long_queued || 0]) r.appendChild(el("td", v));
      const td = el("td");
      td.appendChild(bar(ratio));
      r.appendChild(td);
      t.appendChild(r);
    }
    box.appendChild(t);
    root.appendChild(box);
  }
}
async function refresh() {
  const status = document.getElementById("status");
  try {
    const headers = {};
    const key = new URLSearchParams(location.hash.slice(1)).get("key");
    if (key) headers["Authorization"] = "Bearer " + key;
    const res = await fetch("/v1/nodes", { headers });
    if (!res.ok) throw new Error("HTTP " + res.status);
    const body = await res.json();
    render(body.nodes || []);
    const all = body.nodes || [];
    const up = all.filter((n) => n.state !== "offline").length;
    status.textContent = "updated " + new Date().toLocaleTimeString() + ", " + all.length + " node(s), " + up + " connected";
  } catch (e) {
    status.textContent = "cannot read /v1/nodes: " + e.message;
  }
}
refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)HTML";
}

}  // namespace orvex::edge
