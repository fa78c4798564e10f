#include "morv/data_layer/s3/s3_xml.hpp"

#include <expat.h>

#include <functional>
#include <memory>

namespace morv::data_layer::s3 {

namespace {

// Bounds what a hostile or broken server can make us hold: documents this
// client reads nest three levels deep.
constexpr std::size_t kMaxDepth = 16;
// Of a body that is no Error document, this much goes into the message.
constexpr std::size_t kMessagePrefix = 200;

// Calls `on_element(path, text)` when an element ends, with the names of the
// elements from the root down to it ("ListBucketResult/Contents/Key") and its
// own text. Returns false for text that is not well-formed XML.
class PathReader {
 public:
  using Handler = std::function<void(const std::string& path, const std::string& text)>;

  static bool read(std::string_view xml, Handler on_element) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    PathReader state{std::move(on_element)};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), &PathReader::start, &PathReader::end);
    XML_SetCharacterDataHandler(parser.get(), &PathReader::chars);
    const bool ok = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    return ok && !state.too_deep_ && state.saw_root_;
  }

 private:
  explicit PathReader(Handler h) : on_element_(std::move(h)) {}

  static std::string_view local_name(const XML_Char* name) {
    std::string_view n(name);
    // Namespaced names come as "uri name" only with XML_ParserCreateNS; a
    // prefixed name ("s3:Key") is read by its local part.
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }

  static void start(void* data, const XML_Char* name, const XML_Char**) {
    auto& s = *static_cast<PathReader*>(data);
    s.saw_root_ = true;
    if (s.depths_.size() >= kMaxDepth) {
      s.too_deep_ = true;
      ++s.skipped_;
      return;
    }
    s.depths_.push_back(s.path_.size());
    if (!s.path_.empty()) s.path_ += '/';
    s.path_ += local_name(name);
    s.text_.clear();
  }

  static void end(void* data, const XML_Char*) {
    auto& s = *static_cast<PathReader*>(data);
    if (s.skipped_ > 0) {
      --s.skipped_;
      return;
    }
    s.on_element_(s.path_, s.text_);
    s.text_.clear();
    s.path_.resize(s.depths_.back());
    s.depths_.pop_back();
  }

  static void chars(void* data, const XML_Char* text, int len) {
    auto& s = *static_cast<PathReader*>(data);
    if (s.skipped_ == 0) s.text_.append(text, static_cast<std::size_t>(len));
  }

  Handler on_element_;
  std::string path_;
  std::vector<std::size_t> depths_;
  std::string text_;
  std::size_t skipped_ = 0;
  bool too_deep_ = false;
  bool saw_root_ = false;
};

S3Error malformed(std::string what) { return S3Error(200, "MalformedXML", std::move(what)); }

}  // namespace

S3Error::S3Error(unsigned status, std::string code, std::string message)
    : std::runtime_error(code + ": " + message), status_(status), code_(std::move(code)), message_(std::move(message)) {}

ListObjectsPage parse_list_objects_page(std::string_view xml) {
  ListObjectsPage page;
  bool is_list = false;
  std::optional<std::string> truncated;
  const bool ok = PathReader::read(xml, [&](const std::string& path, const std::string& text) {
    if (path == "ListBucketResult") {
      is_list = true;
    } else if (path == "ListBucketResult/Contents/Key") {
      page.keys.push_back(text);
    } else if (path == "ListBucketResult/IsTruncated") {
      truncated = text;
    } else if (path == "ListBucketResult/NextContinuationToken") {
      page.next_continuation_token = text;
    }
  });
  if (!ok || !is_list) throw malformed("the listing is not a ListBucketResult document");
  if (truncated && *truncated != "true" && *truncated != "false") {
    throw malformed("IsTruncated is neither true nor false: " + *truncated);
  }
  page.is_truncated = truncated == "true";
  if (page.is_truncated && (!page.next_continuation_token || page.next_continuation_token->empty())) {
    throw malformed("a truncated listing without a continuation token");
  }
  return page;
}

S3Error parse_error_answer(unsigned status, std::string_view body) {
  std::optional<std::string> code;
  std::string message;
  const bool ok = PathReader::read(body, [&](const std::string& path, const std::string& text) {
    if (path == "Error/Code") code = text;
    if (path == "Error/Message") message = text;
  });
  if (ok && code) return S3Error(status, *code, message);
  return S3Error(status, "HTTP " + std::to_string(status), std::string(body.substr(0, kMessagePrefix)));
}

}  // namespace morv::data_layer::s3
