#include "clients/ical.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace clients::ical {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

core::Error Invalid(std::string_view what) {
  return core::Error(core::ErrorKind::kInvalid, fmt::format("invalid calendar: {}", what));
}

// Splits one unfolded content line into name, parameters and value. Colons and
// semicolons inside double-quoted parameter values do not count.
core::Result<Property> ParseLine(std::string_view line) {
  Property p;
  std::size_t i = 0;
  auto name_end = line.find_first_of(";:");
  if (name_end == std::string_view::npos || name_end == 0) {
    return core::Fail(Invalid("content line without name and value"));
  }
  p.name = Upper(line.substr(0, name_end));
  i = name_end;
  while (i < line.size() && line[i] == ';') {
    ++i;
    auto eq = line.find('=', i);
    if (eq == std::string_view::npos) return core::Fail(Invalid("parameter without value"));
    std::string pname = Upper(line.substr(i, eq - i));
    i = eq + 1;
    std::string pvalue;
    // A parameter may list several values, each quoted or not.
    while (i < line.size()) {
      if (line[i] == '"') {
        auto close = line.find('"', i + 1);
        if (close == std::string_view::npos) return core::Fail(Invalid("unterminated quote"));
        pvalue.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        auto stop = line.find_first_of(";:,", i);
        if (stop == std::string_view::npos) stop = line.size();
        pvalue.append(line.substr(i, stop - i));
        i = stop;
      }
      if (i < line.size() && line[i] == ',') {
        pvalue.push_back(',');
        ++i;
        continue;
      }
      break;
    }
    p.params.emplace_back(std::move(pname), std::move(pvalue));
  }
  if (i >= line.size() || line[i] != ':') return core::Fail(Invalid("content line without ':'"));
  p.value = std::string(line.substr(i + 1));
  return p;
}

// Length of the UTF-8 sequence that starts with lead byte b (1 for anything else).
std::size_t SequenceLength(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

const Property* Component::Find(std::string_view n) const {
  for (const auto& p : properties) {
    if (p.name == n) return &p;
  }
  return nullptr;
}

std::string Component::Text(std::string_view n) const {
  const Property* p = Find(n);
  return p ? UnescapeText(p->value) : std::string();
}

core::Result<Component> Parse(std::string_view text) {
  std::vector<Component> stack;
  std::optional<Component> root;
  std::string line;
  bool have_line = false;

  auto flush = [&]() -> core::Status {
    if (!have_line) return {};
    have_line = false;
    if (line.empty()) return {};
    auto p = ParseLine(line);
    if (!p) return core::Fail(p.error());
    if (p->name == "BEGIN") {
      if (root) return core::Fail(Invalid("content after the end of the calendar"));
      if (stack.size() >= kMaxDepth) return core::Fail(Invalid("components nested too deeply"));
      Component c;
      c.name = Upper(p->value);
      stack.push_back(std::move(c));
    } else if (p->name == "END") {
      if (stack.empty() || stack.back().name != Upper(p->value)) {
        return core::Fail(Invalid("END without matching BEGIN"));
      }
      Component done = std::move(stack.back());
      stack.pop_back();
      if (stack.empty()) {
        root = std::move(done);
      } else {
        stack.back().components.push_back(std::move(done));
      }
    } else {
      if (stack.empty()) return core::Fail(Invalid("property outside a component"));
      stack.back().properties.push_back(std::move(*p));
    }
    return {};
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
      if (!have_line) return core::Fail(Invalid("continuation without a line"));
      raw.remove_prefix(1);
    } else {
      if (auto st = flush(); !st) return core::Fail(st.error());
      line.clear();
      have_line = true;
    }
    if (line.size() + raw.size() > kMaxLineBytes) return core::Fail(Invalid("line too long"));
    line.append(raw);
  }
  if (auto st = flush(); !st) return core::Fail(st.error());
  if (!stack.empty()) return core::Fail(Invalid("missing END:" + stack.back().name));
  if (!root) return core::Fail(Invalid("no component"));
  return std::move(*root);
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string NormalizeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += '\n';
  }
  return out;
}

std::string UnescapeText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == value.size()) break;
    char e = value[i];
    out += (e == 'n' || e == 'N') ? '\n' : e;
  }
  return out;
}

std::string FormatUtc(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Writer& Writer::Begin(std::string_view component) {
  Line(fmt::format("BEGIN:{}", component));
  return *this;
}

Writer& Writer::End(std::string_view component) {
  Line(fmt::format("END:{}", component));
  return *this;
}

Writer& Writer::Text(std::string_view name, std::string_view text) {
  return Raw(name, EscapeText(text));
}

Writer& Writer::Raw(std::string_view name, std::string_view value, std::string_view params) {
  std::string line(name);
  line.append(params).append(":").append(value);
  Line(line);
  return *this;
}

void Writer::Line(std::string_view line) {
  // The first line holds 75 octets, each continuation a space and 74 more.
  std::size_t limit = 75;
  while (line.size() > limit) {
    std::size_t cut = 0;
    while (cut < line.size()) {
      std::size_t n = SequenceLength(static_cast<unsigned char>(line[cut]));
      if (cut + n > limit || cut + n > line.size()) break;
      cut += n;
    }
    if (cut == 0) cut = std::min(limit, line.size());
    out_.append(line.substr(0, cut)).append("\r\n ");
    line.remove_prefix(cut);
    limit = 74;
  }
  out_.append(line).append("\r\n");
}

}  // namespace clients::ical
