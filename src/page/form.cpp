#include "page/form.hpp"

#include <algorithm>
#include <optional>

#include "web/header_parameters.hpp"
#include "web/multipart.hpp"
#include "web/url_encoded.hpp"

namespace pw::page {
namespace {

constexpr std::string_view kURLEncodedType = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartType = "multipart/form-data";
// What a multipart body takes from the budget at a time, as it arrives.
constexpr std::size_t kMultipartStep = 64 * 1024;

}  // namespace

FormBodyReader::FormBodyReader(std::string_view contentType, std::string_view wantedField,
                               BodyBudget::Reservation* memory)
    : wanted_(wantedField), memory_(memory) {
  web::HeaderValue type = web::ParseHeaderValue(contentType);
  if (type.token == kURLEncodedType) {
    kind_ = Kind::URLEncoded;
  } else if (type.token == kMultipartType) {
    kind_ = Kind::Multipart;
    const std::string* boundary = type.valid ? type.Parameter("boundary") : nullptr;
    if (boundary != nullptr && !boundary->empty()) {
      multipart_ = std::make_unique<web::MultipartScanner>(*boundary, wanted_);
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
    case Kind::URLEncoded: return kMaxURLEncodedBody;
    case Kind::Multipart: return web::kMultipartMemoryBudget;
    case Kind::None: break;
  }
  return 0;
}

bool FormBodyReader::QueryFirst() const { return kind_ == Kind::Multipart; }

bool FormBodyReader::charge(std::size_t bytes) {
  if (memory_ == nullptr || bytes == 0 || memory_->Grow(bytes)) return true;
  // The url-encoded text goes once it is no longer read (it may be being parsed now).
  overBudget_ = dropped_ = true;
  multipart_.reset();
  std::vector<std::string>().swap(values_);
  return false;
}

// The text grows by doubling, as std::string would, and its new room is taken first.
void FormBodyReader::feedURLEncoded(std::string_view chunk) {
  if (chunk.size() > kMaxURLEncodedBody - urlEncoded_.size()) {
    dropped_ = true;
    std::string().swap(urlEncoded_);
    return;
  }
  std::size_t needed = urlEncoded_.size() + chunk.size();
  if (needed > urlEncoded_.capacity()) {
    std::size_t room = std::max(needed, std::min(2 * urlEncoded_.capacity(), kMaxURLEncodedBody));
    if (!charge(room - urlEncoded_.capacity())) {
      std::string().swap(urlEncoded_);
      return;
    }
    urlEncoded_.reserve(room);
  }
  urlEncoded_.append(chunk);
}

void FormBodyReader::Feed(std::string_view chunk) {
  if (finished_ || dropped_) return;
  switch (kind_) {
    case Kind::URLEncoded: feedURLEncoded(chunk); break;
    case Kind::Multipart: {
      // The scanner holds at most what it was fed, and never more than its own bound.
      std::size_t held = memory_ != nullptr ? memory_->Bytes() : 0;
      fed_ += chunk.size();
      std::size_t wanted = std::min(fed_, MemoryLimit());
      if (wanted > held && !charge(std::min(std::max(wanted - held, kMultipartStep), MemoryLimit() - held))) return;
      multipart_->Feed(chunk);
      break;
    }
    case Kind::None: break;
  }
}

// A body of many empty values would otherwise hold far more than its text: each value and its
// place in the list are taken from the budget before they are kept.
void FormBodyReader::keepValue(std::string value) {
  if (dropped_) return;
  std::size_t room = 0;
  if (values_.size() == values_.capacity()) room += std::max<std::size_t>(values_.capacity(), 1) * sizeof(std::string);
  if (!charge(room + value.size())) return;
  values_.push_back(std::move(value));
}

void FormBodyReader::Finish() {
  if (finished_) return;
  finished_ = true;
  if (dropped_) return;
  if (kind_ == Kind::URLEncoded) {
    web::ForEachURLEncodedPair(urlEncoded_, [this](const std::string& name, std::string value) {
      if (name == wanted_) keepValue(std::move(value));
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
  web::ForEachURLEncodedPair(rawQuery, [&](const std::string& name, std::string value) {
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
