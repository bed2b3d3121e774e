// The pages the browser shows after the sign-in callback: one dark style sheet and
// one background animation shared by the success and the error page.
#include <string>
#include <string_view>

#include "identity/browser_flow.h"
#include "support/html.h"
#include "support/strings.h"

namespace kestal::identity::auth {
namespace {

// Builds the complete HTML pages that answer the sign-in callback. SuccessPage and ErrorPage each
// pass a PageParts and an optional extra fragment to Render, which joins them with the shared
// style sheet, logo and script. Styles, logo and script are inlined, so the page needs no second
// request to a loopback server that shuts down soon after the outcome. Render inserts its
// arguments as they are, so text from outside has to be escaped before it gets there, as ErrorPage
// does.
constexpr std::string_view kStyles = R"css(
:root { --bg: #0a0c0e; --card: #14171c; --accent: #9161f2; --text: #e8eaed; --muted: #9aa0a6; }
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body {
  background: var(--bg);
  background-image:
    linear-gradient(rgba(255,255,255,0.035) 1px, transparent 1px),
    linear-gradient(90deg, rgba(255,255,255,0.035) 1px, transparent 1px);
  background-size: 24px 24px;
  color: var(--text);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  display: flex; align-items: center; justify-content: center;
  overflow: hidden;
}
#pulses { position: fixed; inset: 0; width: 100%; height: 100%; pointer-events: none; }
.vignette { position: fixed; left: 0; right: 0; height: 30vh; pointer-events: none; }
.vignette.top { top: 0; background: linear-gradient(to bottom, var(--bg), transparent); }
.vignette.bottom { bottom: 0; background: linear-gradient(to top, var(--bg), transparent); }
.card {
  position: relative; z-index: 1; width: min(440px, calc(100vw - 32px));
  background: var(--card); border: 1px solid rgba(145,97,242,0.25); border-radius: 16px;
  padding: 36px 32px 24px; text-align: center;
  box-shadow: 0 24px 64px rgba(0,0,0,0.55), 0 0 0 1px rgba(255,255,255,0.02);
}
.logo { width: 44px; height: 44px; margin: 0 auto 20px; display: block; }
.badge {
  display: inline-flex; align-items: center; gap: 8px; padding: 4px 12px;
  border-radius: 999px; font-size: 12px; font-weight: 600; letter-spacing: 0.02em;
  color: var(--status); background: color-mix(in srgb, var(--status) 12%, transparent);
  border: 1px solid color-mix(in srgb, var(--status) 35%, transparent);
}
.dot { width: 8px; height: 8px; border-radius: 50%; background: var(--status);
  animation: beat 1.6s ease-in-out infinite; }
@keyframes beat { 0%, 100% { opacity: 1; transform: scale(1); } 50% { opacity: 0.35; transform: scale(0.75); } }
h1 { font-size: 22px; margin: 18px 0 8px; }
p { color: var(--muted); margin: 0 0 8px; line-height: 1.5; }
.error-box {
  margin: 16px 0 4px; padding: 12px 14px; text-align: left; white-space: pre-wrap;
  word-break: break-word; font: 13px/1.5 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
  background: rgba(248,113,113,0.08); border: 1px solid rgba(248,113,113,0.3); border-radius: 8px;
  color: #fca5a5;
}
footer { margin-top: 24px; font-size: 12px; color: #5f6368; letter-spacing: 0.04em; }
a { color: var(--accent); }
@media (prefers-reduced-motion: reduce) { .dot { animation: none; } }
)css";

// Decoration only: it gives up when there is no canvas or the user prefers reduced motion. GRID
// must match the 24px background-size in kStyles, or the pulses leave the drawn lines. A pulse
// appears every 450 to 1350 ms (900 times 0.5 to 1.5) and is dropped once its tail has left the
// window. A frame's time step is capped at 0.1 s, so after a stall a pulse at 200 px/s jumps 20 px
// at most. Returning to a hidden tab resets `last`, which makes the first step 0. The text must
// not contain a closing script tag, as it is inlined.
constexpr std::string_view kScript = R"js(
(function () {
  var canvas = document.getElementById('pulses');
  if (!canvas || !canvas.getContext) { return; }
  if (window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches) { return; }
  var ctx = canvas.getContext('2d');
  var GRID = 24, SPAWN_MS = 900;
  var COLORS = [[145, 97, 242], [255, 191, 110]];
  var pulses = [], running = true, last = 0, nextSpawn = 0, ratio = window.devicePixelRatio || 1;
  function resize() {
    canvas.width = Math.floor(window.innerWidth * ratio);
    canvas.height = Math.floor(window.innerHeight * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  }
  function rand(a, b) { return a + Math.random() * (b - a); }
  function spawn() {
    var horizontal = Math.random() < 0.5;
    var w = window.innerWidth, h = window.innerHeight;
    var dir = Math.random() < 0.5 ? 1 : -1;
    var len = rand(80, 240);
    var lane = horizontal ? Math.floor(rand(0, h / GRID)) * GRID : Math.floor(rand(0, w / GRID)) * GRID;
    var span = horizontal ? w : h;
    pulses.push({ horizontal: horizontal, lane: lane, dir: dir, len: len, speed: rand(60, 220),
      pos: dir > 0 ? -len : span + len, span: span, color: COLORS[Math.random() < 0.5 ? 0 : 1] });
  }
  function draw(p) {
    var head = p.pos, tail = p.pos - p.dir * p.len;
    var x1 = p.horizontal ? tail : p.lane, y1 = p.horizontal ? p.lane : tail;
    var x2 = p.horizontal ? head : p.lane, y2 = p.horizontal ? p.lane : head;
    var g = ctx.createLinearGradient(x1, y1, x2, y2);
    var c = p.color.join(',');
    g.addColorStop(0, 'rgba(' + c + ',0)');
    g.addColorStop(1, 'rgba(' + c + ',0.85)');
    ctx.strokeStyle = g; ctx.lineWidth = 1.5;
    ctx.beginPath(); ctx.moveTo(x1 + 0.5, y1 + 0.5); ctx.lineTo(x2 + 0.5, y2 + 0.5); ctx.stroke();
  }
  function frame(t) {
    if (!running) { return; }
    var dt = last ? Math.min((t - last) / 1000, 0.1) : 0; last = t;
    if (t >= nextSpawn) { spawn(); nextSpawn = t + SPAWN_MS * rand(0.5, 1.5); }
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    pulses = pulses.filter(function (p) {
      p.pos += p.dir * p.speed * dt;
      draw(p);
      return p.dir > 0 ? p.pos - p.len < p.span : p.pos + p.len > 0;
    });
    requestAnimationFrame(frame);
  }
  document.addEventListener('visibilitychange', function () {
    running = !document.hidden;
    if (running) { last = 0; requestAnimationFrame(frame); }
  });
  window.addEventListener('resize', resize);
  resize();
  requestAnimationFrame(frame);
})();
)js";

// Hidden from screen readers because the heading already carries the message. The fill repeats the
// --accent colour of kStyles as a literal, as does the first entry of COLORS in the script (145,
// 97, 242 is #9161f2), so a new accent has to be set in each place.
constexpr std::string_view kLogo =
    R"svg(<svg class="logo" viewBox="0 0 48 48" aria-hidden="true"><rect x="2" y="2" width="44" height="44" rx="12" fill="#9161f2"/><path d="M16 13v22M16 24l13-11M20 21l10 14" stroke="#fff" stroke-width="4" stroke-linecap="round" stroke-linejoin="round" fill="none"/></svg>)svg";

// What differs between the two pages. The views are only read during Render, so they need to live
// no longer than that call; both callers pass literals. None of the fields is escaped.
struct PageParts {
  std::string_view title;
  // A CSS colour, which becomes --status and tints the badge, its border and its dot.
  std::string_view status_color;
  std::string_view badge;
  std::string_view heading;
  std::string_view text;
};

// `extra` is finished markup placed between the text and the footer, and may be empty.
std::string Render(const PageParts& p, std::string_view extra) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Opens the style element that the next statement closes, so the two have to stay together.
  out += "<title>" + std::string(p.title) + "</title>\n<style>" + std::string(kStyles);
  // kStyles uses --status without defining it. This second :root rule adds the variable and leaves
  // those of the first in force.
  out += ":root { --status: " + std::string(p.status_color) + "; }\n</style>\n</head>\n<body>\n";
  // The script looks up the canvas by this id, so the two names must agree.
  out += "<canvas id=\"pulses\"></canvas>\n<div class=\"vignette top\"></div>\n";
  out += "<div class=\"vignette bottom\"></div>\n<main class=\"card\">\n";
  out += std::string(kLogo) + "\n";
  out += "<span class=\"badge\"><span class=\"dot\"></span>" + std::string(p.badge) + "</span>\n";
  out += "<h1>" + std::string(p.heading) + "</h1>\n<p>" + std::string(p.text) + "</p>\n";
  out += extra;
  // The script stays at the end of the body because it looks for the canvas as soon as it runs;
  // placed earlier it would find none and stop.
  out += "<footer>Kestal · CLI</footer>\n</main>\n<script>" + std::string(kScript);
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace

std::string SuccessPage() {
  // The page does not vary, so it is rendered once, on first use. Initialising a local static is
  // thread-safe in C++, so requests answered at the same time need no lock here.
  static const std::string page =
      Render({"Signed In — Kestal CLI", "#4ade80", "Authenticated", "You're logged in to Kestal",
              "You can close this tab and return to the Kestal CLI."},
             "");
  // Returns a copy, so the callback handler can move the reply body away without emptying the
  // cached page.
  return page;
}

// Rendered anew for each call, since the message varies. The message can hold text taken straight
// from the callback's query, so it is escaped before it becomes markup: "<script>: a&b" turns into
// "&lt;script&gt;: a&amp;b" and is shown as plain text. The error-box style keeps its line breaks
// and wraps long words.
std::string ErrorPage(std::string_view message) {
  return Render({"Login Failed — Kestal CLI", "#f87171", "Authentication failed", "Login Failed",
                 "Something went wrong during authentication."},
                "<div class=\"error-box\">" +
                    support::HtmlEscape(message, support::kHtmlTemplateText) + "</div>\n");
}

}  // namespace kestal::identity::auth
