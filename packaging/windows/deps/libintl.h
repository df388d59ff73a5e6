/* A libintl that translates nothing: every message comes back as it was given. */
#ifndef VARNIK_LIBINTL_H
#define VARNIK_LIBINTL_H
#include <locale.h>
/* Windows' C library has no message category; gettext's own libintl.h gives it this number. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
/* The compiler checks a translated format against its arguments as it checks the original. */
#define VARNIK_FORMAT(n) __attribute__((__format_arg__(n)))
#ifdef __cplusplus
extern "C" {
#endif
char *gettext(const char *msgid) VARNIK_FORMAT(1);
char *dgettext(const char *domain, const char *msgid) VARNIK_FORMAT(2);
char *dcgettext(const char *domain, const char *msgid, int category) VARNIK_FORMAT(2);
char *ngettext(const char *msgid, const char *plural, unsigned long n) VARNIK_FORMAT(1)
    VARNIK_FORMAT(2);
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n)
    VARNIK_FORMAT(2) VARNIK_FORMAT(3);
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n,
                 int category) VARNIK_FORMAT(2) VARNIK_FORMAT(3);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dir);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
