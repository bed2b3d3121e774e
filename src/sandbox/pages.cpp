/*
 * Builds complete HTML pages as strings for the sign-in form, sign-in failures and a published
 * agent. Each public function assembles its own body and hands it to one shared frame that adds
 * the head and styling. Values passed in by callers are HTML-escaped before they reach the markup.
 */
#include "sandbox/pages.h"

#include "support/html.h"

namespace kestal::sandbox {
namespace {

using support::HtmlEscape;

// The title is escaped here but the body is inserted as markup, so callers must escape the values
// they put into the body and must pass the title unescaped.
std::string Page(std::string_view title, std::string_view body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) +
         "</title>\n<style>body{font-family:sans-serif;background:#0a0c0e;color:#e6e6e6;"
         "display:flex;justify-content:center;padding-top:10vh}main{background:#14171c;"
         "padding:2rem 3rem;border-radius:12px;border-top:4px solid #9161f2}"
         "button{font-size:1rem;padding:.5rem 1.5rem;margin-right:1rem}</style></head>\n"
         "<body><main>" +
         std::string(body) + "</main></body></html>\n";
}

}  // namespace

// The hidden "request" field returns the sign-in's id with the form. Both buttons are named
// "decision", and a browser submits only the clicked one's value, "approve" or "deny".
std::string AuthorizePage(std::string_view action, std::string_view request_id,
                          std::string_view account, std::string_view resource) {
  return Page("Sign in — Kestal sandbox",
              "<h1>Sign in to the Kestal sandbox</h1>\n"
              "<p>The Kestal CLI asks to act on your behalf at " +
                  HtmlEscape(resource) +
                  ".</p>\n"
                  "<form method=\"post\" action=\"" +
                  HtmlEscape(action) +
                  "\">\n"
                  "<input type=\"hidden\" name=\"request\" value=\"" +
                  HtmlEscape(request_id) +
                  "\">\n"
                  "<p><label>Account <input name=\"account\" type=\"email\" value=\"" +
                  HtmlEscape(account) +
                  "\"></label></p>\n"
                  "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>"
                  "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n"
                  "</form>\n");
}

std::string SignInErrorPage(std::string_view message) {
  return Page("Sign-in failed — Kestal sandbox",
              "<h1>Sign-in failed</h1>\n<p>" + HtmlEscape(message) + "</p>\n");
}

std::string AgentSummaryPage(std::string_view name, std::string_view display_name,
                             std::string_view billing_mode) {
  // Escaping the name in the title here as well would turn "&" into "&amp;amp;". An empty display
  // name falls back to the name in the heading.
  return Page(std::string(name) + " — Kestal sandbox",
              "<h1>" + HtmlEscape(display_name.empty() ? name : display_name) + "</h1>\n<p>" +
                  HtmlEscape(name) + " is published on the Kestal sandbox (" +
                  HtmlEscape(billing_mode) + ").</p>\n");
}

}  // namespace kestal::sandbox
