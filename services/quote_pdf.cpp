/*
 * Turns a finished quote into PDF bytes in three passes: texts are laid out into blocks of known
 * height, the blocks get a page and a y, and only then is anything drawn. document_blocks fixes
 * the order of the content, paginate assigns the positions, and render draws each page with its
 * footer, which needs the page count that pagination yields. Each block carries a closure with its
 * own laid-out texts, so drawing takes only a context and a y. The decoded logo is kept between
 * calls, separately for each thread.
 */
#include "services/quote_pdf.h"

#include "common/thread_owned.h"

#include <algorithm>
#include <cairo-pdf.h>
#include <cairo.h>
#include <functional>
#include <memory>
#include <pango/pangocairo.h>
#include <stdexcept>
#include <string_view>

namespace varnik::quote_pdf {
namespace {

// ---- Owners of the C handles -------------------------------------------------------------

struct SurfaceFree {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t *c) const { cairo_destroy(c); }
};
struct GObjectFree {
  void operator()(void *o) const { g_object_unref(o); }
};
struct FontFree {
  void operator()(PangoFontDescription *f) const { pango_font_description_free(f); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;
using Layout = std::unique_ptr<PangoLayout, GObjectFree>;
using Font = std::unique_ptr<PangoFontDescription, FontFree>;

// ---- The page ----------------------------------------------------------------------------

// A4 in points; everything below is in points too.
constexpr double kPageWidth = 595.28, kPageHeight = 841.89;
constexpr double kLeft = 50, kRight = kPageWidth - 50, kTop = 45;
constexpr double kBottom = kPageHeight - 60; // the footer lives below this
constexpr double kWidth = kRight - kLeft;
// The table's columns: description, then three right-aligned numbers.
constexpr double kQuantityWidth = 50, kPriceWidth = 110, kSumWidth = 110, kGap = 10;
// The description gets what the number columns leave: 495.28 - 50 - 110 - 110 - 30 = 195.28.
// Widening one of them narrows this one, and the table still ends at kRight.
constexpr double kDescriptionWidth = kWidth - kQuantityWidth - kPriceWidth - kSumWidth - 3 * kGap;
constexpr double kLogoMaxWidth = 170, kLogoMaxHeight = 60;
constexpr const char *kFamily = "DejaVu Sans";

struct Style {
  double size = 9;
  bool bold = false;
  double grey = 0.1; // the ink
  PangoAlignment align = PANGO_ALIGN_LEFT;
};

// Pango counts in units of 1/PANGO_SCALE, so sizes and widths are multiplied on the way in and
// height_of divides on the way out. The layout copies the font description and the text, so
// neither has to outlive this call.
Layout text_layout(cairo_t *cr, std::string_view text, double width, const Style &style) {
  Layout layout(pango_cairo_create_layout(cr));
  Font font(pango_font_description_new());
  pango_font_description_set_family(font.get(), kFamily);
  // An absolute size is in the surface's own units, which are points for a PDF, so no font
  // resolution setting affects it.
  pango_font_description_set_absolute_size(font.get(), style.size * PANGO_SCALE);
  pango_font_description_set_weight(font.get(),
                                    style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
  // A word is broken only when it alone is wider than the column, so a long unbroken text stays
  // out of the next column.
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout.get(), style.align);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

double height_of(PangoLayout *layout) {
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  return static_cast<double>(h) / PANGO_SCALE;
}

// A laid-out text with its ink, drawn at an x and a y given later.
struct Text {
  // Shared, because std::function needs a copyable closure and blocks are copied together with
  // their draw closures.
  std::shared_ptr<PangoLayout> layout;
  double grey = 0.1;
  double height() const { return height_of(layout.get()); }
  void draw(cairo_t *cr, double x, double y) const {
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout.get());
  }
};

Text make_text(cairo_t *cr, std::string_view text, double width, const Style &style = {}) {
  Layout layout = text_layout(cr, text, width, style);
  return {std::shared_ptr<PangoLayout>(layout.release(), GObjectFree()), style.grey};
}

void rule(cairo_t *cr, double y, double from = kLeft, double to = kRight, double width = 0.6) {
  cairo_set_source_rgb(cr, 0.55, 0.55, 0.55);
  cairo_set_line_width(cr, width);
  cairo_move_to(cr, from, y);
  cairo_line_to(cr, to, y);
  cairo_stroke(cr);
}

// An empty part is dropped along with its separator: "A", "" and "B" joined by ", " give "A, B".
std::string joined(const std::vector<std::string> &parts, const char *separator) {
  std::string out;
  for (const auto &p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

std::string labelled_or_empty(const std::string &label, const std::string &value) {
  return value.empty() ? "" : label + value;
}

// Needed for text put into Pango markup, where a raw ampersand or angle bracket would be read as
// syntax.
std::string escaped(const std::string &text) {
  std::unique_ptr<char, decltype(&g_free)> e(g_markup_escape_text(text.c_str(), -1), g_free);
  return e.get();
}

// ---- Blocks and pages --------------------------------------------------------------------

// One piece of the flow: drawn at the y pagination gives it.
struct Block {
  // Must cover all that draw paints, padding included, because the next block is placed right
  // after it.
  double height = 0;
  double space_before = 0;
  std::function<void(cairo_t *, double)> draw;
  bool table_row = false;      // a new page before it repeats the table head
  bool keep_with_next = false; // never the last block of a page (a heading)
};

// Points into the block list or at the repeated table head, so both must outlive the pages and the
// list must not grow once it is paginated.
struct Placed {
  const Block *block;
  double y;
};
using Page = std::vector<Placed>;

// Opens a new page when the next block would pass kBottom (781.89). A heading of height 15 with a
// gap of 16, reached at y 740, starts at 756; with a following block of 20 and no gap it needs 35,
// and 791 is too far, so it moves to y 45 on the next page and the block follows at 60. Blocks are
// not split, and the first on a page is placed whatever its height, so each block is placed
// exactly once.
std::vector<Page> paginate(const std::vector<Block> &blocks, const Block &table_head) {
  std::vector<Page> pages(1);
  double y = kTop;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block &b = blocks[i];
    double need = b.height;
    // A heading goes to the next page together with the block it introduces.
    if (b.keep_with_next && i + 1 < blocks.size())
      need += blocks[i + 1].space_before + blocks[i + 1].height;
    bool top = pages.back().empty();
    double start = top ? y : y + b.space_before;
    if (!top && start + need > kBottom) {
      pages.emplace_back();
      y = kTop;
      // The repeated head pushes the row down by its own height; the row's own gap is dropped, as
      // for any block that starts a page.
      if (b.table_row) {
        pages.back().push_back({&table_head, y});
        y += table_head.height;
      }
      start = y;
    }
    pages.back().push_back({&b, start});
    y = start + b.height;
  }
  return pages;
}

// ---- What the quote is made of -----------------------------------------------------------

Surface decode_png(const std::string &png) {
  // The read position in the PNG bytes: cairo asks for them in pieces. It can live on the stack,
  // since the image is decoded when the create call returns.
  struct Reader {
    std::string_view rest;
  } reader{png};
  auto read = [](void *closure, unsigned char *data, unsigned int length) {
    auto *r = static_cast<Reader *>(closure);
    // Cairo expects exactly length bytes or an error, so a file that is cut short ends as a failed
    // decode.
    if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->rest.data(), length, data);
    r->rest.remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
  };
  Surface s(cairo_image_surface_create_from_png_stream(read, &reader));
  // Cairo reports failure through an error surface, not a null pointer, so only the status tells.
  // With nullptr the quote is made without a logo.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return s;
}

// The logo as a picture, or nullptr for none. Every quote carries the same logo, so each
// thread keeps the last one decoded instead of inflating the PNG for every PDF.
struct DecodedLogo {
  std::string png;
  std::shared_ptr<cairo_surface_t> surface;
};

// Compares the full PNG bytes with those last decoded, so a changed logo is picked up on the next
// call in each thread. A PNG that cannot be decoded leaves no surface and is tried again next
// time. Ownership is shared, so a block holding an earlier logo keeps it alive after the cached
// one is replaced.
std::shared_ptr<cairo_surface_t> logo_surface(const std::string &png) {
  if (png.empty()) return nullptr;
  static auto *per_thread = new ThreadOwned<DecodedLogo>;
  if (!per_thread->get()) per_thread->reset(new DecodedLogo);
  DecodedLogo &last = *per_thread->get();
  if (png != last.png || !last.surface) {
    last.surface.reset(decode_png(png).release(), SurfaceFree());
    last.png = png;
  }
  return last.surface;
}

// Logo, name and contact details stack on the left 55 percent, title and dates on the right. The
// taller column sets the height, and 14 points are added to make room for the closing rule, drawn
// 4 points above the block's end.
Block letterhead_block(cairo_t *cr, const Document &d) {
  const Letterhead &l = d.letterhead;
  std::shared_ptr<cairo_surface_t> logo = logo_surface(l.logo_png);
  double logo_scale = 0, logo_h = 0;
  if (logo) {
    double w = cairo_image_surface_get_width(logo.get());
    double h = cairo_image_surface_get_height(logo.get());
    // The smaller ratio wins, so the logo fits both limits and keeps its shape: 340 x 60 pixels
    // gives min(170/340, 60/60) = 0.5 and is drawn 170 x 30. A logo below both limits is enlarged
    // the same way.
    logo_scale = std::min(kLogoMaxWidth / w, kLogoMaxHeight / h);
    logo_h = h * logo_scale;
  }
  double left_w = kWidth * 0.55;
  Text name = make_text(cr, l.company_name, left_w, {.size = 15, .bold = true});
  std::vector<std::string> contact = {l.address};
  if (!l.org_no.empty()) contact.push_back("Org.nr. " + l.org_no);
  if (!l.phone.empty()) contact.push_back("Telefon " + l.phone);
  if (!l.email.empty()) contact.push_back("E-post " + l.email);
  Text details = make_text(cr, joined(contact, "\n"), left_w, {.size = 8.5, .grey = 0.3});

  double right_w = kWidth - left_w;
  Style right{.size = 9, .align = PANGO_ALIGN_RIGHT};
  Text title =
      make_text(cr, "TILBUD", right_w, {.size = 20, .bold = true, .align = PANGO_ALIGN_RIGHT});
  std::string meta = "Tilbudsnummer: " + d.quote_no + "\nTilbudsdato: " + d.date_text;
  if (!d.valid_text.empty()) meta += "\nGyldig til: " + d.valid_text;
  Text meta_text = make_text(cr, meta, right_w, right);

  double left_h = (logo ? logo_h + 8 : 0) + name.height() + 3 + details.height();
  double right_h = title.height() + 6 + meta_text.height();
  Block b;
  b.height = std::max(left_h, right_h) + 14;
  // The closure copies b as it stands here, so b.height must be set before this line. row_block
  // depends on the same order.
  b.draw = [=](cairo_t *c, double y) {
    double ly = y;
    if (logo) {
      // Save and restore confine the move and the scaling to the logo; the texts after it are
      // placed in page coordinates.
      cairo_save(c);
      cairo_translate(c, kLeft, ly);
      cairo_scale(c, logo_scale, logo_scale);
      cairo_set_source_surface(c, logo.get(), 0, 0);
      cairo_paint(c);
      cairo_restore(c);
      ly += logo_h + 8;
    }
    name.draw(c, kLeft, ly);
    details.draw(c, kLeft, ly + name.height() + 3);
    title.draw(c, kLeft + left_w, y);
    meta_text.draw(c, kLeft + left_w, y + title.height() + 6);
    rule(c, y + b.height - 4, kLeft, kRight, 1.2);
  };
  return b;
}

Block customer_block(cairo_t *cr, const Document &d) {
  Text heading = make_text(cr, "Kunde", kWidth, {.size = 8, .bold = true, .grey = 0.4});
  Text name = make_text(cr, d.customer_name, kWidth / 2, {.size = 10, .bold = true});
  std::vector<std::string> lines = d.address_lines;
  lines.insert(lines.end(), d.contact_lines.begin(), d.contact_lines.end());
  Text rest = make_text(cr, joined(lines, "\n"), kWidth / 2);
  Block b;
  b.space_before = 10;
  b.height = heading.height() + 2 + name.height() + 1 + rest.height();
  b.draw = [=](cairo_t *c, double y) {
    heading.draw(c, kLeft, y);
    y += heading.height() + 2;
    name.draw(c, kLeft, y);
    rest.draw(c, kLeft, y + name.height() + 1);
  };
  return b;
}

// The x of each column's left edge.
constexpr double kQuantityX = kLeft + kDescriptionWidth + kGap;
constexpr double kPriceX = kQuantityX + kQuantityWidth + kGap;
constexpr double kSumX = kPriceX + kPriceWidth + kGap;

struct RowTexts {
  Text description, quantity, price, sum;
};

// Used for the table head and the lines alike, so their columns match. The tallest cell sets the
// height: a wrapped description stretches the row while the numbers stay level with its first
// line.
Block row_block(RowTexts t, double padding, bool head) {
  Block b;
  double h =
      std::max({t.description.height(), t.quantity.height(), t.price.height(), t.sum.height()});
  b.height = h + 2 * padding;
  // The head is no table row itself; otherwise a head moved to a new page would get a second one
  // above it.
  b.table_row = !head;
  b.draw = [=](cairo_t *c, double y) {
    if (head) {
      cairo_set_source_rgb(c, 0.93, 0.93, 0.93);
      cairo_rectangle(c, kLeft, y, kWidth, b.height);
      cairo_fill(c);
    }
    t.description.draw(c, kLeft + 3, y + padding);
    t.quantity.draw(c, kQuantityX, y + padding);
    t.price.draw(c, kPriceX, y + padding);
    t.sum.draw(c, kSumX - 3, y + padding);
    rule(c, y + b.height, kLeft, kRight, head ? 0.9 : 0.3);
  };
  return b;
}

Block table_head(cairo_t *cr) {
  Style bold{.size = 8.5, .bold = true};
  Style bold_right{.size = 8.5, .bold = true, .align = PANGO_ALIGN_RIGHT};
  return row_block({make_text(cr, "Beskrivelse", kDescriptionWidth, bold),
                    make_text(cr, "Antall", kQuantityWidth, bold_right),
                    make_text(cr, "Enhetspris", kPriceWidth, bold_right),
                    make_text(cr, "Sum", kSumWidth, bold_right)},
                   4, true);
}

Block line_block(cairo_t *cr, const Line &line) {
  const std::string &description = line.description;
  Style right{.align = PANGO_ALIGN_RIGHT};
  Text desc = make_text(cr, description, kDescriptionWidth - 6);
  if (!line.product_note.empty()) {
    // The product's name, smaller and grey, under the line's own text.
    Layout layout = text_layout(cr, "", kDescriptionWidth - 6, {});
    // Both texts arrive as plain text and are escaped before joining, so only the span written
    // here acts as markup.
    std::string markup = escaped(description) + "\n<span size=\"7.5pt\" foreground=\"#666666\">" +
                         escaped(line.product_note) + "</span>";
    pango_layout_set_markup(layout.get(), markup.c_str(), -1);
    desc = {std::shared_ptr<PangoLayout>(layout.release(), GObjectFree()), 0.1};
  }
  return row_block({desc, make_text(cr, line.quantity, kQuantityWidth, right),
                    make_text(cr, line.unit_price, kPriceWidth, right),
                    make_text(cr, line.line_total, kSumWidth, right)},
                   4, false);
}

// The label field is 110 + 50 + 10 + 60 = 230 points wide and ends 10 points before the sum
// column; the amount uses the same x as the line sums above it.
Block totals_block(cairo_t *cr, const Document &d) {
  double label_w = kPriceWidth + kQuantityWidth + kGap + 60;
  double label_x = kSumX - kGap - label_w;
  Style strong{.size = 10, .bold = true, .align = PANGO_ALIGN_RIGHT};
  struct Row {
    Text label, value;
  };
  std::vector<Row> rows = {
      {make_text(cr, d.total_label, label_w, strong),
       make_text(cr, d.total_text, kSumWidth, strong)},
  };
  Block b;
  b.space_before = 6;
  // Has to add up exactly as the drawing loop moves y, or the content would no longer match the
  // height given to pagination.
  for (const auto &r : rows) b.height += std::max(r.label.height(), r.value.height()) + 3;
  b.draw = [=](cairo_t *c, double y) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + 1 == rows.size()) rule(c, y - 1, label_x + label_w - 120, kRight, 0.9);
      rows[i].label.draw(c, label_x, y);
      rows[i].value.draw(c, kSumX - 3, y);
      y += std::max(rows[i].label.height(), rows[i].value.height()) + 3;
    }
  };
  return b;
}

