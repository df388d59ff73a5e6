/*
 * Finds a form by its id with plain string searches, then walks its inputs, textareas and selects
 * with one regular expression and collects name and value pairs. Values are unescaped on the way
 * out, so a test can encode them afresh when it posts them. The patterns expect double-quoted
 * attributes and, in a select, options whose first attribute is the value.
 */
#include "tests/support/html_form.h"

#include <cstring>
#include <regex>

namespace varnik::test {
namespace {

std::string unescape(std::string s) {
  static const std::pair<const char *, const char *> entities[] = {
      {"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&amp;", "&"}};
  // The ampersand comes last so that text escaped twice loses one layer only: &amp;lt; ends as
  // &lt; and not as a bare less-than sign.
  for (const auto &[from, to] : entities) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::strlen(from), to);
  }
  return s;
}

// The whitespace before the name keeps data-name from matching when name is asked for. A missing
// attribute and an empty one both give an empty string.
std::string attribute(const std::string &tag, const std::string &name) {
  std::smatch m;
  if (std::regex_search(tag, m, std::regex("\\s" + name + "=\"([^\"]*)\""))) return unescape(m[1]);
  return "";
}

bool has_flag(const std::string &tag, const std::string &name) {
  return std::regex_search(tag, std::regex("\\s" + name + "(\\s|>|=)"));
}

} // namespace

Fields form_fields(const std::string &html, const std::string &form_id) {
  Fields out;
  auto start = html.find("id=\"" + form_id + "\"");
  if (start == std::string::npos) return out;
  start = html.rfind("<form", start);
  auto end = html.find("</form>", start);
  std::string form = html.substr(start, end - start);
  static const std::regex element("<input[^>]*>|<textarea[^>]*>[^<]*</textarea>|"
                                  "<select[^>]*>[\\s\\S]*?</select>");
  for (std::sregex_iterator it(form.begin(), form.end(), element), done; it != done; ++it) {
    std::string tag = it->str();
    std::string name = attribute(tag, "name");
    if (name.empty()) continue;
    if (tag.rfind("<textarea", 0) == 0) {
      auto open_end = tag.find('>');
      out.emplace_back(name,
                       unescape(tag.substr(open_end + 1, tag.rfind("</textarea>") - open_end - 1)));
    } else if (tag.rfind("<select", 0) == 0) {
      std::smatch m;
      if (std::regex_search(tag, m, std::regex("<option value=\"([^\"]*)\"[^>]*\\sselected")))
        out.emplace_back(name, unescape(m[1]));
    } else {
      std::string type = attribute(tag, "type");
      if (type == "submit" || type == "button" || type == "file") continue;
      if ((type == "checkbox" || type == "radio") && !has_flag(tag, "checked")) continue;
      out.emplace_back(name, attribute(tag, "value"));
    }
  }
  return out;
}

} // namespace varnik::test
