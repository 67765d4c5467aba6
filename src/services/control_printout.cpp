// The printout of the end-of-day list: text laid out by Pango (line breaking, shaping of
// umlauts and other scripts), drawn by cairo onto A4 PDF pages.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include <ctime>
#include <memory>

#include "core/time.hpp"
#include "services/deadline_control_service.hpp"

namespace services {
namespace {

constexpr double kPageWidth = 595.276;  // A4 in points
constexpr double kPageHeight = 841.89;
constexpr double kMargin = 56.7;  // 2 cm
constexpr double kTextWidth = kPageWidth - 2 * kMargin;
constexpr double kHeaderHeight = 58;
constexpr double kFooterHeight = 28;
constexpr double kBodyTop = kMargin + kHeaderHeight;
constexpr double kBodyBottom = kPageHeight - kMargin - kFooterHeight;
constexpr double kBlockGap = 7;
constexpr std::string_view kFont = "DejaVu Sans";

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct LayoutFree {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutFree>;

cairo_status_t AppendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// "2027-01-05" as "05.01.2027", as German readers write a date.
std::string GermanDate(const core::Date& d) {
  const auto ymd = d.ymd();
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

// An instant in the server's zone, "05.01.2027 17:42".
std::string LocalTime(core::Clock::TimePoint at) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min);
}
// The same of a stored instant; the text itself when unreadable.
std::string LocalTime(const core::Timestamp& t) {
  auto at = core::ParseRFC3339(t.text);
  return at ? LocalTime(*at) : t.text;
}

std::string StatusText(std::string_view status) {
  if (status == "pending") return "offen";
  if (status == "completed") return "erledigt";
  if (status == "struck") return "gestrichen";
  return std::string(status);
}

std::string MethodText(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"bea", "beA"}, {"egvp", "EGVP"},    {"upc_cms", "UPC CMS"}, {"epo_online", "EPA Online"},
      {"fax", "Fax"}, {"courier", "Bote"}, {"post", "Post"},       {"other", "Sonstiges"}};
  for (const auto& [code, name] : kNames) {
    if (code == method) return std::string(name);
  }
  return std::string(method);
}

// The lines of one deadline's block: the first in bold.
std::vector<std::string> BlockLines(const models::ControlDeadline& d) {
  std::vector<std::string> out;
  out.push_back(fmt::format("Akte {} — {}: {}", d.case_number, d.case_title, d.title));
  out.push_back(fmt::format("Fällig: {}   Vorfrist: {}   Status: {}", GermanDate(d.due_date),
                            d.warning_date ? GermanDate(*d.warning_date) : std::string("keine"),
                            StatusText(d.status)));
  out.push_back(fmt::format("Verantwortlich: {}", d.responsible_email ? *d.responsible_email
                                                  : d.responsible_id
                                                      ? d.responsible_id->ToString()
                                                      : std::string("niemand zugewiesen")));
  if (d.checked_at) {
    out.push_back(fmt::format("Gegengeprüft: {} am {}",
                              d.checked_by_email ? *d.checked_by_email
                              : d.checked_by     ? d.checked_by->ToString()
                                                 : std::string("?"),
                              LocalTime(*d.checked_at)));
  } else {
    out.push_back(fmt::format("Nicht gegengeprüft (eingetragen {})", LocalTime(d.entered_at)));
  }
  if (d.status == "completed") {
    if (d.proof_missing) {
      out.push_back(fmt::format("Erledigt {} — NACHWEIS FEHLT",
                                d.completed_at ? LocalTime(*d.completed_at) : std::string()));
    } else {
      out.push_back(fmt::format(
          "Erledigt {} — Nachweis: {}, {}{}",
          d.completed_at ? LocalTime(*d.completed_at) : std::string(),
          MethodText(d.completion_method.value_or("")), d.completion_reference.value_or(""),
          d.completion_sent_at ? ", versandt " + LocalTime(*d.completion_sent_at) : ""));
    }
  }
  if (d.status == "struck") {
    out.push_back(fmt::format("Gestrichen {}{}",
                              d.struck_at ? LocalTime(*d.struck_at) : std::string(),
                              d.struck_reason ? " — Grund: " + *d.struck_reason : ""));
  }
  return out;
}

// What the pages are made of, laid out before any is drawn, so that every footer can give
// the number of pages.
struct Piece {
  Layout layout;
  double height = 0;
  double indent = 0;
  double gap_before = 0;
  bool keep_with_next = false;  // a heading stays on the page of its first block
};

class Printout {
 public:
  explicit Printout(cairo_t* cr) : cr_(cr) {}

  Layout Text(std::string_view text, double size, bool bold, double width = kTextWidth) {
    Layout l(pango_cairo_create_layout(cr_));
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, std::string(kFont).c_str());
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(l.get(), font);
    pango_font_description_free(font);
    pango_layout_set_width(l.get(), static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(l.get(), text.data(), static_cast<int>(text.size()));
    return l;
  }

  void Add(Layout l, double indent, double gap_before, bool keep_with_next = false) {
    int w = 0, h = 0;
    pango_layout_get_size(l.get(), &w, &h);
    pieces_.push_back(
        {std::move(l), static_cast<double>(h) / PANGO_SCALE, indent, gap_before, keep_with_next});
  }