// Pagination looks one block ahead, so the heading stays with the first paragraph under it, not
// with the whole text.
Block heading_block(cairo_t *cr, const std::string &text) {
  Text t = make_text(cr, text, kWidth, {.size = 10, .bold = true});
  Block b;
  b.space_before = 16;
  b.height = t.height() + 3;
  b.keep_with_next = true;
  b.draw = [=](cairo_t *c, double y) { t.draw(c, kLeft, y); };
  return b;
}

// A text in paragraphs, one block each, so a long standard text can go on over a page.
void add_paragraphs(cairo_t *cr, std::vector<Block> &blocks, const std::string &text) {
  std::size_t start = 0;
  bool first = true;
  // With <=, a text that ends in a newline gives one last blank paragraph: for "a" plus a newline,
  // start goes 0, 2, 3 against a size of 2, which makes two blocks.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string paragraph = text.substr(start, end - start);
    start = end + 1;
    Text t = make_text(cr, paragraph.empty() ? " " : paragraph, kWidth);
    Block b;
    b.space_before = first ? 0 : 1;
    b.height = t.height();
    b.draw = [=](cairo_t *c, double y) { t.draw(c, kLeft, y); };
    blocks.push_back(std::move(b));
    first = false;
  }
}

Block text_block(cairo_t *cr, const std::string &text, double space_before,
                 const Style &style = {}) {
  Text t = make_text(cr, text, kWidth, style);
  Block b;
  b.space_before = space_before;
  b.height = t.height();
  b.draw = [=](cairo_t *c, double y) { t.draw(c, kLeft, y); };
  return b;
}

