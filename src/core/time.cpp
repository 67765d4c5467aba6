#include "core/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace core {
namespace {

using Clock_ = std::chrono::system_clock;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::string FormatWithOffset(Clock::TimePoint t, long offset_seconds, int fraction_digits,
                             bool trim_fraction) {
  using namespace std::chrono;
  auto local = t + seconds(offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = duration_cast<nanoseconds>(tod - h - m - s).count();
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), h.count(), m.count(), s.count());
  if (fraction_digits > 0) {
    std::string frac = fmt::format("{:09}", ns).substr(0, fraction_digits);
    if (trim_fraction) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

std::string TimestampFromPostgres(std::string_view pg) {
  // "2025-03-30 10:15:00.5+02" / "...+05:30"; anything else (infinity) passes unchanged.
  if (pg.size() < 20 || pg[10] != ' ') return std::string(pg);
  std::string out(pg);
  out[10] = 'T';
  std::size_t sign = out.find_first_of("+-", 19);
  if (sign == std::string::npos) return out;
  std::string_view off = std::string_view(out).substr(sign);
  std::string zone;
  if (off == "+00" || off == "+00:00" || off == "-00") {
    zone = "Z";
  } else if (off.size() == 3) {
    zone = std::string(off) + ":00";
  } else {
    zone = std::string(off.substr(0, 6));  // RFC 3339 has no seconds in offsets
  }
  out.resize(sign);
  out += zone;
  return out;
}

namespace {

// RFC 3339 text split into whole seconds (UTC) and the digits of the fraction.
struct Fields {
  std::chrono::sys_seconds seconds;
  std::string_view fraction;
};

std::optional<Fields> ParseFields(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  std::string_view fraction;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    // Any number of digits is valid.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    fraction = s.substr(start, pos - start);
  }
  long offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Four-digit years and a day's offset stay far inside 64-bit seconds.
  return Fields{sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset), fraction};
}

// The first n digits of a fraction as a count of 10^-n seconds (missing digits are zeros).
long long FractionUnits(std::string_view digits, std::size_t n) {
  long long v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return v;
}

}  // namespace

std::optional<std::chrono::year_month_day> ParseCalendarDate(std::string_view s) {
  using namespace std::chrono;
  int y, m, d;
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || y == 0) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<Instant> ParseInstant(std::string_view s) {
  using namespace std::chrono;
  auto f = ParseFields(s);
  if (!f) return std::nullopt;
  long long us = FractionUnits(f->fraction, 6);
  if (f->fraction.size() > 6 && f->fraction[6] >= '5') ++us;
  Instant t = time_point_cast<microseconds>(f->seconds) + microseconds(us);
  constexpr Instant kFirst = sys_days(year(1) / January / 1);
  constexpr Instant kEnd = sys_days(year(10000) / January / 1);
  if (t < kFirst || t >= kEnd) return std::nullopt;
  return t;
}

std::optional<Clock::TimePoint> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto f = ParseFields(s);
  if (!f) return std::nullopt;
  // Digits below a nanosecond are dropped. The clock counts nanoseconds in 64 bits: refuse
  // what it cannot hold rather than overflow.
  constexpr auto kLimit = duration_cast<seconds>(Clock::TimePoint::duration::max()) - seconds(1);
  auto since = f->seconds.time_since_epoch();
  if (since > kLimit || since < -kLimit) return std::nullopt;
  return time_point_cast<Clock::TimePoint::duration>(f->seconds) +
         nanoseconds(FractionUnits(f->fraction, 9));
}

std::string FormatRFC3339UTC(Clock::TimePoint t) { return FormatWithOffset(t, 0, 9, true); }

std::string FormatRFC3339LocalMillis(Clock::TimePoint t) {
  std::time_t tt = Clock_::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return FormatWithOffset(t, tm.tm_gmtoff, 3, false);
}

std::chrono::year_month_day LocalDate(Clock::TimePoint t) {
  using namespace std::chrono;
  std::time_t tt = Clock_::to_time_t(floor<seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
         day(static_cast<unsigned>(tm.tm_mday));
}

Clock::TimePoint LocalDayStart(std::chrono::year_month_day d) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(d.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(d.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(d.day()));
  tm.tm_isdst = -1;
  return Clock_::from_time_t(std::mktime(&tm));
}

}  // namespace core
