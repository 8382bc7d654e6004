// Reads the one form field the page needs from a request: from the query
// string and from a url-encoded or multipart body streamed in chunks, with
// memory bounded by fixed limits whatever the client sends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page/body_budget.hpp"

namespace pw::web {
class MultipartScanner;
}

namespace pw::page {

inline constexpr std::size_t kMaxURLEncodedBody = 10 << 20;

// Collects the values of one field from a request body fed chunk by chunk.
// Only "application/x-www-form-urlencoded" (kept whole up to kMaxURLEncodedBody)
// and "multipart/form-data" (scanned as it arrives, file parts skipped) bodies
// give values; a body beyond its limits or that does not parse gives none.
// With a reservation, what the reader holds is taken from it before it is held: the text of a
// url-encoded body as it grows and then the values it keeps, the bytes of a multipart body as
// they arrive (up to what the scanner may hold). When the reservation cannot grow, the body is
// dropped and OverBudget() says so.
class FormBodyReader {
 public:
  FormBodyReader(std::string_view contentType, std::string_view wantedField, BodyBudget::Reservation* memory = nullptr);
  ~FormBodyReader();
  FormBodyReader(FormBodyReader&&) noexcept;
  FormBodyReader& operator=(FormBodyReader&&) noexcept;
  FormBodyReader(const FormBodyReader&) = delete;
  FormBodyReader& operator=(const FormBodyReader&) = delete;

  // False when the media type gives no values: the body need not be read.
  bool WantsBody() const;
  // The most memory the body can make the reader hold, for the budget of all bodies at once.
  std::size_t MemoryLimit() const;
  // The next bytes of the body, as they arrive; ignored after Finish().
  void Feed(std::string_view chunk);
  // The whole body has been fed.
  void Finish();
  // After Finish(): the values of the wanted field in the body, in order.
  // Empty when the body was dropped, did not parse, or was not received in full.
  const std::vector<std::string>& Values() const;
  // Multipart bodies rank after the query string; url-encoded ones before it.
  bool QueryFirst() const;
  // The body was dropped because the memory it needed could not be had now.
  bool OverBudget() const { return overBudget_; }

 private:
  enum class Kind { None, URLEncoded, Multipart };

  bool charge(std::size_t bytes);
  void feedURLEncoded(std::string_view chunk);
  void keepValue(std::string value);

  Kind kind_ = Kind::None;
  std::string wanted_;
  BodyBudget::Reservation* memory_;
  bool dropped_ = false;
  bool overBudget_ = false;
  bool finished_ = false;
  std::size_t fed_ = 0;
  std::string urlEncoded_;
  std::unique_ptr<web::MultipartScanner> multipart_;
  std::vector<std::string> values_;
};

// The first value of `field` among the body's values and the query string's,
// in the order QueryFirst() gives; the empty text when neither carries it.
// `body` may be null (no body read); it must have been made for `field`.
std::string FirstFormValue(std::string_view field, std::string_view rawQuery, const FormBodyReader* body);

}  // namespace pw::page