  // Page breaks: the first piece of each page.
  std::vector<std::size_t> Paginate() const {
    std::vector<std::size_t> starts{0};
    double y = kBodyTop;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      double need = p.gap_before + p.height;
      if (p.keep_with_next && i + 1 < pieces_.size()) need += pieces_[i + 1].height + kBlockGap;
      bool page_empty = starts.back() == i;
      if (!page_empty && y + need > kBodyBottom) {
        starts.push_back(i);
        y = kBodyTop;
      }
      y += (starts.back() == i ? 0 : p.gap_before) + p.height;
    }
    return starts;
  }

  void Draw(std::string_view firm, std::string_view title, const std::string& printed_at) {
    auto starts = Paginate();
    const std::size_t pages = starts.size();
    for (std::size_t page = 0; page < pages; ++page) {
      DrawAt(Text(firm, 14, true), kMargin, kMargin);
      DrawAt(Text(title, 11, false), kMargin, kMargin + 22);
      cairo_set_line_width(cr_, 0.6);
      cairo_move_to(cr_, kMargin, kMargin + kHeaderHeight - 12);
      cairo_line_to(cr_, kPageWidth - kMargin, kMargin + kHeaderHeight - 12);
      cairo_stroke(cr_);

      const std::size_t end = page + 1 < pages ? starts[page + 1] : pieces_.size();
      double y = kBodyTop;
      for (std::size_t i = starts[page]; i < end; ++i) {
        if (i != starts[page]) y += pieces_[i].gap_before;
        DrawAt(pieces_[i].layout.get(), kMargin + pieces_[i].indent, y);
        y += pieces_[i].height;
      }

      auto footer = Text(fmt::format("Seite {} von {}", page + 1, pages), 8, false);
      pango_layout_set_alignment(footer.get(), PANGO_ALIGN_RIGHT);
      DrawAt(footer.get(), kMargin, kPageHeight - kMargin - 10);
      DrawAt(Text(fmt::format("Gedruckt {}", printed_at), 8, false).get(), kMargin,
             kPageHeight - kMargin - 10);
      cairo_show_page(cr_);
    }
  }

 private:
  void DrawAt(const Layout& l, double x, double y) { DrawAt(l.get(), x, y); }
  void DrawAt(PangoLayout* l, double x, double y) {
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, l);
  }

  cairo_t* cr_;
  std::vector<Piece> pieces_;
};

}  // namespace

core::Result<std::string> RenderControlPrintout(const models::ControlDay& day,
                                                core::Clock::TimePoint printed_at) {
  std::string pdf;
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_pdf_surface_create_for_stream(&AppendTo, &pdf, kPageWidth, kPageHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return core::Fail(
        core::ErrorKind::kInternal,
        std::string("pdf surface: ") + cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  const std::string title = "Fristenkontrolle vom " + GermanDate(day.date);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                 (title + " — " + day.firm).c_str());
  {
    std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    Printout p(cr.get());
    const std::pair<std::string_view, const std::vector<models::ControlDeadline>*> sections[] = {
        {"Heute fällig, nicht erledigt", &day.due},
        {"Heute erledigt", &day.completed},
        {"Vorfristen heute", &day.pre_deadlines},
        {"Heute eingetragen, nicht gegengeprüft", &day.unchecked},
        {"Heute gestrichen", &day.struck},
    };
    bool first = true;
    for (const auto& [heading, list] : sections) {
      p.Add(p.Text(fmt::format("{} ({})", heading, list->size()), 11, true), 0, first ? 0 : 14,
            true);
      first = false;
      if (list->empty()) {
        p.Add(p.Text("keine", 9, false), 12, 4);
        continue;
      }
      for (const auto& d : *list) {
        auto lines = BlockLines(d);
        std::string rest;
        for (std::size_t i = 1; i < lines.size(); ++i) rest += (i > 1 ? "\n" : "") + lines[i];
        p.Add(p.Text(lines.front(), 9.5, true, kTextWidth - 12), 12, kBlockGap, true);
        p.Add(p.Text(rest, 9, false, kTextWidth - 24), 24, 1);
      }
    }
    p.Add(p.Text("Abzeichnung", 11, true), 0, 18, true);
    if (day.sign_offs.empty()) {
      p.Add(p.Text("Noch nicht abgezeichnet.", 9, false), 12, 4);
    }
    for (const auto& s : day.sign_offs) {
      p.Add(p.Text(fmt::format("Abgezeichnet von {} am {}{}",
                               s.signed_by_email ? *s.signed_by_email : s.signed_by.ToString(),
                               LocalTime(s.signed_at), s.note ? " — " + *s.note : ""),
                   9, false),
            12, 4);
    }
    p.Add(p.Text("Geprüft gegen den Kalender: ______________________   Datum, Uhrzeit: "
                 "________________",
                 9, false),
          12, 22);
    p.Draw(day.firm, title, LocalTime(printed_at));
    if (auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS) {
      return core::Fail(core::ErrorKind::kInternal,
                        std::string("drawing the printout: ") + cairo_status_to_string(st));
    }
  }
  cairo_surface_finish(surface.get());
  if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) {
    return core::Fail(core::ErrorKind::kInternal,
                      std::string("writing the printout: ") + cairo_status_to_string(st));
  }
  return pdf;
}

}  // namespace services
