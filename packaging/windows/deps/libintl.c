/* A libintl that translates nothing: every message comes back as it was given. */
#include "libintl.h"

/* The cast only drops const: the result is the caller's own string, not to be written to or freed. */
char *gettext(const char *msgid) { return (char *)msgid; }
char *dgettext(const char *domain, const char *msgid) { return (char *)msgid; }
char *dcgettext(const char *domain, const char *msgid, int category) { return (char *)msgid; }
/* Only n == 1 picks msgid; 0 and 2 both give plural. */
char *ngettext(const char *msgid, const char *plural, unsigned long n) {
  return (char *)(n == 1 ? msgid : plural);
}
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n) {
  return ngettext(msgid, plural, n);
}
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n,
                 int category) {
  return ngettext(msgid, plural, n);
}
/* Nothing is stored: a null domain gives "messages", whatever name was passed before. */
char *textdomain(const char *domain) { return (char *)(domain ? domain : "messages"); }
/* Hands back dir itself, so null stays null. */
char *bindtextdomain(const char *domain, const char *dir) { return (char *)dir; }
char *bind_textdomain_codeset(const char *domain, const char *codeset) { return (char *)codeset; }
