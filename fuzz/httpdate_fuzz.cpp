// HTTP date parsing: a time written in any of the three forms parses back
// to itself, and whatever text parses is a valid time of day that reads
// back the same from its IMF-fixdate form.
#include <array>
#include <chrono>
#include <cstdio>

#include "fuzz.hpp"
#include "transport/client.hpp"

using namespace varnix;
using namespace std::chrono;

namespace {

// Indexed by weekday's c_encoding, where 0 is Sunday, so the order must start with Sunday.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Parts {
  int year;
  unsigned month, day, weekday;
  long hour, minute, second;
};

// Flooring to days rounds down even before 1970, so the time of day stays in 0 to 86399 seconds;
// one second before the epoch gives 1969-12-31 at 23:59:59.
Parts parts(sys_seconds t) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss hms(t - days);
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), weekday(days).c_encoding(),
          long(hms.hours().count()), long(hms.minutes().count()), long(hms.seconds().count())};
}

std::string imf(sys_seconds t) {
  Parts p = parts(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", kDays[p.weekday], p.day,
                kMonths[p.month - 1], p.year, p.hour, p.minute, p.second);
  return buf;
}

std::string rfc850(sys_seconds t) {
  Parts p = parts(t);
  char buf[64];
  // Years here are never negative, so year % 100 always writes two digits: 2024 gives 24.
  std::snprintf(buf, sizeof buf, "%s, %02u-%s-%02d %02ld:%02ld:%02ld GMT", kLongDays[p.weekday], p.day,
                kMonths[p.month - 1], p.year % 100, p.hour, p.minute, p.second);
  return buf;
}

std::string asctime(sys_seconds t) {
  Parts p = parts(t);
  char buf[64];
  // The day is padded with a space, not a zero, as in "Jan  5".
  std::snprintf(buf, sizeof buf, "%s %s %2u %02ld:%02ld:%02ld %04d", kDays[p.weekday], kMonths[p.month - 1], p.day,
                p.hour, p.minute, p.second, p.year);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{fuzz::text(data, size)};
  // Taken before u64 reads, so the whole input is also parsed as text, including the eight bytes
  // that pick the time.
  std::string_view whole = r.rest;

  // Years 0000 to 9999 are what four digits can write.
  const sys_seconds first = sys_days{year{0} / 1 / 1};
  const sys_seconds end = sys_days{year{10000} / 1 / 1};
  // The seconds from year 0 to year 10000; the modulo maps any 64-bit value into that range.
  const auto span = static_cast<std::uint64_t>((end - first).count());
  sys_seconds t = first + seconds{static_cast<std::int64_t>(r.u64() % span)};

  auto a = transport::parseHTTPDate(imf(t));
  FUZZ_CHECK(a && *a == t);
  auto c = transport::parseHTTPDate(asctime(t));
  FUZZ_CHECK(c && *c == t);
  // Two-digit years stand for 1969 to 2068.
  int y = parts(t).year;
  // Only in this range does a two-digit year read back as the year it came from.
  if (y >= 1969 && y <= 2068) {
    auto b = transport::parseHTTPDate(rfc850(t));
    FUZZ_CHECK(b && *b == t);
  }

  if (auto p = transport::parseHTTPDate(whole)) {
    // Whatever parses must fall within the four-digit years.
    FUZZ_CHECK(*p >= first && *p < end);
    auto again = transport::parseHTTPDate(imf(*p));
    FUZZ_CHECK(again && *again == *p);
  }
  return 0;
}
