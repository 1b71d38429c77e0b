/*
 * Converts between nanosecond counts and text, rounds durations and prints Unix times in local
 * time. parseDuration reads one number-and-unit group per loop pass into an unsigned total capped
 * at the int64 range; formatDuration picks h, m and s or one sub-second unit and uses fmtFrac for
 * the fractional digits.
 */
#include "common/duration.hpp"

#include <cstdint>
#include <ctime>

#include "common/json.hpp"

namespace varnix {
namespace {

// The hint every duration error ends with.
constexpr std::string_view kForm = "a number with a unit (h, m, s, ms, us, ns), such as 30s, 5m or 1h30m";

Error invalid(std::string_view orig) {
  return Error(fmt::format("invalid duration {}: want {}", quote(orig), kForm), ErrorKind::Invalid);
}

// Writes v's last prec digits as a fraction without trailing zeros and
// returns v with those digits removed.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Example: v=1500000, prec=6 takes the digits 0,0,0,0,0,5 from the lowest; zeros before the
  // first nonzero one are dropped, so ".5" is written and 1 returned.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare 0, with or without a sign, may lack a unit; "00" still needs one.
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(orig));
  // Accumulate in nanoseconds with overflow checks; fractions are scaled
  // exactly as far as 64 bits allow.
  uint64_t total = 0;
  // A negative total may reach 2^63, one past INT64_MAX, so that INT64_MIN parses.
  const uint64_t maxNs = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalid(orig));
    uint64_t whole = 0;
    size_t i = 0;
    bool pre = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying so whole*10+9 cannot wrap; the parse fails once the digits are
      // consumed.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      pre = true;
    }
    if (overflow) return fail(invalid(orig));
    uint64_t frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits past the 18th are skipped, so scale stays at most 10^18.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
        post = true;
      }
    }
    if (!pre && !post) return fail(invalid(orig));
    // The unit runs up to the next digit or dot, so "1h30m" yields h, then 30m in the next pass.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty())
      return fail(Error(fmt::format("duration {} has no unit: want {}", quote(orig), kForm), ErrorKind::Invalid));
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else
      return fail(Error(fmt::format("unknown unit {} in duration {}: want {}", quote(unit), quote(orig), kForm),
                        ErrorKind::Invalid));
    // Division keeps whole*mult from wrapping; 2562048h exceeds the range and fails.
    if (whole > maxNs / mult) return fail(invalid(orig));
    uint64_t v = whole * mult;
    if (frac > 0) {
      // For 1.5h: frac 5 and scale 10, so 5*3600e9/10 = 1800e9 ns is added to 3600e9.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * static_cast<long double>(mult) / static_cast<long double>(scale));
      if (v > maxNs) return fail(invalid(orig));
    }
    if (total > maxNs - v) return fail(invalid(orig));
    total += v;
    s.remove_prefix(u);
  }
  // Negated in 128 bits so that a total of 2^63 becomes INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(-static_cast<__int128>(total)));
  return Duration(static_cast<int64_t>(total));
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // -(n+1)+1 keeps INT64_MIN from overflowing when negated.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    const char* unit;
    int prec;
    if (u < 1000) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string frac;
    uint64_t whole = fmtFrac(frac, u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    // Example: 5400000000000 ns gives 5400 s, written 0s, then 30m0s, then 1h30m0s.
    uint64_t secs = fmtFrac(frac, u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string localDateTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(unixSeconds);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Duration roundDuration(Duration d, Duration unit) {
  int64_t n = d.count(), u = unit.count();
  // Example: n=-25, u=10: r=5, down=-20; 10 is not below 10, so the result moves away from zero to
  // -30.
  int64_t r = n % u;
  if (r < 0) r = -r;
  int64_t down = n < 0 ? n + r : n - r;
  if (r + r < u) return Duration(down);
  return Duration(n < 0 ? down - u : down + u);
}

}  // namespace varnix
