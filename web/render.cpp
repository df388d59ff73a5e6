#include "web/render.h"

#include "services/user_auth.h"
#include "web/templates.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace varnik::web {
namespace {

// Longest Location we send; clients give up on header lines far shorter than a megabyte.
constexpr std::size_t kMaxLocation = 8000;

View user_view(const db::Row &user) {
  View v(user);
  v.set("is_admin", user_auth::is_admin(user.text("role")));
  // Until a new password is chosen every other page leads back to /bytt-passord, so the frame
  // offers nothing but signing out.
  v.set("password_change_due", user.integer("must_change_password") == 1);
  return v;
}

// The navigation entry a path belongs to, so base.html can mark it.
std::string nav_section(const std::string &path) {
  static const std::pair<const char *, const char *> prefixes[] = {
      {"/customers/registrer", "register"},
      {"/customers", "customers"},
      {"/unassigned", "unassigned"},
      {"/oversikt", "oversikt"},
      {"/products", "products"},
      {"/quotes", "quotes"},
      {"/users", "users"},
      {"/settings", "settings"},
      {"/oppfolging", "followups"},
  };
  if (path == "/") return "board";
  for (const auto &[prefix, name] : prefixes)
    if (path.rfind(prefix, 0) == 0) return name;
  return "";
}

// The page's own HTML goes into base.html after rendering, in place of this mark: through the
// template engine a page of megabytes would be copied three more times.
constexpr const char *kContentMark = "\x01"
                                     "content"
                                     "\x01";

// Appends content with each block_mark(i) replaced by blocks[i]; the marks stand in order.
void append_with_blocks(std::string &html, const std::string &content,
                        std::vector<std::string> &blocks) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string mark = block_mark(i);
    std::size_t at = content.find(mark, from);
    if (at == std::string::npos) {
      // A page hides an empty list's table, and the mark with it.
      if (blocks[i].empty()) continue;
      throw std::logic_error("the page shows no " + mark);
    }
    html.append(content, from, at - from).append(blocks[i]);
    std::string().swap(blocks[i]); // a long list's rows are let go as soon as they are copied
    from = at + mark.size();
  }
  html.append(content, from);
}

std::string with_content(const std::string &frame, const std::string &content,
                         std::vector<std::string> &blocks) {
  // The last mark is base.html's own: only fixed markup follows it, while a text shown before
  // it (a name, a message) might hold the mark.
  auto at = frame.rfind(kContentMark);
  if (at == std::string::npos) throw std::logic_error("base.html shows no content");
  std::size_t size = frame.size() + content.size();
  for (const auto &block : blocks) size += block.size();
  std::string html;
  html.reserve(size);
  html.append(frame, 0, at);
  append_with_blocks(html, content, blocks);
  html.append(frame, at + std::strlen(kContentMark));
  return html;
}

// set_content without its copy of the body.
void set_html(Response &res, std::string html) {
  res.body = std::move(html);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

View with_common(const Request &req, View vars) {
  const auto &user = req.user();
  if (!vars.get("current_user")) vars.set("current_user", user ? user_view(*user) : View(false));
  // The frame's header shows the company name also where a page has its own company_name
  // (the settings form shows the stored text, which may be empty).
  std::string site_name = company_name();
  vars.set("site_name", site_name);
  if (!vars.get("company_name")) vars.set("company_name", site_name);
  return vars;
}

} // namespace

std::string company_name() {
  auto name = db::get_setting(db::get_db(), "company_name");
  return name && !name->empty() ? *name : "Varnik CRM";
}

std::string block_mark(std::size_t i) {
  // Escaped text never holds a "<", so no shown value can pass for a mark.
  return "<!--block " + std::to_string(i) + "-->";
}

void render(Request &req, Response &res, const std::string &template_name, View vars, int status) {
  render(req, res, template_name, std::move(vars), {}, status);
}

void render(Request &req, Response &res, const std::string &template_name, View vars,
            std::vector<std::string> blocks, int status) {
  vars = with_common(req, std::move(vars));
  // base.html reads only these of the page's variables; copying the rest (a list of thousands
  // of rows) into the frame's data would double the page's work.
  View page;
  for (const char *name : {"page_title", "page_class", "site_name", "current_user"})
    if (const View *value = vars.get(name)) page.set(name, *value);
  std::string content = templates::render(template_name, vars);
  vars = View(); // a long list's data is let go before the page is put together
  page.set("content", kContentMark);
  View flashes = View::list();
  for (const auto &f : req.take_flashes())
    flashes.push(View{{"category", f.category}, {"message", f.message}});
  page.set("flashes", flashes);
  std::string section = nav_section(req.http.path);
  if (!section.empty()) page.set("nav_" + section, true);
  res.status = status;
  set_html(res, with_content(templates::render("base.html", page), content, blocks));
}

std::string render_mail(const Request &req, const std::string &template_name, View vars) {
  return templates::render(template_name, with_common(req, std::move(vars)));
}

void redirect(Response &res, const std::string &path) {
  res.status = 302;
  // A header value never carries a line break; set_header drops such values silently.
  std::string location = path;
  location.erase(std::remove_if(location.begin(), location.end(),
                                [](char c) { return c == '\r' || c == '\n'; }),
                 location.end());
  // A path that carries a very long form value back (a group name, a return path) would make a
  // header no browser reads; the page without its query, or the board, is answered instead.
  if (location.size() > kMaxLocation) location = location.substr(0, location.find('?'));
  if (location.size() > kMaxLocation) location = "/";
  res.set_header("Location", location);
}

void error_page(Request &req, Response &res, int status, const std::string &title,
                const std::string &message) {
  render(req, res, "error.html",
         View{{"title", title}, {"message", message}, {"page_title", title}}, status);
}

void customer_not_found(Request &req, Response &res) {
  error_page(req, res, 404, "Fant ikke kunden", "Kunden finnes ikke eller er slettet.");
}

void text_answer(Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void plain_status(Response &res, int status, const std::string &title,
                  const std::string &explanation) {
  res.status = status;
  // The frame's own texts only: nothing from the request is shown here.
  std::string paragraph = explanation.empty() ? "" : "<p>" + explanation + "</p>";
  res.set_content("<!doctype html><html lang=\"nb\"><head><meta charset=\"utf-8\"><title>" + title +
                      "</title></head><body><h1>" + title + "</h1>" + paragraph + "</body></html>",
                  "text/html; charset=utf-8");
}

} // namespace varnik::web
