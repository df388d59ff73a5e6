// The texts the user sees are Norwegian written with æ, ø and å: no ASCII stand-ins ("pakrevd"
// for "påkrevd") and no English. The pages' templates and the sentences in the sources are
// scanned for known stand-in words and for English words; the window's own pages are checked as
// they are made.
#include "launcher/window_pages.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

using namespace varnik;
namespace fs = std::filesystem;

namespace {

// Norwegian words as they come out when æ, ø and å are typed as a, o and ae.
const std::set<std::string> kStandIns = {
    "pakrevd", "stottet",    "stotte", "forsok",  "forste",   "apne",
    "apen",    "apent",      "ogsa",   "pa",      "ma",       "na",
    "nar",     "sok",        "soke",   "sokt",    "nokkel",   "nokkelfil",
    "kjop",    "prov",       "prove",  "fullfor", "fullfort", "storrelse",
    "gar",     "fa",         "sma",    "hoyre",   "onsker",   "sporsmal",
    "losning", "oppfolging", "arsak",  "maned",   "vaere",    "forhandsvisning",
    "ovrige",  "enna",       "sla",
};

// English words that no Norwegian sentence of the program has.
const std::set<std::string> kEnglish = {
    "the",       "and",         "please",   "error",    "failed",     "could",   "not",
    "found",     "cannot",      "unable",   "invalid",  "connection", "refused", "unknown",
    "forbidden", "unavailable", "gateway",  "request",  "internal",   "your",    "with",
    "from",      "this",        "click",    "loading",  "submit",     "cancel",  "save",
    "delete",    "password",    "settings", "customer", "customers",  "quote",   "users",
    "search",    "back",        "previous",
};

std::string read_file(const fs::path &file) {
  std::ostringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

// The words of a text in lower case; paths such as /forste-admin are not words of the text.
std::vector<std::string> words(const std::string &text) {
  static const std::regex path(R"(/[A-Za-z0-9_/{}.?=&-]*)");
  static const std::regex word("[A-Za-z]+");
  std::string without_paths = std::regex_replace(text, path, " ");
  std::vector<std::string> out;
  for (std::sregex_iterator it(without_paths.begin(), without_paths.end(), word), end; it != end;
       ++it) {
    std::string w = it->str();
    for (auto &c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(w);
  }
  return out;
}

// What a text says wrongly: "stand-in: pakrevd", "English: could".
std::vector<std::string> findings(const std::string &text, bool check_english) {
  std::vector<std::string> out;
  for (const auto &w : words(text)) {
    if (kStandIns.count(w)) out.push_back("stand-in: " + w);
    if (check_english && kEnglish.count(w)) out.push_back("English: " + w);
  }
  return out;
}

// A template's text as the user sees it: the text between the tags and the attributes that are
// shown or read aloud; mustache tags, styles and scripts left out.
std::vector<std::string> shown_texts(std::string html) {
  html = std::regex_replace(html, std::regex(R"(\{\{[^}]*\}\})"), " ");
  html = std::regex_replace(html, std::regex(R"(<style[\s\S]*?</style>)"), " ");
  static const std::regex attribute(
      R"re(\b(?:alt|title|placeholder|aria-label|data-confirm)="([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it)
    out.push_back((*it)[1].str());
  out.push_back(std::regex_replace(html, std::regex("<[^>]*>"), " "));
  return out;
}

// A literal reads as a sentence for the user when it holds Norwegian letters or quotes, or
// starts with a capital and has several words; names, SQL and protocol lines do not.
bool reads_as_sentence(const std::string &literal) {
  static const std::regex upper_word(R"(\b[A-Z]{3,}\b)");
  if (literal.find('_') != std::string::npos || std::regex_search(literal, upper_word))
    return false;
  for (const char *mark : {"æ", "ø", "å", "Æ", "Ø", "Å", "«", "–"})
    if (literal.find(mark) != std::string::npos) return true;
  static const std::regex capitalised(R"(^[A-Z][a-z]+[ ,.:;!?]+[A-Za-z])");
  return std::regex_search(literal, capitalised);
}

// Lines whose literals go to the developer (standard error, internal exceptions), not the user.
bool developer_line(const std::string &line) {
  static const std::regex internal(
      R"(std::cerr|runtime_error|logic_error|invalid_argument|filesystem_error|InvalidToken|)"
      R"(fprintf|trace\(|#include|^\s*//)");
  return std::regex_search(line, internal);
}

// The findings of every string literal with a blank in a source file, as "file:line: finding".
std::vector<std::string> source_findings(const fs::path &file) {
  static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  std::vector<std::string> out;
  std::istringstream in(read_file(file));
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (developer_line(line)) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it) {
      std::string text = (*it)[1].str();
      if (text.find(' ') == std::string::npos || text.find("\\r\\n") != std::string::npos) continue;
      for (const auto &f : findings(text, reads_as_sentence(text)))
        out.push_back(file.filename().string() + ":" + std::to_string(number) + ": " + f);
    }
  }
  return out;
}

std::vector<fs::path> files_in(const std::string &folder, const std::set<std::string> &extensions) {
  std::vector<fs::path> out;
  for (const auto &e : fs::directory_iterator(fs::path(VARNIK_SOURCE_DIR) / folder))
    if (extensions.count(e.path().extension().string())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

// The scanner itself: what it must catch, and what it must let be.
TEST(Texts, TheScanCatchesStandInsAndEnglishAndNothingElse) {
  struct Case {
    std::string text;
    bool english;
    std::vector<std::string> expected;
  } cases[] = {
      {"Filtypen er ikke stottet.", true, {"stand-in: stottet"}},
      {"gruppe og modell er pakrevd", false, {"stand-in: pakrevd"}},
      {"Could not connect to crm.fjordhus.test: Connection refused",
       true,
       {"English: could", "English: not", "English: connection", "English: refused"}},
      {"Filtypen er ikke støttet. Gå til /forste-admin", true, {}},
      {"Feil brukernavn eller passord.", true, {}},
  };
  for (const auto &c : cases) EXPECT_EQ(findings(c.text, c.english), c.expected) << c.text;
  EXPECT_TRUE(reads_as_sentence("Could not connect: Connection refused"));
  EXPECT_TRUE(reads_as_sentence("ugyldig byte på linje"));
  EXPECT_FALSE(reads_as_sentence(" AND done_at IS NULL"));
  EXPECT_FALSE(reads_as_sentence("page_title"));
}

TEST(Texts, TemplatesHaveNoStandInsAndNoEnglish) {
  std::vector<std::string> found;
  for (const auto &file : files_in("templates", {".html"}))
    for (const auto &text : shown_texts(read_file(file)))
      for (const auto &f : findings(text, true))
        found.push_back(file.filename().string() + ": " + f);
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST(Texts, SentencesInTheSourcesHaveNoStandInsAndNoEnglish) {
  std::vector<std::string> found;
  for (const char *folder : {"web", "services", "storage", "launcher"})
    for (const auto &file : files_in(folder, {".cpp", ".h"}))
      for (const auto &f : source_findings(file)) found.push_back(f);
  for (const auto &f : source_findings(fs::path(VARNIK_SOURCE_DIR) / "static/app.js"))
    found.push_back(f);
  EXPECT_EQ(found, std::vector<std::string>{});
}

// The window's own pages, for a server that does not answer and for one it cannot trust, say in
// Norwegian what happened, with the address escaped.
TEST(Texts, TheWindowsOwnPagesAreNorwegian) {
  using launcher::Unreachable;
  std::string address = "https://crm.fjordhus.test/?a=1&b=<2>";
  struct Case {
    Unreachable why;
    const char *says;
  } cases[] = {
      {Unreachable::refused, "Varnik CRM kjører ikke der nå"},
      {Unreachable::not_found, "Fant ikke maskinen crm.fjordhus.test."},
      {Unreachable::timed_out, "svarte ikke i tide"},
      {Unreachable::other, "kunne ikke opprettes"},
  };
  for (const auto &c : cases) {
    std::string page = launcher::unreachable_server_page(address, c.why);
    EXPECT_NE(page.find(c.says), std::string::npos) << page;
    EXPECT_NE(page.find("lang=\"nb\""), std::string::npos);
    EXPECT_NE(page.find("href=\"https://crm.fjordhus.test/?a=1&amp;b=&lt;2&gt;\">Prøv igjen"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<2>"), std::string::npos);
    for (const auto &text : shown_texts(page))
      EXPECT_EQ(findings(text, true), std::vector<std::string>{}) << text;
  }
  for (const auto &text : shown_texts(launcher::untrusted_certificate_page(address)))
    EXPECT_EQ(findings(text, true), std::vector<std::string>{}) << text;
}
