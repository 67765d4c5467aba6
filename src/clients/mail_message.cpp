#include "clients/mail_message.hpp"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace clients {
namespace {

constexpr std::size_t kMaxLineOctets = 998;
constexpr std::size_t kFoldAt = 78;

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool IsDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Text for one header line: every control character (CR and LF above all) becomes a space
// and malformed UTF-8 becomes U+FFFD, so user text can never start a header of its own.
std::string CleanHeaderText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n = core::Utf8SequenceLength(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsPlainASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  }
  return true;
}

// Lines of the body with CRLF, NUL left out (no mail system carries it).
std::vector<std::string> BodyLines(std::string_view body) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else if (c != '\0') {
      lines.back().push_back(c);
    }
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// One line as quoted-printable (RFC 2045), soft breaks keeping lines at 76 octets.
void AppendQuotedPrintable(std::string& out, std::string_view line) {
  std::size_t col = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    std::string piece;
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      piece.assign(1, static_cast<char>(c));
    } else {
      piece = fmt::format("={:02X}", c);
    }
    if (col + piece.size() > 75) {
      out.append("=\r\n");
      col = 0;
    }
    out.append(piece);
    col += piece.size();
  }
  out.append("\r\n");
}

}  // namespace

bool IsMailAddress(std::string_view a) {
  auto at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > 64 || a.size() - at - 1 > 253) return false;
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (domain.empty() || local.front() == '.' || local.back() == '.') return false;
  for (char c : local) {
    if (!IsAtext(c) && c != '.') return false;
  }
  if (domain.front() == '[') {  // an address literal: [192.0.2.1], [IPv6:...]
    if (domain.back() != ']' || domain.size() < 3) return false;
    for (char c : domain.substr(1, domain.size() - 2)) {
      if (!IsDomainChar(c) && c != ':') return false;
    }
    return true;
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.front() == '-') return false;
  for (char c : domain) {
    if (!IsDomainChar(c)) return false;
  }
  return domain.find("..") == std::string_view::npos;
}

std::string FormatMailDate(core::Clock::TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, offset / 60, offset % 60);
}

std::string EncodeHeaderText(std::string_view raw, std::size_t prefix_len) {
  std::string text = CleanHeaderText(raw);
  if (IsPlainASCII(text) && prefix_len + text.size() <= kFoldAt &&
      text.find("=?") == std::string::npos) {
    return text;
  }
  // Each word is at most 75 characters and fits the rest of its line; it is cut between
  // characters, so that every word decodes on its own.
  constexpr std::size_t kMaxWord = 75;
  constexpr std::size_t kFrame = 12;  // "=?UTF-8?B?" and "?="
  std::string out;
  std::size_t col = prefix_len;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t sep = out.empty() ? 0 : 1;
    auto octets_for = [&](std::size_t used) {
      std::size_t room = std::min(kMaxWord, kFoldAt > used + sep ? kFoldAt - used - sep : 0);
      return room > kFrame ? (room - kFrame) / 4 * 3 : 0;
    };
    std::size_t budget = octets_for(col);
    std::size_t first = core::Utf8SequenceLength(text, i);
    if (first == 0) first = 1;
    if (budget < first && !out.empty()) {  // not even one character fits: next line
      out.append("\r\n");
      col = 0;
      budget = octets_for(col);
    }
    std::size_t end = i + first;
    while (end < text.size()) {
      std::size_t n = core::Utf8SequenceLength(text, end);
      if (n == 0) n = 1;
      if (end + n - i > budget) break;
      end += n;
    }
    std::string word = "=?UTF-8?B?" + core::Base64Encode(text.substr(i, end - i)) + "?=";
    if (sep) {
      out.push_back(' ');
      ++col;
    }
    out.append(word);
    col += word.size();
    i = end;
  }
  return out;
}

core::Result<std::string> FormatMessage(const MailMessage& m) {
  if (!IsMailAddress(m.from)) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid sender address");
  }
  if (!IsMailAddress(m.to)) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid recipient address");
  }
  auto lines = BodyLines(m.body);
  bool long_lines = false;
  for (const auto& l : lines) long_lines = long_lines || l.size() > kMaxLineOctets;

  std::string out;
  std::string name = CleanHeaderText(m.from_name);
  std::erase_if(name, [](char c) { return c == '"' || c == '\\'; });
  if (name.empty() || !IsPlainASCII(name)) {
    out += fmt::format("From: <{}>\r\n", m.from);
  } else {
    out += fmt::format("From: \"{}\" <{}>\r\n", name, m.from);
  }
  out += fmt::format("To: {}\r\n", m.to);
  out += "Subject: " + EncodeHeaderText(m.subject, 9) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += long_lines ? "Content-Transfer-Encoding: quoted-printable\r\n"
                    : "Content-Transfer-Encoding: 8bit\r\n";
  out += "Date: " + FormatMailDate(m.date) + "\r\n";
  if (!m.message_id.empty()) out += "Message-ID: <" + m.message_id + ">\r\n";
  out += "\r\n";
  for (const auto& l : lines) {
    if (long_lines) {
      AppendQuotedPrintable(out, l);
    } else {
      out.append(l).append("\r\n");
    }
  }
  return out;
}

}  // namespace clients
