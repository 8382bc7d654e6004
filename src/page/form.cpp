#include "page/form.hpp"

#include <algorithm>
#include <optional>

namespace pw::page {
namespace {

constexpr std::string_view UrlEncodedType = "application/x-www-form-urlencoded";
constexpr std::string_view MultipartType = "multipart/form-data";
// Every part costs this much on top of its names, headers and value.
constexpr std::size_t PerPartCharge = 1024;
// A part's header block longer than this is not a form a browser sends.
constexpr std::size_t MaxPartHeaderBytes = 10 << 10;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "+" is a space and %XX one byte; nothing when an escape is malformed.
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int high = hexValue(s[i + 1]);
      int low = hexValue(s[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class Visit>
void forEachPair(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto name = unescapeForm(pair.substr(0, eq));
    if (!name) continue;
    auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    visit(std::move(*name), std::move(*value));
  }
}

// A header value such as `form-data; name="x"` or `multipart/form-data;
// boundary=y`: the leading token in lower case and the parameters with their
// names in lower case. `valid` is false when the parameters do not parse.
struct HeaderValue {
  std::string token;
  std::vector<std::pair<std::string, std::string>> parameters;
  bool valid = true;

  const std::string* Parameter(std::string_view name) const {
    for (const auto& [n, v] : parameters) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

HeaderValue parseHeaderValue(std::string_view text) {
  HeaderValue out;
  std::size_t i = text.find(';');
  out.token = lowerAscii(trimSpaces(text.substr(0, i)));
  auto fail = [&out] {
    out.valid = false;
    out.parameters.clear();
    return out;
  };
  while (i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && isSpaceOrTab(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == ';') continue;
    std::size_t eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] != '=') return fail();
    std::string name = lowerAscii(trimSpaces(text.substr(i, eq - i)));
    if (name.empty()) return fail();
    i = eq + 1;
    while (i < text.size() && isSpaceOrTab(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          value.push_back(text[++i]);
        } else if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(text[i]);
        }
      }
      if (!closed) return fail();
      while (i < text.size() && isSpaceOrTab(text[i])) ++i;
      if (i < text.size() && text[i] != ';') return fail();
    } else {
      std::size_t end = std::min(text.find(';', i), text.size());
      value = std::string(trimSpaces(text.substr(i, end - i)));
      if (value.empty()) return fail();
      i = end;
    }
    out.parameters.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  forEachPair(text, [&pairs](std::string name, std::string value) {
    pairs.emplace_back(std::move(name), std::move(value));
  });
  return pairs;
}

// Scans a multipart/form-data body as it arrives. Between chunks it holds at
// most one delimiter's length of unscanned input plus one part's header block, and
// stores only the values of the wanted field; everything else is counted
// against the limits and let go.
class FormBodyReader::MultipartScanner {
 public:
  MultipartScanner(std::string_view boundary, std::string_view wanted)
      : delimiter_("\n--" + std::string(boundary)), wanted_(wanted), pending_("\n") {
    // The leading line feed lets the first delimiter open the body without a
    // line end before it, like every later one.
  }

  void Feed(std::string_view chunk) {
    if (stage_ == Stage::Epilogue || stage_ == Stage::Failed) return;
    pending_.append(chunk);
    std::size_t used = 0;
    while (used < pending_.size() && stage_ != Stage::Epilogue && stage_ != Stage::Failed) {
      std::size_t step = scan(std::string_view(pending_).substr(used));
      if (step == 0) break;
      used += step;
    }
    if (stage_ == Stage::Epilogue || stage_ == Stage::Failed) {
      std::string().swap(pending_);
      std::string().swap(current_);
      if (stage_ == Stage::Failed) values_.clear();
    } else {
      pending_.erase(0, used);
    }
  }

  bool Complete() const { return stage_ == Stage::Epilogue; }
  std::vector<std::string> TakeValues() { return std::move(values_); }

 private:
  enum class Stage { Preamble, AfterDelimiter, Headers, Content, Epilogue, Failed };
  enum class Tail { Start, Dash, Padding, CarriageReturn };

  // Scans the start of `data`; gives the bytes used, 0 when more are needed.
  std::size_t scan(std::string_view data) {
    switch (stage_) {
      case Stage::Preamble:
        return scanPreamble(data);
      case Stage::AfterDelimiter:
        return scanAfterDelimiter(data);
      case Stage::Headers:
        return scanHeaders(data);
      case Stage::Content:
        return scanContent(data);
      case Stage::Epilogue:
      case Stage::Failed:
        break;
    }
    return data.size();
  }

