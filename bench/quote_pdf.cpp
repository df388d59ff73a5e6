// Times the quote PDF of a 5-line and a 60-line quote (with a logo), and of the largest quote
// the editor takes (200 lines of 2 000 characters, 10 000 characters of notes; once in words,
// once as unbroken runs, the hardest case for line breaking), straight through the renderer,
// and reports the process's memory. Run by hand:
//   ninja -C build bench_quote_pdf && build/bench/bench_quote_pdf [rounds] [sample.pdf]
// With a file name, the 60-line quote is also written there, to look at.
#include "services/quote_pdf.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace varnik;
using Clock = std::chrono::steady_clock;

namespace {

// A 600 × 200 logo made with cairo, as PNG bytes.
std::string logo_png() {
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 200);
  cairo_t *cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.18, 0.36, 0.31);
  cairo_rectangle(cr, 20, 20, 560, 160);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void *closure, const unsigned char *data, unsigned int length) {
        static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// A line text of chars characters: words, or one unbroken run.
std::string line_text(int number, std::size_t chars, bool unbroken) {
  std::string text = "Linje " + std::to_string(number) + ": ";
  const std::string words =
      unbroken ? "bjelkelaggulvåserogisolasjon" : "bjelkelag gulvåser og isolasjon ";
  while (text.size() < chars) text += words;
  text.resize(chars); // the words are ASCII but for å, which may be cut: fine for a benchmark
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0xC0) text.pop_back();
  return text;
}

quote_pdf::Document document(int lines, std::size_t chars = 0, bool unbroken = false) {
  quote_pdf::Document d;
  d.letterhead = {"Fjordhus Bygg AS", "Storgata 5\n2609 Lillehammer",
                  "912 345 678",      "61 00 00 00",
                  "post@fjordhus.no", "1234.56.78903",
                  logo_png()};
  d.quote_no = "T-2026-0042";
  d.date_text = "01.03.2026";
  d.valid_text = "31.03.2026";
  d.customer_name = "Kåre Ødegård";
  d.address_lines = {"Fjellveien 1", "2600 Lillehammer"};
  d.contact_lines = {"Telefon: 900 00 000"};
  for (int i = 1; i <= lines; ++i)
    d.lines.push_back({chars ? line_text(i, chars, unbroken)
                             : "Linje " + std::to_string(i) + ": bjelkelag, gulvåser og isolasjon",
                       i % 3 ? "" : "Hytte Fjellro", "2", "1 000,00 NOK", "2 000,00 NOK"});
  d.total_label = "Totalt (NOK)";
  d.total_text = "120 000,00 NOK";
  d.notes = chars ? line_text(0, 10000, unbroken) : "Levering uke 14.";
  d.standard_text = "Prisen inkluderer frakt.\nTilbudet gjelder i 30 dager.";
  d.seller_name = "Ola Selgersen";
  d.seller_email = "ola@fjordhus.no";
  return d;
}

long rss_kib(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// CPU time of this thread: on a busy machine the wall clock counts other programs' turns too.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void run(const char *what, const quote_pdf::Document &d, int rounds) {
  std::vector<double> ms, cpu;
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    double cpu_start = cpu_ms();
    bytes = quote_pdf::render(d).size();
    cpu.push_back(cpu_ms() - cpu_start);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double first = ms.front(), first_cpu = cpu.front();
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%s: wall first %.1f ms, median %.1f ms, max %.1f ms; CPU first %.1f ms, "
              "median %.1f ms; %zu bytes\n",
              what, first, ms[ms.size() / 2], ms.back(), first_cpu, cpu[cpu.size() / 2], bytes);
}

} // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? std::stoi(argv[1]) : 50;
  std::printf("before: VmRSS %ld KiB\n", rss_kib("VmRSS:"));
  run("5 lines", document(5), rounds);
  run("60 lines", document(60), rounds);
  int big_rounds = std::max(1, rounds / 10);
  run("largest allowed, words", document(200, 2000), big_rounds);
  run("largest allowed, unbroken", document(200, 2000, true), big_rounds);
  std::printf("after: VmRSS %ld KiB, VmHWM %ld KiB\n", rss_kib("VmRSS:"), rss_kib("VmHWM:"));
  if (argc > 2) std::ofstream(argv[2], std::ios::binary) << quote_pdf::render(document(60));
}
