// The head of one HTTP/1.1 request as the test mirrors read it, and the one Range form they
// serve (a single "bytes=" range).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fetchwell::test {

struct THttpRequestHead {
  std::string Raw;  // every byte up to and including the blank line
  std::string Method;
  std::string Target;  // path and query, as sent
  std::string Version;

  // Value of the first header with this name (case-insensitive), trimmed; nullopt if absent.
  std::optional<std::string> Header(std::string_view name) const;
  // True when the client asked to close the connection after this response.
  bool WantsClose() const;
};

// Parses a head that ends with the blank line; nullopt when the request line is malformed.
std::optional<THttpRequestHead> ParseRequestHead(std::string raw);

// The outcome of a Range header against content of a given size.
struct TRangeRequest {
  enum class TKind { Whole, Partial, Unsatisfiable } Kind = TKind::Whole;
  int64_t First = 0;
  int64_t Last = -1;  // inclusive
};

// "bytes=a-b", "bytes=a-" and "bytes=-n" against `size`; a missing, malformed or multi-part
// header asks for the whole content, as a server may answer it.
TRangeRequest ResolveRange(const std::optional<std::string>& header, int64_t size);

}  // namespace fetchwell::test
