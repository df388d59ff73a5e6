#include "launcher/window_pages.h"

#include "common/text.h"

namespace varnik::launcher {

std::string untrusted_certificate_page(const std::string &address) {
  return "<!doctype html><html lang=\"nb\"><head><meta charset=\"utf-8\">"
         "<title>Tjeneren kan ikke bekreftes</title><style>body{font:16px/1.5 sans-serif;"
         "max-width:40rem;margin:4rem auto;padding:0 1rem;color:#1f2a27}</style></head><body>"
         "<h1>Tjeneren kan ikke bekreftes</h1><p>Varnik CRM skulle åpne <strong>" +
         text::html_escape(address) +
         "</strong>, men sertifikatet til tjeneren er ikke godkjent av denne maskinen. Sidene "
         "vises derfor ikke: noen kan stå mellom deg og tjeneren.</p><p>Be den som drifter "
         "tjeneren om å sjekke sertifikatet, eller om å legge firmaets rotsertifikat inn blant "
         "maskinens godkjente sertifikater. Adressen står i <code>server.ini</code> i mappen "
         "VarnikCRM, eller i VARNIK_CRM_SERVER_URL.</p></body></html>";
}

} // namespace varnik::launcher