// Three fields of (495.28 - 40) / 3 = 151.76 points. The 34 points in the height are 30 down to
// the rule, 3 on to the label and 1 to spare. Being one block, the sentence and the signature
// lines stay on the same page.
Block acceptance_block(cairo_t *cr) {
  Text intro =
      make_text(cr, "Undertegnede aksepterer tilbudet på de vilkår som står over.", kWidth);
  double field_w = (kWidth - 2 * 20) / 3;
  std::vector<Text> labels;
  for (const char *l : {"Sted", "Dato", "Underskrift"})
    labels.push_back(make_text(cr, l, field_w, {.size = 8, .grey = 0.4}));
  Block b;
  b.height = intro.height() + 34 + labels[0].height();
  b.draw = [=](cairo_t *c, double y) {
    intro.draw(c, kLeft, y);
    double line_y = y + intro.height() + 30;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      double x = kLeft + i * (field_w + 20);
      rule(c, line_y, x, x + field_w, 0.8);
      labels[i].draw(c, x, line_y + 3);
    }
  };
  return b;
}

std::vector<Block> document_blocks(cairo_t *cr, const Document &d) {
  std::vector<Block> blocks;
  blocks.push_back(letterhead_block(cr, d));
  blocks.push_back(customer_block(cr, d));
  Block head = table_head(cr);
  // The head in the flow needs a gap above it and must not end a page without a line below. The
  // separate head that render gives to paginate only ever follows a page break and needs neither.
  head.space_before = 16;
  head.keep_with_next = true;
  blocks.push_back(head);
  for (const auto &line : d.lines) blocks.push_back(line_block(cr, line));
  blocks.push_back(totals_block(cr, d));
  if (!d.notes.empty()) {
    blocks.push_back(heading_block(cr, "Merknader"));
    add_paragraphs(cr, blocks, d.notes);
  }
  if (!d.standard_text.empty()) {
    blocks.push_back(heading_block(cr, "Betingelser"));
    add_paragraphs(cr, blocks, d.standard_text);
  }
  blocks.push_back(heading_block(cr, "Kontaktperson"));
  blocks.push_back(text_block(cr,
                              joined({d.seller_name, labelled_or_empty("Telefon ", d.seller_phone),
                                      labelled_or_empty("E-post ", d.seller_email)},
                                     "\n"),
                              0));
  blocks.push_back(heading_block(cr, "Aksept av tilbud"));
  blocks.push_back(acceptance_block(cr));
  return blocks;
}

