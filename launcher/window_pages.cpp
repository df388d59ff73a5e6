/*
 * Builds two complete Norwegian HTML pages as strings, one for a certificate this machine does not
 * accept and one for a server that gave no answer. Both public functions pass a fixed title and a
 * body to one shared wrapper. For the second page, the host is cut out of the raw address and
 * placed in a sentence chosen by cause.
 */
#include "launcher/window_pages.h"

#include "common/text.h"

namespace varnik::launcher {

namespace {

// A page of the window's own, with title as its title and heading above body (HTML).
std::string window_page(const std::string &title, const std::string &body) {
  // Title and body go in as they are, so callers must escape whatever they did not write
  // themselves.
  return "<!doctype html><html lang=\"nb\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font:16px/1.5 sans-serif;max-width:40rem;margin:4rem auto;"
         "padding:0 1rem;color:#1f2a27}a{color:#2d5b4f}</style></head><body><h1>" +
         title + "</h1>" + body + "</body></html>";
}

} // namespace

std::string untrusted_certificate_page(const std::string &address) {
  return window_page(
      "Tjeneren kan ikke bekreftes",
      "<p>Varnik CRM skulle åpne <strong>" + text::html_escape(address) +
          "</strong>, men sertifikatet til tjeneren er ikke godkjent av denne maskinen. Sidene "
          "vises derfor ikke: noen kan stå mellom deg og tjeneren.</p><p>Be den som drifter "
          "tjeneren om å sjekke sertifikatet, eller om å legge firmaets rotsertifikat inn blant "
          "maskinens godkjente sertifikater. Adressen står i <code>server.ini</code> i mappen "
          "VarnikCRM, eller i VARNIK_CRM_SERVER_URL.</p>");
}

namespace {

std::string host_of(const std::string &address) {
  auto start = address.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // Searching from start matters, since the slashes of "://" would otherwise match first.
  auto end = address.find_first_of("/?#", start);
  return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Returns plain text with the host unescaped; the caller escapes the whole sentence.
std::string reason(Unreachable why, const std::string &host) {
  switch (why) {
  case Unreachable::refused:
    return "Maskinen " + host +
           " svarte, men Varnik CRM kjører ikke der nå (forbindelsen ble "
           "avvist). Tjenesten kan være stoppet, for eksempel mens "
           "tjeneren startes på nytt.";
  case Unreachable::not_found:
    return "Fant ikke maskinen " + host +
           ". Sjekk at adressen er skrevet riktig, og at denne maskinen er koblet til "
           "firmaets nett.";
  case Unreachable::timed_out:
    return "Tjeneren " + host +
           " svarte ikke i tide. Nettet kan være nede, eller tjeneren er "
           "opptatt.";
  // Leaves the switch for the general sentence below, which claims no cause.
  case Unreachable::other: break;
  }
  return "Forbindelsen til " + host + " kunne ikke opprettes.";
}

} // namespace

std::string unreachable_server_page(const std::string &address, Unreachable why) {
  std::string shown = text::html_escape(address);
  // The escaped address serves as both visible text and link target, while host_of gets the raw
  // one so that nothing is escaped twice.
  return window_page(
      "Får ikke kontakt med tjeneren",
      "<p>Varnik CRM skulle åpne <strong>" + shown + "</strong>, men fikk ikke svar.</p><p>" +
          text::html_escape(reason(why, host_of(address))) + "</p><p><a href=\"" + shown +
          "\">Prøv igjen</a></p><p>Står feilen seg, si fra til den som drifter tjeneren. Adressen "
          "står i <code>server.ini</code> i mappen VarnikCRM, eller i "
          "VARNIK_CRM_SERVER_URL.</p>");
}

} // namespace varnik::launcher
