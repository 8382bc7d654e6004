#include "salesforce_client/soap_reader.hpp"

#include <initializer_list>
#include <pugixml.hpp>

namespace pw::salesforce_client {
namespace {

std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node childByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) return child;
  }
  return {};
}

// The character data directly inside the element at `path` below `root`; empty when missing.
std::string textAt(pugi::xml_node root, std::initializer_list<std::string_view> path) {
  pugi::xml_node node = root;
  for (std::string_view step : path) {
    node = childByLocalName(node, step);
    if (!node) return {};
  }
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

}  // namespace

std::optional<std::string_view> FirstElement(std::string_view text) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  int depth = 0;
  auto skipPast = [&](std::string_view end) {
    std::size_t at = text.find(end, i);
    if (at == std::string_view::npos) return false;
    i = at + end.size();
    return true;
  };
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) return std::nullopt;
    i = lt;
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      if (!skipPast("-->")) return std::nullopt;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skipPast("]]>")) return std::nullopt;
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      if (!skipPast(">")) return std::nullopt;
    } else if (rest.starts_with("</")) {
      if (!skipPast(">")) return std::nullopt;
      if (depth > 0 && --depth == 0) return text.substr(start, i - start);
    } else if (rest.size() > 1 && isNameStart(rest[1])) {
      // A start tag: find its end, minding quoted attribute values.
      std::size_t j = i + 1;
      char quote = 0;
      for (; j < text.size(); ++j) {
        char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j == text.size()) return std::nullopt;
      bool selfClosing = text[j - 1] == '/';
      if (depth == 0) start = i;
      i = j + 1;
      if (!selfClosing) {
        ++depth;
      } else if (depth == 0) {
        return text.substr(start, i - start);
      }
    } else {
      ++i;  // a stray "<" in text
    }
  }
  return std::nullopt;
}

Result<LoginReply> ReadLoginReply(std::string_view body) {
  pugi::xml_document doc;
  std::optional<std::string_view> element = FirstElement(body);
  if (!element) return Error{"XML syntax error: no element closes in the reply"};
  pugi::xml_parse_result parsed = doc.load_buffer(element->data(), element->size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) return Error{std::string("XML syntax error: ") + parsed.description()};
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != "Envelope") {
    return Error{std::string("expected element type <Envelope> but have <") + std::string(localName(root.name())) +
                 ">"};
  }
  LoginReply reply;
  reply.serverUrl = textAt(root, {"Body", "loginResponse", "result", "serverUrl"});
  reply.sessionID = textAt(root, {"Body", "loginResponse", "result", "sessionId"});
  reply.userId = textAt(root, {"Body", "loginResponse", "result", "userId"});
  reply.userEmail = textAt(root, {"Body", "loginResponse", "result", "userInfo", "userEmail"});
  reply.userFullName = textAt(root, {"Body", "loginResponse", "result", "userInfo", "userFullName"});
  reply.userName = textAt(root, {"Body", "loginResponse", "result", "userInfo", "userName"});
  return reply;
}

std::optional<SoapFault> ReadSoapFault(std::string_view body) {
  std::optional<std::string_view> element = FirstElement(body);
  if (!element) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(element->data(), element->size(), kParseOptions, pugi::encoding_utf8)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  return SoapFault{textAt(root, {"Body", "Fault", "faultcode"}), textAt(root, {"Body", "Fault", "faultstring"})};
}

}  // namespace pw::salesforce_client