// Sits below the flow's limit: 781.89 + 22 puts the text at y 803.89, with the rule 5 points
// higher.
void draw_footer(cairo_t *cr, const Document &d, int page, int pages) {
  const Letterhead &l = d.letterhead;
  std::string left = joined({l.company_name, l.org_no.empty() ? "" : "Org.nr. " + l.org_no,
                             l.bank_account.empty() ? "" : "Kontonr. " + l.bank_account},
                            " · ");
  Style small{.size = 7.5, .grey = 0.4};
  Style small_right{.size = 7.5, .grey = 0.4, .align = PANGO_ALIGN_RIGHT};
  double y = kBottom + 22;
  rule(cr, y - 5);
  make_text(cr, left, kWidth - 120, small).draw(cr, kLeft, y);
  std::string number =
      "Tilbud " + d.quote_no + " · Side " + std::to_string(page) + " av " + std::to_string(pages);
  make_text(cr, number, 200, small_right).draw(cr, kRight - 200, y);
}

cairo_status_t append_bytes(void *closure, const unsigned char *data, unsigned int length) {
  static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

} // namespace

std::string render(const Document &d) {
  std::string out;
  {
    // The surface holds a pointer to out and may write to it until it is finished, so it lives in
    // an inner scope that closes before out is returned.
    Surface surface(
        cairo_pdf_surface_create_for_stream(append_bytes, &out, kPageWidth, kPageHeight));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                   ("Tilbud " + d.quote_no).c_str());
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_AUTHOR,
                                   d.letterhead.company_name.c_str());
    Context cr(cairo_create(surface.get()));
    std::vector<Block> blocks = document_blocks(cr.get(), d);
    Block head = table_head(cr.get());
    std::vector<Page> pages = paginate(blocks, head);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      for (const auto &placed : pages[i]) placed.block->draw(cr.get(), placed.y);
      draw_footer(cr.get(), d, static_cast<int>(i + 1), static_cast<int>(pages.size()));
      cairo_show_page(cr.get());
    }
    // The context is released first; finishing then writes the rest of the file through
    // append_bytes. The status is read last because a cairo error stays on the surface, and the
    // final writing can fail too.
    cr.reset();
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error(std::string("PDF-en kunne ikke lages: ") +
                               cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  return out;
}

} // namespace varnik::quote_pdf
