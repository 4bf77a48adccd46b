/*
 * Reads what the test mirrors need from a request head. ParseRequestHead splits the request line
 * and keeps the raw bytes, Header rescans those bytes on every call, and WantsClose builds on
 * Header. ResolveRange maps a Range header onto content of a given size, and answers whole for any
 * form it does not serve.
 */
#include "tests/support/THttpRequestHead.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace fetchwell::test {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A non-negative decimal that fills the whole text; nullopt otherwise.
std::optional<int64_t> ParseOffset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading minus for int64_t, hence the sign check; an overflowing number or
  // trailing text such as "12x" also gives nullopt.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> THttpRequestHead::Header(std::string_view name) const {
  std::string_view rest(Raw);
  size_t lineEnd = rest.find("\r\n");
  if (lineEnd == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(lineEnd + 2);  // skip the request line
  while (!rest.empty()) {
    lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    // The last line may lack CRLF: it is then taken whole and the loop ends.
    rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 2);
    size_t colon = line.find(':');
    // Lines without a colon, the closing blank line among them, are skipped, and a repeated header
    // yields its first value.
    if (colon != std::string_view::npos && EqualsNoCase(Trim(line.substr(0, colon)), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

bool THttpRequestHead::WantsClose() const {
  std::optional<std::string> connection = Header("Connection");
  // The whole value must be "close", so a list such as "keep-alive, close" does not count.
  if (connection) return EqualsNoCase(*connection, "close");
  return Version != "HTTP/1.1";  // HTTP/1.0 closes unless it asks otherwise
}

std::optional<THttpRequestHead> ParseRequestHead(std::string raw) {
  THttpRequestHead head;
  head.Raw = std::move(raw);
  std::string_view line(head.Raw);
  line = line.substr(0, line.find("\r\n"));
  size_t firstSpace = line.find(' ');
  size_t lastSpace = line.rfind(' ');
  // The target is everything between the first and the last space: "GET /a b HTTP/1.1" gives "/a
  // b".
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return std::nullopt;
  head.Method = std::string(line.substr(0, firstSpace));
  head.Target = std::string(Trim(line.substr(firstSpace + 1, lastSpace - firstSpace - 1)));
  head.Version = std::string(line.substr(lastSpace + 1));
  if (head.Method.empty() || head.Target.empty() || head.Version.rfind("HTTP/", 0) != 0) {
    return std::nullopt;
  }
  return head;
}

TRangeRequest ResolveRange(const std::optional<std::string>& header, int64_t size) {
  TRangeRequest whole{TRangeRequest::TKind::Whole, 0, size - 1};
  if (!header) return whole;
  std::string_view rangeText = Trim(*header);
  if (rangeText.rfind("bytes=", 0) != 0) return whole;
  rangeText.remove_prefix(6);
  size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos || rangeText.find(',') != std::string_view::npos) return whole;
  std::string_view firstText = Trim(rangeText.substr(0, dash));
  std::string_view lastText = Trim(rangeText.substr(dash + 1));
  const TRangeRequest unsatisfiable{TRangeRequest::TKind::Unsatisfiable, 0, -1};

  if (firstText.empty()) {  // suffix form: the last n bytes
    std::optional<int64_t> count = ParseOffset(lastText);
    if (!count) return whole;
    // With size 1000, "bytes=-200" gives 800..999 and "bytes=-5000" is clamped to 0..999.
    if (*count == 0 || size == 0) return unsatisfiable;
    return {TRangeRequest::TKind::Partial, std::max<int64_t>(0, size - *count), size - 1};
  }
  std::optional<int64_t> first = ParseOffset(firstText);
  std::optional<int64_t> last =
      lastText.empty() ? std::optional<int64_t>(size - 1) : ParseOffset(lastText);
  // With size 1000, "bytes=900-5000" is cut to 900..999, while "bytes=5-3" is answered whole.
  if (!first || !last || (!lastText.empty() && *last < *first)) return whole;
  // A start at or past the end, as "bytes=1000-" for size 1000, is unsatisfiable even with an open
  // end.
  if (*first >= size) return unsatisfiable;
  return {TRangeRequest::TKind::Partial, *first, std::min(*last, size - 1)};
}

}  // namespace fetchwell::test
