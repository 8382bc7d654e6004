#include "web/multipart.hpp"

#include <optional>

#include "support/ascii.hpp"
#include "web/header_parameters.hpp"

namespace pw::web {
namespace {

// Every part costs this much on top of its names, headers and value.
constexpr std::size_t kPerPartCharge = 1024;
// A part's header block longer than this is not a form a browser sends.
constexpr std::size_t kMaxPartHeaderBytes = 10 << 10;

}  // namespace

MultipartScanner::MultipartScanner(std::string_view boundary, std::string_view wanted)
    : delimiter_("\n--" + std::string(boundary)), wanted_(wanted), pending_("\n") {
  // The leading line feed lets the first delimiter open the body without a
  // line end before it, like every later one.
}

void MultipartScanner::Feed(std::string_view chunk) {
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

// Scans the start of `data`; gives the bytes used, 0 when more are needed.
std::size_t MultipartScanner::scan(std::string_view data) {
  switch (stage_) {
    case Stage::Preamble: return scanPreamble(data);
    case Stage::AfterDelimiter: return scanAfterDelimiter(data);
    case Stage::Headers: return scanHeaders(data);
    case Stage::Content: return scanContent(data);
    case Stage::Epilogue:
    case Stage::Failed: break;
  }
  return data.size();
}

std::size_t MultipartScanner::scanPreamble(std::string_view data) {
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
std::size_t MultipartScanner::scanAfterDelimiter(std::string_view data) {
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
        if (ascii::IsBlank(c)) {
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

std::size_t MultipartScanner::scanHeaders(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    headers_.push_back(c);
    if (headers_.size() > kMaxPartHeaderBytes) return fail();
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

std::size_t MultipartScanner::scanContent(std::string_view data) {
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

void MultipartScanner::enterAfterDelimiter() {
  stage_ = Stage::AfterDelimiter;
  tail_ = Tail::Start;
}

void MultipartScanner::beginPart() {
  if (++parts_ > kMaxMultipartParts) {
    fail();
    return;
  }
  stage_ = Stage::Headers;
  headers_.clear();
  lineLength_ = 0;
}

// Reads the part's header block; false when it is malformed or over budget.
bool MultipartScanner::readHeaders() {
  std::optional<std::string> disposition;
  std::string_view block = headers_;
  std::string last;  // the header being read, continuation lines included
  auto finishHeader = [&]() {
    if (last.empty()) return true;
    std::string_view header = last;
    std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name = ascii::ToLower(ascii::TrimBlanks(header.substr(0, colon)));
    if (name.empty()) return false;
    if (!disposition && name == "content-disposition") {
      disposition = std::string(ascii::TrimBlanks(header.substr(colon + 1)));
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
    if (ascii::IsBlank(line.front())) {
      if (last.empty()) return false;
      last.push_back(' ');
      last.append(ascii::TrimBlanks(line));
      continue;
    }
    if (!finishHeader()) return false;
    last = std::string(line);
  }
  if (!finishHeader()) return false;

  std::string name;
  bool isFile = false;
  if (disposition) {
    HeaderValue value = ParseHeaderValue(*disposition);
    if (value.valid && value.token == "form-data") {
      if (const std::string* n = value.Parameter("name")) name = *n;
      for (const auto& [parameter, unused] : value.parameters) {
        if (parameter == "filename" || parameter.starts_with("filename*")) isFile = true;
      }
    }
  }
  if (!charge(kPerPartCharge + headers_.size() + name.size())) return false;
  counting_ = !isFile && !name.empty();
  storing_ = counting_ && name == wanted_;
  current_.clear();
  std::string().swap(headers_);
  stage_ = Stage::Content;
  return true;
}

bool MultipartScanner::takeContent(std::string_view content) {
  if (!counting_) return true;
  if (!charge(content.size())) return false;
  if (storing_) current_.append(content);
  return true;
}

void MultipartScanner::endPart() {
  if (storing_) values_.push_back(std::move(current_));
  current_.clear();
  counting_ = storing_ = false;
}

bool MultipartScanner::charge(std::size_t bytes) {
  used_ += bytes;
  return used_ <= kMultipartMemoryBudget;
}

// Marks the body broken; gives 0 so that the scan stops.
std::size_t MultipartScanner::fail() {
  stage_ = Stage::Failed;
  return 0;
}

}  // namespace pw::web
