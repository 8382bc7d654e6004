// Fuzzes the form reader: any body, in any chunking, under a url-encoded, multipart or other
// content type. Chunking never changes what is read, a url-encoded body reads as its pairs,
// and the field's value is the first of the body's or the query's, as the type ranks them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "page/form.hpp"
#include "page/url_encoded.hpp"

namespace {

constexpr std::string_view kField = "patch-preference";

void check(bool holds) {
  if (!holds) std::abort();
}

// Reads the input from the front: a byte, or a run of bytes whose length is the next byte.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view Run(std::size_t most) {
    std::size_t n = std::min<std::size_t>(Byte() % (most + 1), rest_.size());
    std::string_view run = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return run;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string contentTypeFrom(Input& input) {
  switch (input.Byte() % 5) {
    case 0: return "application/x-www-form-urlencoded";
    case 1: return "multipart/form-data; boundary=" + std::string(input.Run(70));
    case 2: return "multipart/form-data; boundary=" + quoted(input.Run(70));
    case 3: return std::string(input.Run(100));  // whatever a client may send
    default: return "";                          // no Content-Type at all
  }
}

std::vector<std::string> readWhole(std::string_view contentType, std::string_view body) {
  pw::page::FormBodyReader reader(contentType, kField);
  reader.Feed(body);
  reader.Finish();
  return reader.Values();
}

}  // namespace

// The input: the content type's choice (and its boundary or text), four chunk sizes, the
// query string, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  std::string contentType = contentTypeFrom(input);
  std::size_t sizes[4];
  for (std::size_t& s : sizes) s = 1 + input.Byte();
  std::string_view query = input.Run(64);
  std::string_view body = input.Rest();

  pw::page::FormBodyReader reader(contentType, kField);
  if (reader.WantsBody()) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
      std::string_view chunk = body.substr(at, sizes[i % 4]);
      reader.Feed(chunk);
      at += chunk.size();
    }
    reader.Finish();
    check(reader.Values() == readWhole(contentType, body));
  } else {
    check(readWhole(contentType, body).empty());
  }

  std::vector<std::pair<std::string, std::string>> pairs = pw::page::ParseURLEncoded(body);
  if (contentType == "application/x-www-form-urlencoded") {
    std::vector<std::string> wanted;
    for (const auto& [name, value] : pairs) {
      if (name == kField) wanted.push_back(value);
    }
    check(reader.Values() == wanted);
  }

  // The body's first value and the query's rank as QueryFirst() says.
  std::vector<std::string> fromQuery;
  for (const auto& [name, v] : pw::page::ParseURLEncoded(query)) {
    if (name == kField) fromQuery.push_back(v);
  }
  const std::vector<std::string>& fromBody = reader.Values();
  std::string expected;
  if (!fromBody.empty() && !reader.QueryFirst()) {
    expected = fromBody.front();
  } else if (!fromQuery.empty()) {
    expected = fromQuery.front();
  } else if (!fromBody.empty()) {
    expected = fromBody.front();
  }
  check(pw::page::FirstFormValue(kField, query, &reader) == expected);
  check(pw::page::FirstFormValue(kField, query, nullptr) == (fromQuery.empty() ? "" : fromQuery.front()));
  return 0;
}
