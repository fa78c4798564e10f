/*
 * Builds the what() text of the exceptions that carry an Err. Each constructor joins the code's
 * name with a message or with a list of details, which format_details assembles from each
 * ErrDetail's quoted or bare form.
 */
#include "morv/util/exceptions.hpp"

#include <fmt/format.h>

namespace morv {
namespace {

std::string code_text(Err code) { return "Error code: " + std::string(err_name(code)) + " "; }

}  // namespace

// The base is initialised first, so error_msg is read for what() before it is moved into the
// member.
ValidationError::ValidationError(Err code, std::string error_msg)
    : std::runtime_error(code_text(code) + error_msg), code_(code), error_msg_(std::move(error_msg)) {}

std::string ErrDetail::repr() const {
  if (!is_text_) return text_;
  const std::string& s = text_;
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // The text it's comes out in double quotes; with both quote kinds inside, single quotes are used
  // and inner ones escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // A byte of 1 becomes \x01; bytes from 0x80 up pass unchanged.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
  return out;
}

std::string format_details(const std::vector<ErrDetail>& details) {
  std::string out = "[";
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i) out += ", ";
    out += details[i].repr();
  }
  return out + "]";
}

ConsensusError::ConsensusError(Err code, std::vector<ErrDetail> errors)
    : std::runtime_error(code_text(code) + format_details(errors)), code_(code), errors_(std::move(errors)) {}

ProtocolError::ProtocolError(Err code, std::vector<ErrDetail> errors)
    : std::runtime_error(code_text(code) + format_details(errors)), code_(code), errors_(std::move(errors)) {}

}  // namespace morv
