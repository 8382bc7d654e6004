#include "page/form.hpp"

#include <optional>

#include "page/header_parameters.hpp"
#include "page/multipart.hpp"
#include "page/url_encoded.hpp"

namespace pw::page {
namespace {

constexpr std::string_view kUrlEncodedType = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartType = "multipart/form-data";

}  // namespace

FormBodyReader::FormBodyReader(std::string_view contentType, std::string_view wantedField) : wanted_(wantedField) {
  HeaderValue type = ParseHeaderValue(contentType);
  if (type.token == kUrlEncodedType) {
    kind_ = Kind::UrlEncoded;
  } else if (type.token == kMultipartType) {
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

std::size_t FormBodyReader::MemoryLimit() const {
  if (dropped_) return 0;
  switch (kind_) {
    case Kind::UrlEncoded: return kMaxURLEncodedBody;
    case Kind::Multipart: return kMultipartMemoryBudget;
    case Kind::None: break;
  }
  return 0;
}

bool FormBodyReader::QueryFirst() const { return kind_ == Kind::Multipart; }

void FormBodyReader::Feed(std::string_view chunk) {
  if (finished_ || dropped_) return;
  switch (kind_) {
    case Kind::UrlEncoded:
      if (chunk.size() > kMaxURLEncodedBody - urlEncoded_.size()) {
        dropped_ = true;
        std::string().swap(urlEncoded_);
      } else {
        urlEncoded_.append(chunk);
      }
      break;
    case Kind::Multipart: multipart_->Feed(chunk); break;
    case Kind::None: break;
  }
}

void FormBodyReader::Finish() {
  if (finished_) return;
  finished_ = true;
  if (dropped_) return;
  if (kind_ == Kind::UrlEncoded) {
    ForEachURLEncodedPair(urlEncoded_, [this](std::string name, std::string value) {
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
  ForEachURLEncodedPair(rawQuery, [&](std::string name, std::string value) {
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
