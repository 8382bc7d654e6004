// The scanner of "multipart/form-data" bodies: the values of one field, read as the body
// arrives, with memory bounded by fixed limits whatever the client sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pw::web {

inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMultipartMemoryBudget = (32 << 20) + (10 << 20);

// Scans a multipart/form-data body as it arrives. Between chunks it holds at
// most one delimiter's length of unscanned input plus one part's header block, and
// stores only the values of the wanted field; everything else is counted
// against the limits and let go. File parts are skipped.
class MultipartScanner {
 public:
  MultipartScanner(std::string_view boundary, std::string_view wanted);

  // The next bytes of the body.
  void Feed(std::string_view chunk);
  // True once the closing delimiter has been read and nothing broke the body before it.
  bool Complete() const { return stage_ == Stage::Epilogue; }
  // The values of the wanted field, in order.
  std::vector<std::string> TakeValues() { return std::move(values_); }

 private:
  enum class Stage { Preamble, AfterDelimiter, Headers, Content, Epilogue, Failed };
  enum class Tail { Start, Dash, Padding, CarriageReturn };

  std::size_t scan(std::string_view data);
  std::size_t scanPreamble(std::string_view data);
  std::size_t scanAfterDelimiter(std::string_view data);
  std::size_t scanHeaders(std::string_view data);
  std::size_t scanContent(std::string_view data);
  void enterAfterDelimiter();
  void beginPart();
  bool readHeaders();
  bool takeContent(std::string_view content);
  void endPart();
  bool charge(std::size_t bytes);
  std::size_t fail();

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

}  // namespace pw::web