  std::size_t scanPreamble(std::string_view data) {
    std::size_t at = data.find(delimiter_);
    if (at != std::string_view::npos) {
      enterAfterDelimiter();
      return at + delimiter_.size();
    }
    std::size_t keep = delimiter_.size() - 1;
    return data.size() > keep ? data.size() - keep : 0;
  }

  // After "--boundary": "--" closes the body; otherwise blanks, then the line
  // end before the next part's headers. Anything else breaks the framing,
  // since no line may start with the delimiter.
  std::size_t scanAfterDelimiter(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      char c = data[i];
      switch (tail_) {
        case Tail::Start:
          if (c == '-') {
            tail_ = Tail::Dash;
            continue;
          }
          [[fallthrough]];
        case Tail::Padding:
          if (isSpaceOrTab(c)) {
            tail_ = Tail::Padding;
          } else if (c == '\r') {
            tail_ = Tail::CarriageReturn;
          } else if (c == '\n') {
            beginPart();
            return i + 1;
          } else {
            return fail();
          }
          break;
        case Tail::Dash:
          if (c != '-') return fail();
          stage_ = Stage::Epilogue;
          return i + 1;
        case Tail::CarriageReturn:
          if (c != '\n') return fail();
          beginPart();
          return i + 1;
      }
    }
    return data.size();
  }

  std::size_t scanHeaders(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      char c = data[i];
      headers_.push_back(c);
      if (headers_.size() > MaxPartHeaderBytes) return fail();
      if (c == '\r') continue;
      if (c != '\n') {
        ++lineLength_;
        continue;
      }
      if (lineLength_ > 0) {
        lineLength_ = 0;
        continue;
      }
      if (!readHeaders()) return fail();
      return i + 1;
    }
    return data.size();
  }

  std::size_t scanContent(std::string_view data) {
    std::size_t at = data.find(delimiter_);
    if (at == std::string_view::npos) {
      // Holding back a delimiter's length keeps any partial delimiter and the
      // carriage return before it.
      std::size_t keep = delimiter_.size();
      if (data.size() <= keep) return 0;
      std::size_t used = data.size() - keep;
      if (!takeContent(data.substr(0, used))) return fail();
      return used;
    }
    std::size_t end = at > 0 && data[at - 1] == '\r' ? at - 1 : at;
    if (!takeContent(data.substr(0, end))) return fail();
    endPart();
    enterAfterDelimiter();
    return at + delimiter_.size();
  }

  void enterAfterDelimiter() {
    stage_ = Stage::AfterDelimiter;
    tail_ = Tail::Start;
  }

  void beginPart() {
    if (++parts_ > MaxMultipartParts) {
      fail();
      return;
    }
    stage_ = Stage::Headers;
    headers_.clear();
    lineLength_ = 0;
  }

  // Reads the part's header block; false when it is malformed or over budget.
  bool readHeaders() {
    std::optional<std::string> disposition;
    std::string_view block = headers_;
    std::string last;  // the header being read, continuation lines included
    auto finishHeader = [&]() {
      if (last.empty()) return true;
      std::string_view header = last;
      std::size_t colon = header.find(':');
      if (colon == std::string_view::npos) return false;
      std::string name = lowerAscii(trimSpaces(header.substr(0, colon)));
      if (name.empty()) return false;
      if (!disposition && name == "content-disposition") {
        disposition = std::string(trimSpaces(header.substr(colon + 1)));
      }
      last.clear();
      return true;
    };
    while (!block.empty()) {
      std::size_t lf = block.find('\n');
      std::string_view line = block.substr(0, lf);
      block.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (isSpaceOrTab(line.front())) {
        if (last.empty()) return false;
        last.push_back(' ');
        last.append(trimSpaces(line));
        continue;
      }
      if (!finishHeader()) return false;
      last = std::string(line);
    }
    if (!finishHeader()) return false;

    std::string name;
    bool isFile = false;
    if (disposition) {
      HeaderValue value = parseHeaderValue(*disposition);
      if (value.valid && value.token == "form-data") {
        if (const std::string* n = value.Parameter("name")) name = *n;
        for (const auto& [parameter, unused] : value.parameters) {
          if (parameter == "filename" || parameter.starts_with("filename*")) isFile = true;
        }
      }
    }
    if (!charge(PerPartCharge + headers_.size() + name.size())) return false;
    counting_ = !isFile && !name.empty();
    storing_ = counting_ && name == wanted_;
    current_.clear();
    std::string().swap(headers_);
    stage_ = Stage::Content;
    return true;
  }

