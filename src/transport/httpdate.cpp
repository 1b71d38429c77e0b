/*
 * Parses an HTTP date in any of the three forms HTTP allows, trying the fixed IMF form, then the
 * RFC 850 form, then the asctime form. Each form gets its own copy of a Scan cursor, so one that
 * fails part way leaves the text whole for the next. A form yields Fields, which toTime checks and
 * turns into UTC seconds; the first form giving a real time wins.
 */
#include <array>
#include <cctype>
#include <optional>

#include "common/json.hpp"
#include "transport/client.hpp"

namespace varnix::transport {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII comparison that ignores case, false for different lengths.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A cursor over the text; every step fails by returning false.
struct Scan {
  std::string_view s;

  bool lit(std::string_view l) {
    if (s.substr(0, l.size()) != l) return false;
    s.remove_prefix(l.size());
    return true;
  }

  template <size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (s.size() >= names[i].size() && equalFold(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  // minDigits to maxDigits decimal digits.
  std::optional<int> num(size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    int v = 0;
    while (n < maxDigits && n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) v = v * 10 + (s[n++] - '0');
    if (n < minDigits) return std::nullopt;
    s.remove_prefix(n);
    return v;
  }

  // A zone abbreviation such as GMT, UTC or EST; all are read as UTC.
  bool zone() {
    size_t n = 0;
    while (n < s.size() && std::isupper(static_cast<unsigned char>(s[n]))) ++n;
    // Three to five capital letters; which zone it names is never used.
    if (n < 3 || n > 5) return false;
    s.remove_prefix(n);
    return true;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<std::chrono::sys_seconds> toTime(const Fields& f) {
  using namespace std::chrono;
  // num reads no sign, so only upper bounds need checking; a second of 60 is rejected.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // Rejects days that do not exist, such as 31 Apr or 29 Feb in a non-leap year.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

bool clock(Scan& sc, Fields& f) {
  auto h = sc.num(1, 2);
  if (!h || !sc.lit(":")) return false;
  auto m = sc.num(2, 2);
  if (!m || !sc.lit(":")) return false;
  auto s = sc.num(2, 2);
  if (!s) return false;
  f.hour = *h, f.minute = *m, f.second = *s;
  return true;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<Fields> imfFixdate(Scan sc) {
  Fields f;
  if (!sc.name(kDays) || !sc.lit(", ")) return std::nullopt;
  auto d = sc.num(2, 2);
  if (!d || !sc.lit(" ")) return std::nullopt;
  auto mo = sc.name(kMonths);
  if (!mo || !sc.lit(" ")) return std::nullopt;
  auto y = sc.num(4, 4);
  // The IMF form must end in exactly " GMT" with nothing after it.
  if (!y || !sc.lit(" ") || !clock(sc, f) || !sc.lit(" GMT") || !sc.s.empty()) return std::nullopt;
  f.day = *d, f.month = *mo + 1, f.year = *y;
  return f;
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<Fields> rfc850(Scan sc) {
  Fields f;
  if (!sc.name(kLongDays) || !sc.lit(", ")) return std::nullopt;
  auto d = sc.num(2, 2);
  if (!d || !sc.lit("-")) return std::nullopt;
  auto mo = sc.name(kMonths);
  if (!mo || !sc.lit("-")) return std::nullopt;
  auto y = sc.num(2, 2);
  if (!y || !sc.lit(" ") || !clock(sc, f) || !sc.lit(" ") || !sc.zone() || !sc.s.empty()) return std::nullopt;
  // Two-digit years from 69 up are 19xx, the rest 20xx: 94 gives 1994, 68 gives 2068.
  f.day = *d, f.month = *mo + 1, f.year = *y >= 69 ? 1900 + *y : 2000 + *y;
  return f;
}

// Sun Nov  6 08:49:37 1994
std::optional<Fields> asctime(Scan sc) {
  Fields f;
  if (!sc.name(kDays) || !sc.lit(" ")) return std::nullopt;
  auto mo = sc.name(kMonths);
  if (!mo || !sc.lit(" ")) return std::nullopt;
  // The result is ignored: "Nov  6" has the second blank, "Nov 16" does not.
  sc.lit(" ");  // the day is padded with a blank
  auto d = sc.num(1, 2);
  if (!d || !sc.lit(" ") || !clock(sc, f) || !sc.lit(" ")) return std::nullopt;
  auto y = sc.num(4, 4);
  if (!y || !sc.s.empty()) return std::nullopt;
  f.day = *d, f.month = *mo + 1, f.year = *y;
  return f;
}

}  // namespace

Result<std::chrono::sys_seconds> parseHTTPDate(std::string_view text) {
  for (auto form : {imfFixdate, rfc850, asctime}) {
    if (auto f = form(Scan{text})) {
      // A form that parses but gives an impossible time still lets the next form try.
      if (auto t = toTime(*f)) return *t;
    }
  }
  return failf("parsing time {} as \"Mon Jan _2 15:04:05 2006\": cannot parse", quote(text));
}

}  // namespace varnix::transport