  bool takeContent(std::string_view content) {
    if (!counting_) return true;
    if (!charge(content.size())) return false;
    if (storing_) current_.append(content);
    return true;
  }

  void endPart() {
    if (storing_) values_.push_back(std::move(current_));
    current_.clear();
    counting_ = storing_ = false;
  }

  bool charge(std::size_t bytes) {
    used_ += bytes;
    return used_ <= MultipartMemoryBudget;
  }

  // Marks the body broken; gives 0 so that the scan stops.
  std::size_t fail() {
    stage_ = Stage::Failed;
    return 0;
  }

  const std::string delimiter_;  // "\n--boundary"; a carriage return before it belongs to it too
  const std::string wanted_;
  std::string pending_;
  Stage stage_ = Stage::Preamble;
  Tail tail_ = Tail::Start;
  std::string headers_;
  std::size_t lineLength_ = 0;
  std::size_t parts_ = 0;
  std::size_t used_ = 0;
  bool counting_ = false;
  bool storing_ = false;
  std::string current_;
  std::vector<std::string> values_;
};

FormBodyReader::FormBodyReader(std::string_view contentType, std::string_view wantedField)
    : wanted_(wantedField) {
  HeaderValue type = parseHeaderValue(contentType);
  if (type.token == UrlEncodedType) {
    kind_ = Kind::UrlEncoded;
  } else if (type.token == MultipartType) {
    kind_ = Kind::Multipart;
    const std::string* boundary = type.valid ? type.Parameter("boundary") : nullptr;
    if (boundary != nullptr && !boundary->empty()) {
      multipart_ = std::make_unique<MultipartScanner>(*boundary, wanted_);
    } else {
      dropped_ = true;
    }
  }
}

FormBodyReader::~FormBodyReader() = default;
FormBodyReader::FormBodyReader(FormBodyReader&&) noexcept = default;
FormBodyReader& FormBodyReader::operator=(FormBodyReader&&) noexcept = default;

bool FormBodyReader::WantsBody() const { return kind_ != Kind::None; }

bool FormBodyReader::QueryFirst() const { return kind_ == Kind::Multipart; }

void FormBodyReader::Feed(std::string_view chunk) {
  if (finished_ || dropped_) return;
  switch (kind_) {
    case Kind::UrlEncoded:
      if (chunk.size() > MaxUrlEncodedBody - urlEncoded_.size()) {
        dropped_ = true;
        std::string().swap(urlEncoded_);
      } else {
        urlEncoded_.append(chunk);
      }
      break;
    case Kind::Multipart:
      multipart_->Feed(chunk);
      break;
    case Kind::None:
      break;
  }
}

void FormBodyReader::Finish() {
  if (finished_) return;
  finished_ = true;
  if (dropped_) return;
  if (kind_ == Kind::UrlEncoded) {
    forEachPair(urlEncoded_, [this](std::string name, std::string value) {
      if (name == wanted_) values_.push_back(std::move(value));
    });
    std::string().swap(urlEncoded_);
  } else if (kind_ == Kind::Multipart) {
    if (multipart_->Complete()) values_ = multipart_->TakeValues();
    multipart_.reset();
  }
}

const std::vector<std::string>& FormBodyReader::Values() const { return values_; }

std::string FirstFormValue(std::string_view field, std::string_view rawQuery, const FormBodyReader* body) {
  std::optional<std::string> fromQuery;
  forEachPair(rawQuery, [&](std::string name, std::string value) {
    if (!fromQuery && name == field) fromQuery = std::move(value);
  });
  const std::vector<std::string>* fromBody = body != nullptr && !body->Values().empty() ? &body->Values() : nullptr;
  bool queryFirst = body != nullptr && body->QueryFirst();
  if (fromBody != nullptr && !queryFirst) return fromBody->front();
  if (fromQuery) return std::move(*fromQuery);
  if (fromBody != nullptr) return fromBody->front();
  return {};
}

}  // namespace pw::page
